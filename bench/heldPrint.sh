#!/usr/bin/env bash
# A print the decoder takes minutes over, held in a 1280x720 camera's view: the built program on the
# webcam stand-in at 30 fps, 10 s of a print of 10-pixel tiles (zxing-cpp 2.3, Debian 13's, takes
# about 108 s over each of its regions), then 5 s of a QR Code, after which the camera is unplugged.
# Run with the decoder's process (as built) and without it (the program alone in a folder of its
# own, which decodes on its threads only). Prints how soon the code read after it appeared, how many
# reads it had, and, sampled twice a second, the most decoder processes and the most threads the
# program ran at once, and how many decoder processes those samples saw in all (one killed sooner
# than a sample may be missed).
#
#   heldPrint.sh PROGRAM FAKE_WEBCAM MAKE_RECORDING
set -euo pipefail
program=$1 webcam=$2 make_recording=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$(realpath "$0")")/headless.sh"

"$make_recording" "$work/recording" print 10 300 150 >/dev/null
mkdir "$work/alone"
cp "$program" "$work/alone/"

echo "| decoder | code read after it appeared | reads | most decoder processes at once | decoder processes seen | most threads |"
echo "|---|--:|--:|--:|--:|--:|"
for run in process alone; do
    [[ $run == process ]] && runs=$program || runs=$work/alone/quodline
    rm -f "$work/camera.log" "$work/pids"
    rm -f "$work/lines"
    mkfifo "$work/lines"
    while IFS= read -r line; do echo "$(date +%s%N) $line"; done <"$work/lines" >"$work/out" &
    stamper=$!
    env LD_PRELOAD="$webcam" "QUODLINE_FAKE_CAMERA=$work/recording/frame%04d.png" \
        "QUODLINE_FAKE_CAMERA_LOG=$work/camera.log" QUODLINE_FAKE_CAMERA_SIZE=1280x720 "$runs" </dev/null \
        >"$work/lines" 2>/dev/null &
    pid=$!
    most_decoders=0 most_threads=0
    while kill -0 "$pid" 2>/dev/null; do
        decoders=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v p="$pid" '$4 == p && $2 == "(quodline-decode)" && $3 != "Z" { print $1 }' || true)
        echo $decoders >>"$work/pids"
        count=$(wc -w <<<"$decoders")
        threads=$(awk '/^Threads/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
        ((count > most_decoders)) && most_decoders=$count
        ((threads > most_threads)) && most_threads=$threads
        sleep 0.5
    done
    wait "$pid" || true
    wait "$stamper"
    code_at=$(awk '$1 == "filled" && $3 >= 310 { print $6; exit }' "$work/camera.log")
    read_at=$(awk '$2 == "after" { print $1; exit }' "$work/out")
    [[ -n $read_at ]] && after="$(((read_at - code_at) / 1000000)) ms" || after="never"
    started=$(tr ' ' '\n' <"$work/pids" | sort -u | grep -c . || true)
    echo "| $run | $after | $(grep -c 'after the print' "$work/out" || true) | $most_decoders | $started | $most_threads |"
done
