#!/usr/bin/env bash
# Runs a Windows test program under wine: tests/windows/wine.sh PROGRAM ARGS...
#
# Now and then, under wine only, a run ends at once with a failed status
# before the program has written a byte. A test program always writes
# before it fails, so a failed run that wrote nothing is made once more, and
# standard error says so. What a run writes is kept until it ends and then
# passed on as it came.
set -u
wine=${WINE:-/usr/lib/wine/wine64}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$wine" "$@" > "$scratch/stdout" 2> "$scratch/stderr"
status=$?
if [ "$status" != 0 ] && [ ! -s "$scratch/stdout" ] && [ ! -s "$scratch/stderr" ]; then
  echo "wine: $*: status $status and nothing written; made once more" >&2
  "$wine" "$@" > "$scratch/stdout" 2> "$scratch/stderr"
  status=$?
fi
cat "$scratch/stdout"
cat "$scratch/stderr" >&2
exit "$status"
