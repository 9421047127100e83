#!/usr/bin/env bash
# natjoin.exe as a Windows user meets it, run under wine: every end-to-end
# case under tests/cases (the output file, the listing and the status, with
# Windows line ends), the error statuses, the same file under other
# spellings, paths in other scripts, a failed write, --version and --help.
#
#   tests/windows/run.sh [NATJOIN_EXE]    (default: build-windows/natjoin.exe)
set -uo pipefail
cd "$(dirname "$0")/../.."

exe=$(realpath "${1:-build-windows/natjoin.exe}")
wine=${WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$PWD/build-windows/wineprefix}
scratch=$(mktemp -d)
trap 'umount "$scratch/disk" 2> /dev/null; rm -rf "$scratch"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  echo "FAILED: $*"
}

# The Linux bytes with Windows line ends: every line end CRLF, a CR in front
# of a line feed dropped as a text-mode copy drops it.
crlf() { perl -pe 's/\r?\n\z/\r\n/'; }

# natjoin ARGS...: runs natjoin.exe with an empty standard input; sets
# status and out (its standard output).
natjoin() {
  "$wine" "$exe" "$@" < /dev/null > "$scratch/stdout" 2> "$scratch/stderr"
  status=$?
  # Now and then, under wine only and never twice in a row, a run ends
  # with status 1 and no output, which natjoin.exe gives only for a
  # command line without its two arguments: a run with status 1 is made
  # once more, and what the first one wrote is shown.
  if [ "$status" = 1 ]; then
    local first
    first=$(head -c 300 "$scratch/stdout" "$scratch/stderr" | tr '\r\n' '  ')
    "$wine" "$exe" "$@" < /dev/null > "$scratch/stdout" 2> "$scratch/stderr"
    status=$?
    [ "$status" = 1 ] || echo "natjoin.exe $*: status 1, then $status; the first run wrote: $first"
  fi
  out=$(od -An -c "$scratch/stdout")
}

# expect NAME STATUS STDOUT_FILE: compares the last run with a status and
# the expected standard output (a file of Linux bytes).
expect() {
  local name=$1 want_status=$2 want_stdout=$3
  if [ "$status" != "$want_status" ]; then
    fail "$name: status $status, expected $want_status$(head -c 500 "$scratch/stderr" | sed 's/^/ | /')"
  elif ! cmp -s "$scratch/stdout" <(crlf < "$want_stdout"); then
    fail "$name: standard output$(printf '\n%s' "$out")"
  else
    pass
  fi
}

# expect_file NAME FILE BYTES_FILE: FILE holds BYTES_FILE's bytes.
expect_file() {
  if cmp -s "$2" "$3"; then pass; else fail "$1: $2 differs from $3"; fi
}

