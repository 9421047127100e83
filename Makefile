# make run: build and run natjoin on the example, showing the output file.
# make test: build and pass every test.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)

WINDOWS_BUILD ?= build-windows
PORTABLE_BUILD ?= build-portable
PACKAGE_BUILD ?= build-package
WEB_BUILD ?= build-web
WINE ?= /usr/lib/wine/wine64
export WINEDEBUG ?= -all
export WINEPREFIX ?= $(CURDIR)/$(WINDOWS_BUILD)/wineprefix

.PHONY: all configure build run test test-sanitize test-tsan fuzz bench clean windows \
  test-windows test-portable package web test-web

all: build

# A fresh Debian machine gets what it lacks from .ci/packages (as root), or
# is told in one line what that is: what the build needs, and what the
# target asking for it needs besides (NEEDS).
configure:
	@.ci/install build $(NEEDS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the program: the example's result shows as soon as it is compiled.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target natjoin
	./$(BUILD)/natjoin examples/join.txt $(BUILD)/join-result.txt < /dev/null
	@cat $(BUILD)/join-result.txt

test: NEEDS = test
test: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DNATJOIN_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The test suite with ThreadSanitizer, which watches every thread the
# program starts, in the tests and in every run of the built program.
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATJOIN_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# natjoin.exe for 64-bit Windows, cross-compiled with mingw-w64 and linked
# statically: the one file runs on Windows with nothing else installed.
windows:
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# natjoin.exe under wine: the module tests, then the program end to end.
test-windows: windows
	ctest --test-dir $(WINDOWS_BUILD) --output-on-failure --no-tests=error -j $(JOBS)
	WINE=$(WINE) tests/windows/run.sh $(WINDOWS_BUILD)/natjoin.exe

# The whole suite on POSIX interfaces alone, as on macOS or a BSD.
test-portable:
	cmake -S . -B $(PORTABLE_BUILD) -DCMAKE_BUILD_TYPE=Release -DNATJOIN_PORTABLE=ON
	cmake --build $(PORTABLE_BUILD) -j $(JOBS)
	ctest --test-dir $(PORTABLE_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The Debian package and the Windows zip, in $(PACKAGE_BUILD)/.
package: windows
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr -DNATJOIN_WINDOWS_EXE=$(CURDIR)/$(WINDOWS_BUILD)/natjoin.exe
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target natjoin
	cd $(PACKAGE_BUILD) && cpack -G DEB && cpack --config CPackWindowsConfig.cmake
	@ls $(PACKAGE_BUILD)/*.deb $(PACKAGE_BUILD)/*.zip

# The page: build-web/page/ with index.html, the WebAssembly module and its
# glue, built with Debian's emscripten (whose Node.js finds Debian's acorn
# through NODE_PATH), and the editor bundled from npm packages
# (web/package.json) by esbuild. What is missing is installed first, as for
# make run. Open it with python3 -m http.server -b 127.0.0.1 -d build-web/page
# (another port where 8000 is taken: add it, as in ... http.server 8001 ...).
web:
	@.ci/install web
	NODE_PATH=/usr/share/nodejs emcmake cmake -S . -B $(WEB_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DBUILD_TESTING=OFF
	NODE_PATH=/usr/share/nodejs cmake --build $(WEB_BUILD) -j $(JOBS) --target natjoin
	cd web && npm ci --silent --no-audit --no-fund
	web/node_modules/.bin/esbuild web/editor.mjs --bundle --minify --format=iife \
	  --log-level=warning --outfile=$(WEB_BUILD)/page/editor.js

# The page in headless Chromium, against the program built here; what the
# browser needs is installed first, as for make test.
test-web: NEEDS = test test-web
test-web: web build
	@.ci/install web test-web
	cd tests/web && npm install --no-save --no-package-lock --silent puppeteer-core@24
	node tests/web/run.mjs $(WEB_BUILD)/page $(BUILD)/natjoin

# Fuzzes the whole job for FUZZ_SECONDS, starting from the end-to-end inputs,
# the seeds and the inputs of earlier findings; then the reader alone, with
# longer inputs, for FUZZ_READER_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_READER_SECONDS ?= 30
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DNATJOIN_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/reader-corpus
	for c in tests/cases/*/; do cp "$$c/input" "$(FUZZ_BUILD)/corpus/$$(basename $$c)"; done
	./$(FUZZ_BUILD)/fuzz/fuzz_natjoin -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus fuzz/seeds fuzz/regressions
	./$(FUZZ_BUILD)/fuzz/fuzz_reader -max_total_time=$(FUZZ_READER_SECONDS) -max_len=65536 -timeout=10 \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/reader- $(FUZZ_BUILD)/reader-corpus $(FUZZ_BUILD)/corpus

# The benchmark against SQLite, DuckDB and cat: bench/run.sh [SCALE] [RUNS].
bench:
	bench/run.sh $(SCALE) $(RUNS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD) \
	  $(PORTABLE_BUILD) $(PACKAGE_BUILD) $(WEB_BUILD)
