#!/usr/bin/env bash
# How soon a camera fault ends the run: the built program on the webcam stand-in at 30 fps, a code in
# view, and at frame 45 the camera unplugged, stalled, or sending only empty MJPEG frames. Each time is
# from the fault (the unplug, the last frame before the stall, the first bad frame) to the program's
# exit, over RUNS runs of each.
#
#   cameraFaults.sh PROGRAM FAKE_WEBCAM MAKE_RECORDING [RUNS]
set -euo pipefail
program=$1 webcam=$2 make_recording=$3 runs=${4:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$(realpath "$0")")/headless.sh"

"$make_recording" "$work/recording" showcase 3000 >/dev/null

# The fault's moment in the stand-in's log, CLOCK_REALTIME in nanoseconds.
fault_at() { # FAULT
    case $1 in
    unplug) awk '$1 == "unplugged" { print $3 }' "$work/camera.log" ;;
    stall) awk '$1 == "filled" { at = $6 } END { print at }' "$work/camera.log" ;;
    bad-frames) awk '$1 == "fault" { print $5; exit }' "$work/camera.log" ;;
    esac
}

echo "| fault | runs | median | worst |"
echo "|---|--:|--:|--:|"
for fault in unplug stall bad-frames; do
    case $fault in
    unplug) settings=(QUODLINE_FAKE_CAMERA_FAULT=unplug@45) ;;
    stall) settings=(QUODLINE_FAKE_CAMERA_FAULT=stall@45) ;;
    bad-frames) settings=(QUODLINE_FAKE_CAMERA_FORMAT=MJPEG QUODLINE_FAKE_CAMERA_FAULT=empty-from@45) ;;
    esac
    : >"$work/taken"
    for _ in $(seq "$runs"); do
        rm -f "$work/camera.log"
        status=0
        env LD_PRELOAD="$webcam" "QUODLINE_FAKE_CAMERA=$work/recording/frame%04d.png" \
            "QUODLINE_FAKE_CAMERA_LOG=$work/camera.log" "${settings[@]}" "$program" </dev/null >/dev/null 2>&1 || status=$?
        ended_at=$(date +%s%N)
        [[ $status == 1 ]] || { echo "the run ended with status $status after the $fault, not 1" >&2; exit 1; }
        echo $(((ended_at - $(fault_at "$fault")) / 1000000)) >>"$work/taken"
    done
    sort -n -o "$work/taken" "$work/taken"
    echo "| $fault | $runs | $(sed -n "$(((runs + 1) / 2))p" "$work/taken") ms | $(tail -n 1 "$work/taken") ms |"
done