# The end-to-end cases, and again with a memory budget of one byte,
# which maps the input and makes every join through temporary files.
for budget in "" 1; do
  for folder in tests/cases/*/; do
    name="$(basename "$folder")${budget:+, budget $budget}"
    rm -f "$scratch/output"
    NATJOIN_MEMORY=$budget natjoin "$folder/input" "$scratch/output"
    expect "$name" "$(cat "$folder/status")" "$folder/stdout"
    expect_file "$name: output" "$scratch/output" <(crlf < "$folder/expected")
    if [ -f "$folder/stderr" ]; then
      expect_file "$name: standard error" <(sed "s|$folder/input|INPUT|" "$scratch/stderr") \
        <(crlf < "$folder/stderr")
    fi
  done
done

example=$scratch/example.txt
printf 'join(R,S)\nR(a int)\n1\nS(a int, b int)\n1,2\n' > "$example"
printf '\r\njoin(R,S)\r\nR(a int)\r\n1\r\nS(a int, b int)\r\n1,2\r\n\r\nresult(a int, b int)\r\n1,2\r\n' \
  > "$scratch/example-output"
listing=$scratch/listing
printf '\nR\nS\n\n' > "$listing"
message() { printf '%s' "$1" > "$scratch/message"; }

# Arguments and files.
message "Hianyzo parameter vagy nulla hosszu blokk"
natjoin
expect "no argument" 1 "$scratch/message"
natjoin "$example"
expect "one argument" 1 "$scratch/message"
message "A megadott bemeneti fajlt nem talalom!"
natjoin "$scratch/missing.txt" "$scratch/never.txt"
expect "missing input" 2 "$scratch/message"
[ -e "$scratch/never.txt" ] && fail "missing input: the output was created" || pass
natjoin "$scratch" "$scratch/never.txt"
expect "a folder as input" 2 "$scratch/message"
message "A kimeneti fajlt nem talalom!"
natjoin "$example" "$scratch/no-such-folder/out.txt"
expect "unwritable output" 2 "$scratch/message"

# The same file, spelled in every way Windows allows; the input is never
# emptied.
message "A bemeneti es a kimeneti fajl ugyanaz!"
mkdir -p "$scratch/same"
cp "$example" "$scratch/same/in.txt"
ln "$scratch/same/in.txt" "$scratch/same/hard.txt"
windows_path="Z:$(echo "$scratch/same/in.txt" | tr / '\\')"
for spelling in "$scratch/same/in.txt" "$scratch/same/IN.TXT" "$windows_path" \
  "$(echo "$windows_path" | tr '[:lower:]' '[:upper:]')" "$scratch/same/./in.txt" \
  "$scratch/same/hard.txt"; do
  natjoin "$scratch/same/in.txt" "$spelling"
  expect "same file as $spelling" 2 "$scratch/message"
  expect_file "same file as $spelling: the input" "$scratch/same/in.txt" "$example"
done
(
  cd "$scratch/same" || exit 1
  "$wine" "$exe" in.txt "$windows_path" < /dev/null > "$scratch/stdout"
) 
status=$?
expect "same file, relative against absolute" 2 "$scratch/message"

# Paths in other scripts.
for name in "bemenet-ő.txt:eredmény.txt" "входные.txt:результат.txt" "入力.txt:結果.txt"; do
  input=$scratch/${name%%:*}
  output=$scratch/${name##*:}
  cp "$example" "$input"
  natjoin "$input" "$output"
  expect "$name" 0 "$listing"
  expect_file "$name: output" "$output" "$scratch/example-output"
done

# A write that fails halfway (a full disk) leaves the output empty and no
# temporary file; a small memory file system where the machine lets us
# mount one.
mkdir -p "$scratch/disk"
if mount -t tmpfs -o size=64k tmpfs "$scratch/disk" 2> /dev/null; then
  large=$scratch/large.txt
  { printf 'join(R)\nR(a int)\n'; for _ in $(seq 25000); do echo 1234567; done; } > "$large"
  natjoin "$large" "$scratch/disk/out.txt"
  printf '\nR\n\nA kimeneti fajl irasa nem sikerult!' > "$scratch/message"
  expect "a full disk" 2 "$scratch/message"
  [ -f "$scratch/disk/out.txt" ] && [ ! -s "$scratch/disk/out.txt" ] &&
    [ "$(ls -A "$scratch/disk")" = out.txt ] && pass ||
    fail "a full disk: the output is not empty, or a temporary file stayed: $(ls -A "$scratch/disk")"
else
  echo "skipped: a full disk (cannot mount a small file system here)"
fi

# The version and a short usage, each as the only argument.
version=$(sed -n 's/^project(natjoin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for option in --version --help; do
  natjoin "$option"
  if [ "$status" = 0 ] && head -n 1 "$scratch/stdout" | cmp -s - <(printf 'natjoin %s\r\n' "$version"); then
    pass
  else
    fail "$option: status $status, $out"
  fi
done

echo "natjoin.exe under wine: $passed passed, $failed failed"
[ "$failed" = 0 ]
