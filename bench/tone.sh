#!/usr/bin/env bash
# The tone tables: per sound stack and the sink's other clients, the hold per read (median time
# between read lines while a code stays in view), the 440 Hz tone recorded per read, the beeps
# recorded per read, and the median and shortest beep; then the holds under each fault. PipeWire
# runs here headless; PulseAudio, which cannot be installed beside it, runs in a fresh Debian root
# (bench/pulseaudio.sh).
#
#   tone.sh PROGRAM FAKE_WEBCAM MAKE_RECORDING INSPECT PACKAGE.deb
set -euo pipefail
program=$1 webcam=$2 make_recording=$3 inspect=$4 deb=$5
here=$(dirname "$0")
echo "| stack | hold per read (median) | beep length (median) |"
echo "|---|--:|--:|"
"$here/../tests/e2e/pipewire.sh" measure-file-plugin "$program" "$webcam" "$make_recording" "$inspect" | grep '^|'
echo
echo "| stack | the sink's other clients | hold per read (median) | tone heard per read | beeps per read | beep length (median) | shortest beep |"
echo "|---|---|--:|--:|--:|--:|--:|"
for stack in pipewire-alsa pulse-plugin; do
    "$here/../tests/e2e/pipewire.sh" "measure-$stack" "$program" "$webcam" "$make_recording" "$inspect" | grep '^|'
done
# (mmdebstrap gives what runs in the root standard error for its output.)
"$here/pulseaudio.sh" "$deb" "$webcam" "$make_recording" "$inspect" 2>&1 | grep '^|'

# The faults: per stack and fault, the hold per read from the fault on, the seconds from the
# server's (or sink's) return to the first beep recorded, and the CPU the program and its player
# use during the fault. The test cases print these rows; here they only report.
echo
echo "| stack | fault | hold per read (median) | longest hold | beeps back after | CPU during the fault |"
echo "|---|---|--:|--:|--:|--:|"
for fault in stopped daemon-killed session-manager-killed restarted; do
    for variant in "" pulse-plugin-; do
        "$here/../tests/e2e/pipewire.sh" "$variant$fault" "$program" "$webcam" "$make_recording" "$inspect" | grep '^|' || true
    done
done
"$here/../tests/e2e/pulseaudio.sh" "$(dirname "$program")" 2>&1 | grep '^|' || true
