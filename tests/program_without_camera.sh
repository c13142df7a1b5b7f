#!/usr/bin/env bash
# The built program on a machine without a camera: the banner, the one error line, status 1, and
# it ends at once when standard input is empty.
set -u
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

timeout 60 "$program" </dev/null >"$work/out" 2>"$work/err"
status=$?
fail=0
check() { if ! eval "$1"; then echo "FAILED: $2"; fail=1; fi; }

check '[ "$status" -eq 1 ]' "exit status is $status, not 1"
check '[ "$(cat "$work/err"; echo .)" = "$(printf "ERROR: frame is null...\n.")" ]' "standard error: $(od -c "$work/err" | head -5)"
check 'head -c 22 "$work/out" | cmp -s - <(printf "Quodline for Webcams\n\n")' "banner start: $(head -c 60 "$work/out")"
check 'tail -c 64 "$work/out" | cmp -s - <(printf "\nPress ESC in the webcam window to terminate this application.\n\n")' "banner end"
check '[ "$(wc -l <"$work/out")" -eq 7 ]' "banner has $(wc -l <"$work/out") lines, not 7"
exit $fail
