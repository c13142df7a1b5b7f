#!/usr/bin/env bash
# The freshness of the Windows build's reads under Wine beside the Linux build's, on the same
# scene: the webcam stand-in at 640x480 and 30 fps (Wine's DirectShow capture reaching it through
# libv4l2), a code carrying each frame's own number in view from 2 s to 4 s, then 3 s without it.
# One table row for each run, RUNS (QUODLINE_FRESHNESS_RUNS, 3) runs of each build; the figures
# are the freshness benchmark's (freshness.cpp).
#
#   wineFreshness.sh QUODLINE.EXE LINUX_PROGRAM FAKE_WEBCAM MAKE_RECORDING FRESHNESS
#
# WINEPREFIX names the Wine prefix to run in (tools/windows makes build-windows/wine).
set -euo pipefail
exe=$(realpath "$1") linux=$2 webcam=$(realpath "$3") make_recording=$4 freshness=$5
: "${WINEPREFIX:?names the Wine prefix to run in}"
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
xvfb_pid=""
cleanup() {
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
    timeout 30 wineserver -w || wineserver -k
    rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$(realpath "$0")")/headless.sh"
# Wine's window needs an X server; the Linux build draws offscreen.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
# Wine's server and services start once, outside the runs, so that no process of Wine's but the
# program holds the standard output the benchmark reads.
wineserver -p5 >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1 </dev/null

"$make_recording" "$work/recording" numbered 60 60 90 >/dev/null
# The program as the benchmark starts it: Wine, with the stand-in staying preloaded into the
# processes Wine starts (Wine 8's loader needs the address space unrandomised; see tests/e2e/wine.sh).
cat >"$work/quodline-wine" <<SCRIPT
#!/bin/sh
exec setarch -R wine "$exe"
SCRIPT
chmod +x "$work/quodline-wine"

runs=${QUODLINE_FRESHNESS_RUNS:-3}
echo "| build | camera | mode streamed | reads in view | first read's age | median age | worst age | reads after it left | latest after it left | idle rate |"
echo "|---|---|---|--:|--:|--:|--:|--:|--:|--:|"
for build in Linux Windows; do
    program=$linux inherited=()
    [[ $build == Windows ]] && program=$work/quodline-wine inherited=(QUODLINE_FAKE_CAMERA_INHERITED=1)
    for _ in $(seq "$runs"); do
        env "${inherited[@]}" "$freshness" "$program" "$webcam" "$work/recording" 60 60 640x480 0 1 | sed "s/^|/| $build |/"
    done
done
