#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts the program in bin/, its tone player and its decoder in
# libexec/quodline/ and its manual page in share/man/man1/, and the manual renders without a warning.
# The installed program, run with a code in view (Qt offscreen, the webcam stand-in), beeps for its
# reads and decodes in its decoder's process: it finds both where they were installed.
set -u
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail=0

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAILED: cmake --install"; exit 1; }
[[ -x $prefix/bin/quodline ]] || { echo "FAILED: no bin/quodline"; fail=1; }
# The tone player and the decoder sit where the installed program looks for them.
for helper in quodline-tone quodline-decode; do
    [[ -x $prefix/libexec/quodline/$helper ]] || { echo "FAILED: no libexec/quodline/$helper"; fail=1; }
done

# Whether process PID runs the program FILE: its executable, or, under qemu-user (an arm64 build run
# on an amd64 machine), where the executable is the emulator, the file the emulator was handed.
runs_file() { # PID FILE
    local argument
    [[ $(readlink "/proc/$1/exe") == "$2" ]] && return 0
    while IFS= read -r -d '' argument; do
        [[ $(realpath -m -- "$argument") == "$2" ]] && return 0
    done <"/proc/$1/cmdline"
    return 1
}

run=$prefix/run
mkdir -p "$run/config/alsa"
printf 'pcm.!default {\n type file\n slave { pcm { type null } }\n file "%s"\n format wav\n}\n' "$run/tone.wav" \
    >"$run/config/alsa/asoundrc"
# The code stays in view until the program has read it once: a slow start is no fault.
"$build/tests/quodline_make_recording" "$run/recording" showcase 30 >/dev/null
: >"$run/release"
XDG_CONFIG_HOME=$run/config QT_QPA_PLATFORM=offscreen LD_PRELOAD=$build/tests/libquodline_fake_webcam.so \
    QUODLINE_FAKE_CAMERA="$run/recording/frame%04d.png" QUODLINE_FAKE_CAMERA_HOLD=0 \
    QUODLINE_FAKE_CAMERA_RELEASE="$run/release" "$prefix/bin/quodline" </dev/null >"$run/out" 2>"$run/err" &
program_pid=$!
for _ in $(seq 600); do grep -q '^Quodline$' "$run/out" && break; sleep 0.1; done
# (Through cat: awk stops at the first file it cannot open, and processes end while they are listed.)
decoder=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v p="$program_pid" '$4 == p && $2 == "(quodline-decode)" { print $1; exit }')
[[ -n $decoder ]] && runs_file "$decoder" "$prefix/libexec/quodline/quodline-decode" \
    || { echo "FAILED: the installed program runs no decoder from libexec/quodline"; fail=1; }
printf '\n' >>"$run/release"
for _ in $(seq 600); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program_pid" 2>/dev/null && { echo "FAILED: the installed program did not end"; kill -9 "$program_pid"; fail=1; }
wait "$program_pid"
reads=$(grep -c '^Quodline$' "$run/out")
beeps=$([[ -s $run/tone.wav ]] && "$build/tests/quodline_inspect" tone "$run/tone.wav" | grep -c ' Hz ')
((reads > 0)) || { echo "FAILED: the installed program read nothing:"; head -5 "$run/err"; fail=1; }
[[ ${beeps:-0} -eq $reads ]] || { echo "FAILED: the installed program beeped ${beeps:-0} times for $reads reads"; fail=1; }

page=$prefix/share/man/man1/quodline.1
[[ -f $page ]] || { echo "FAILED: no share/man/man1/quodline.1"; exit 1; }

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || { echo "FAILED: the manual page warns:"; echo "$warnings"; fail=1; }
for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT DIAGNOSTICS "EXIT STATUS"; do
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^$section" || { echo "FAILED: no $section section"; fail=1; }
done
exit $fail
