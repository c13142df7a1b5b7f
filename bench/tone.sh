#!/usr/bin/env bash
# The tone table: hold per read (median time between read lines while a code stays in view) and
# median beep length, per sound stack. PipeWire runs here headless; PulseAudio, which cannot be
# installed beside it, runs in a fresh Debian root (bench/pulseaudio.sh).
#
#   tone.sh PROGRAM FAKE_WEBCAM MAKE_RECORDING INSPECT PACKAGE.deb
set -euo pipefail
program=$1 webcam=$2 make_recording=$3 inspect=$4 deb=$5
here=$(dirname "$0")
echo "| stack | hold per read (median) | beep length (median) |"
echo "|---|--:|--:|"
for stack in file-plugin pipewire-alsa pulse-plugin; do
    "$here/../tests/e2e/pipewire.sh" "measure-$stack" "$program" "$webcam" "$make_recording" "$inspect" | grep '^|'
done
"$here/pulseaudio.sh" "$deb" "$webcam" "$make_recording" "$inspect" | grep '^|'
