#!/usr/bin/env bash
# The beep on a real PulseAudio server, as a desktop that runs PulseAudio has it: ALSA's default
# device routed to the server by the pulse plugin (libasound2-plugins). PulseAudio cannot be
# installed beside PipeWire, so this makes one fresh minimal Debian root of this machine's own
# release (mmdebstrap, from the package sources this machine uses) with PulseAudio and the packages
# behind the built program's libraries, copies the built program in, and there runs every fault
# case in turn, the server and the program as an ordinary user (libpulse never starts a server for
# root). The program runs unchanged, with a code in view (Qt offscreen, camera 0 the webcam
# stand-in); the server plays to null sinks, whose monitors parecord records.
#
# Each case checks that the loop keeps its pace through the fault (no read held past a bound a hang
# breaks), that beeps come back once the server or sink does, that standard error stays clean, and
# that no process of the program, player or other, outlives it. It prints one row of the tone table
# per case: the hold per read from the fault on (median and longest), the seconds from the server's
# return to the first beep recorded, and the program's CPU use during the fault.
#
#   pulseaudio.sh BUILD_DIR [CASE...]
#   CASE: no-fault | no-fault-recorded-2s | no-fault-beside-music | stopped-3s | stopped-20s | killed |
#         killed-restarted | quit-autospawned | sink-reloaded | sink-switched (all of them when none is
#         named)
set -euo pipefail
build=$(realpath "$1")
shift
cases=("$@")
((${#cases[@]})) || cases=(no-fault no-fault-recorded-2s no-fault-beside-music stopped-3s stopped-20s killed killed-restarted quit-autospawned sink-reloaded sink-switched)
here=$(dirname "$(realpath "$0")")
. "$here/../apt_sources.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the root copies in: the program, its tone player and its decoder (either may be missing, as
# in a build from before it existed), the webcam stand-in and the test's two tools.
mkdir -p "$work/opt"
binaries=("$build/quodline" "$build/tests/libquodline_fake_webcam.so" "$build/tests/quodline_make_recording"
          "$build/tests/quodline_inspect")
[[ -x $build/quodline-tone ]] && binaries+=("$build/quodline-tone")
[[ -x $build/quodline-decode ]] && binaries+=("$build/quodline-decode")
cp "${binaries[@]}" "$work/opt/"

# The packages the root needs: those that hold the libraries these binaries load here, named from
# this machine's package database, so that the names fit its release (libopencv-imgcodecs406 on
# Debian 12, ...410 on Debian 13).
owner() { # FILE: the package that holds it, with or without the merged /usr prefix
    local path
    for path in "$1" "$(realpath "$1")"; do
        dpkg -S "$path" 2>/dev/null && return
        [[ $path == /usr/* ]] && dpkg -S "${path#/usr}" 2>/dev/null && return
    done
    return 0
}
# They are listed by the program's own dynamic loader, which lists a build for another architecture
# too (run under qemu-user) where ldd, the machine's, cannot.
loader=$(readelf -l "$build/quodline" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
libraries=$(for binary in "${binaries[@]}"; do "$loader" --list "$binary"; done | awk '$3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | sort -u)
# A build for another architecture (arm64, run under qemu-user) names its libraries' packages with
# their architecture: the root has it beside its own, and the program's ALSA plugins are of it too.
packages=$(for library in $libraries; do owner "$library"; done | grep -v '^diversion' | sed 's/: .*//' | sort -u | paste -sd,)
[[ -n $packages ]] || { echo "no package found for the program's libraries"; exit 1; }
native=$(dpkg --print-architecture)
architecture=$(echo ",$packages," | sed -n 's/.*,libc6:\([a-z0-9]*\),.*/\1/p')
architecture=${architecture:-$native}
packages=$(echo "$packages" | sed "s/:$native\(,\|\$\)/\1/g")
architectures=$native plugins=libasound2-plugins
[[ $architecture != "$native" ]] && architectures+=",$architecture" plugins+=",libasound2-plugins:$architecture"

# (passwd for useradd: the cases run as an ordinary user.)
cp "$here/pulseaudioCases.sh" "$work/opt/cases.sh"
mmdebstrap --variant=minbase --quiet --format=null --architectures="$architectures" \
    --include="passwd,pulseaudio,pulseaudio-utils,$plugins,$packages" \
    --customize-hook="mkdir -p \"\$1/opt/quodline\"" \
    --customize-hook="copy-in $work/opt/. /opt/quodline" \
    --customize-hook="chroot \"\$1\" useradd --create-home --uid 4242 scanner" \
    --customize-hook="chroot \"\$1\" runuser -u scanner -- bash /opt/quodline/cases.sh ${cases[*]}" \
    "$codename" /dev/null "${sources[@]}" </dev/null
