#!/usr/bin/env bash
# What make package gave, taken as a user takes it: the Debian package
# unpacked into a scratch folder, its program run on the example and its
# manual page rendered; the Windows zip unpacked and its natjoin.exe run on
# the example under wine.
#
#   tests/package/check.sh [PACKAGE_FOLDER]    (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/../.."
folder=${1:-build-package}
version=$(sed -n 's/^project(natjoin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$folder/natjoin_${version}_amd64.deb
zip=$folder/natjoin-${version}-windows-x86_64.zip
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0

dpkg-deb -x "$deb" "$scratch/deb"
for file in usr/bin/natjoin usr/share/man/man1/natjoin.1 usr/share/doc/natjoin/README.md \
  usr/share/doc/natjoin/CHANGELOG.md usr/share/doc/natjoin/copyright; do
  [ -f "$scratch/deb/$file" ] || { echo "the package lacks $file"; exit 1; }
done
"$scratch/deb/usr/bin/natjoin" tests/cases/example/input "$scratch/out.txt" < /dev/null > /dev/null
cmp "$scratch/out.txt" tests/cases/example/expected
passed=$((passed + 1))
MANWIDTH=80 man -l "$scratch/deb/usr/share/man/man1/natjoin.1" 2> /dev/null | grep -q natjoin
passed=$((passed + 1))

mkdir "$scratch/zip"
(cd "$scratch/zip" && unzip -q "$OLDPWD/$zip")
top=$scratch/zip/natjoin-${version}-windows-x86_64
for file in natjoin.exe README.md CHANGELOG.md LICENSE; do
  [ -f "$top/$file" ] || { echo "the zip lacks $file"; exit 1; }
done
WINEDEBUG=-all tests/windows/wine.sh "$top/natjoin.exe" tests/cases/example/input \
  "$scratch/out.exe.txt" < /dev/null > /dev/null
perl -pe 's/\r?\n\z/\r\n/' tests/cases/example/expected | cmp "$scratch/out.exe.txt" -
passed=$((passed + 1))

echo "packages: $passed passed, 0 failed"
