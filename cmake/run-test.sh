#!/bin/sh
# Runs one test program of the sanitizer build. LeakSanitizer's exit-time
# check stops every thread with a tracer of its own; now and then, on a
# loaded machine, that tracer crashes ("Tracer caught signal") after every
# test of the program has passed. Only that case runs the program again,
# leak checks still on, up to three runs in all; any other failure, a leak
# report included, is the program's result as it stands.
out=$(mktemp "${TMPDIR:-/tmp}/ma-run-test.XXXXXX") || exit 2
runs=0
while :; do
  runs=$((runs + 1))
  "$@" >"$out" 2>&1
  rc=$?
  cat "$out"
  if [ "$rc" -ne 0 ] && [ "$runs" -lt 3 ] &&
     grep -q 'Tracer caught signal' "$out" &&
     grep -q 'LeakSanitizer has encountered a fatal error' "$out" &&
     ! grep -q '^\[  FAILED  \]' "$out" &&
     ! grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$out"; then
    echo "run-test: LeakSanitizer's tracer crashed after the tests passed; running again" >&2
    continue
  fi
  break
done
rm -f "$out"
exit "$rc"
