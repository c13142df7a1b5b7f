#!/usr/bin/env bash
# The freshness table: the built program on the webcam stand-in at 30 fps, a code in view for 2 s
# after 1 s without it, then 3 s without it, for each camera and number of driver buffers, each row
# the median of three runs (QUODLINE_FRESHNESS_RUNS), the rows as QUODLINE_FRESHNESS_ROWS lists
# them ("CAMERA BUFFERS ...").
#
#   freshness.sh PROGRAM FAKE_WEBCAM MAKE_RECORDING FRESHNESS
set -euo pipefail
program=$1 webcam=$2 make_recording=$3 freshness=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$(realpath "$0")")/headless.sh"

"$make_recording" "$work/recording" numbered 30 60 90 >/dev/null
# CAMERA BUFFERS: a mode set or a one-mode size, and the driver buffers granted (0: as asked).
rows=${QUODLINE_FRESHNESS_ROWS:-"vga 0 720p 1 720p 2 720p 4 720p 0 1080p 0 1920x1080 0"}
runs=${QUODLINE_FRESHNESS_RUNS:-3}
echo "| camera | mode streamed | reads in view | first read's age | median age | worst age | reads after it left | latest after it left | idle rate |"
echo "|---|---|--:|--:|--:|--:|--:|--:|--:|"
set -- $rows
while [[ $# -ge 2 ]]; do
    "$freshness" "$program" "$webcam" "$work/recording" 30 60 "$1" "$2" "$runs"
    shift 2
done
