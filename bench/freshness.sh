#!/usr/bin/env bash
# The freshness table: the built program on the webcam stand-in at 30 fps, a code in view for 2 s
# after 1 s without it, then 3 s without it, for each camera and number of driver buffers, each row
# the median of three runs (QUODLINE_FRESHNESS_RUNS), the rows as QUODLINE_FRESHNESS_ROWS lists
# them ("CAMERA BUFFERS ...").
#
# Given the PipeWire camera stand-in, the table gains its row ("pipewire 0": no /dev/video0, camera
# 0 on a private headless PipeWire and WirePlumber under a D-Bus session of its own), and the row of
# PipeWire's own V4L2 source over the webcam stand-in with a 720p webcam's modes, preloaded into
# that PipeWire daemon ("spa-v4l2 0").
#
#   freshness.sh PROGRAM FAKE_WEBCAM MAKE_RECORDING FRESHNESS [FAKE_PIPEWIRE_CAMERA]
set -euo pipefail
if [[ -n ${5:-} && -z ${QUODLINE_IN_DBUS_SESSION:-} ]]; then
    QUODLINE_IN_DBUS_SESSION=1 exec dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi
program=$1 webcam=$2 make_recording=$3 freshness=$4 pipewire_camera=${5:-}
work=$(mktemp -d)
server_pids=()
cleanup() {
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$(realpath "$0")")/headless.sh"

"$make_recording" "$work/recording" numbered 30 60 90 >/dev/null
# CAMERA BUFFERS: a mode set or a one-mode size, and the driver buffers granted (0: as asked).
rows=${QUODLINE_FRESHNESS_ROWS:-"vga 0 720p 1 720p 2 720p 4 720p 0 1080p 0 1920x1080 0${pipewire_camera:+ pipewire 0 spa-v4l2 0}"}
if [[ -n $pipewire_camera ]]; then
    export XDG_RUNTIME_DIR=$work/runtime XDG_STATE_HOME=$work/state HOME=$work/home QUODLINE_FRESHNESS_PIPEWIRE_CAMERA=$pipewire_camera
    mkdir -p "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME" "$HOME"
    chmod 700 "$XDG_RUNTIME_DIR"
    unset PIPEWIRE_REMOTE
    # The webcam under PipeWire's V4L2 source stalls at the recording's end rather than going away,
    # which would take the node with it: the run ends on the stall, and the next gets a node anew.
    env LD_PRELOAD="$(realpath "$webcam")" QUODLINE_FAKE_CAMERA="$work/recording/frame%04d.png" QUODLINE_FAKE_CAMERA_MODES=720p \
        QUODLINE_FAKE_CAMERA_FAULT=stall@180 QUODLINE_FAKE_CAMERA_LOG="$work/recording/camera.log" pipewire >>"$work/pipewire.log" 2>&1 &
    server_pids+=($!)
    for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break; sleep 0.1; done
    wireplumber >>"$work/pipewire.log" 2>&1 &
    server_pids+=($!)
fi
runs=${QUODLINE_FRESHNESS_RUNS:-3}
echo "| camera | mode streamed | reads in view | first read's age | median age | worst age | reads after it left | latest after it left | idle rate |"
echo "|---|---|--:|--:|--:|--:|--:|--:|--:|"
set -- $rows
while [[ $# -ge 2 ]]; do
    "$freshness" "$program" "$webcam" "$work/recording" 30 60 "$1" "$2" "$runs"
    shift 2
done
