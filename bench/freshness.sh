#!/usr/bin/env bash
# The freshness table: the built program on the webcam stand-in at 30 fps, a code in view for 2 s
# after 1 s without it, then 3 s without it, for each camera size and number of driver buffers.
#
#   freshness.sh PROGRAM FAKE_WEBCAM MAKE_RECORDING FRESHNESS
set -euo pipefail
program=$1 webcam=$2 make_recording=$3 freshness=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# No display and no sound server are needed: Qt draws offscreen, and the beep goes to ALSA's null
# device, which still takes its 100 ms.
mkdir -p "$work/config/alsa"
echo 'pcm.!default { type null }' >"$work/config/alsa/asoundrc"
export XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen
unset ALSA_CONFIG_PATH

"$make_recording" "$work/recording" numbered 30 60 90 >/dev/null
echo "| camera | buffers | reads in view | median age | worst age | reads after it left | idle rate |"
echo "|---|--:|--:|--:|--:|--:|--:|"
for size in 640x480 1920x1080; do
    for buffers in 1 2 4; do
        "$freshness" "$program" "$webcam" "$work/recording" 30 60 "$size" "$buffers"
    done
done
