#!/usr/bin/env bash
# End-to-end tests of the built program as users run it: a real X server (Xvfb), a camera that
# plays a recording (a preloaded stand-in), and ALSA writing what is played into a WAV file.
#
#   run.sh CASE PROGRAM FAKE_CAMERA_LIB MAKE_RECORDING INSPECT OUTPUT_DIR
#   CASE: window | codes | no-camera | no-display | showcase | terminal | pipe | full-disk | closed-output
set -u
case_name=$1 program=$2 fake_camera=$3 make_recording=$4 inspect=$5 output=$6

work=$(mktemp -d)
xvfb_pid=""
program_pid=""
cleanup() {
    [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAILED ($case_name): $*"; failures=$((failures + 1)); }
expect_file() { # FILE EXPECTED-TEXT (printf format) WHAT
    if ! cmp -s "$1" <(printf "$2"); then
        fail "$3 differs:"; diff <(printf "$2") "$1" | head -20
    fi
}

# What the hostile recording's code holds (makeRecording.cpp), and how a terminal is shown it.
hostile='\033]0;owned\007\033]52;c;ZWNobyBvd25lZA==\007\033[2J\177\302\23331m caf\303\251\r\nline two'
hostile_shown='\\x1B]0;owned\\x07\\x1B]52;c;ZWNobyBvd25lZA==\\x07\\x1B[2J\\x7F\\xC2\\x9B31m caf\303\251\r\nline two'

banner='Quodline for Webcams\n\nPublished by the Quodline developers\nNo web site yet; README.md in the source tree tells more\n\nPress ESC in the webcam window to terminate this application.\n\n'

# Xvfb picks a free display and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

cat >"$work/asound.conf" <<CONF
pcm.!default {
    type file
    slave { pcm { type null } }
    file "$work/tone.wav"
    format wav
}
CONF
export ALSA_CONFIG_PATH="$work/asound.conf"

# Starts the program on RECORDING (empty: no camera) in the background, its output into
# $work/out, or through the command given after RECORDING (which is handed the program).
start() {
    local recording=$1
    shift
    if [[ -n $recording ]]; then
        export QUODLINE_FAKE_CAMERA="$recording/frame%04d.png"
    else
        unset QUODLINE_FAKE_CAMERA
    fi
    if [[ $# -eq 0 ]]; then
        LD_PRELOAD="$fake_camera" "$program" </dev/null >"$work/out" 2>"$work/err" &
    else
        LD_PRELOAD="$fake_camera" "$@" "$program" </dev/null 2>"$work/err" &
    fi
    program_pid=$!
}

# The beeps in the tone capture, one "HZ Hz MS ms" line each, in $work/beeps.
beeps_heard() {
    : >"$work/beeps"
    [[ -s $work/tone.wav ]] && "$inspect" tone "$work/tone.wav" >"$work/beeps"
    grep -c Hz "$work/beeps"
}

# Waits for the program to end (at most a minute) and sets `status` to its exit status.
finish() {
    for _ in $(seq 600); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$program_pid" 2>/dev/null; then
        fail "the program did not end"; kill -9 "$program_pid"
    fi
    wait "$program_pid"
    status=$?
    program_pid=""
}

# Finds the window "Quodline" and screenshots it into FILE once CHECK (a command given the file)
# accepts the picture, trying for a few seconds while the first frames reach the window; then
# types ESC into it.
screenshot_and_escape() {
    local file=$1 check=$2 window
    window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quodline$' 2>/dev/null | head -n 1)
    [[ -n $window ]] || { fail "no window named Quodline appeared"; return; }
    local shown=""
    for _ in $(seq 20); do
        sleep 0.3
        if import -window "$window" "$file" 2>"$work/check" && $check "$file" 2>"$work/check"; then
            shown=yes
            break
        fi
    done
    [[ -n $shown ]] || { fail "the window does not show what it should:"; cat "$work/check"; }
    xdotool key --window "$window" Escape 2>/dev/null
}

run_on_terminal() { script -q -e -c "$(printf %q "$1")" /dev/null >"$work/out"; }
run_into_pipe() { "$1" | cat >"$work/out"; return "${PIPESTATUS[0]}"; }
run_with_output() {
    if [[ $1 == closed ]]; then "$2" >&-; else "$2" >"$1"; fi
}

is_grey_preview() { "$inspect" preview "$1"; }
is_picture() { [[ -s $1 ]]; }

case $case_name in
window)
    "$make_recording" "$work/recording" grey 3000
    start "$work/recording"
    screenshot_and_escape "$work/window.png" is_grey_preview
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    expect_file "$work/out" "$banner" "standard output"
    ;;
codes)
    "$make_recording" "$work/recording" codes
    start "$work/recording"
    finish
    [[ $status == 1 ]] || fail "exit status $status when the recording ends, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    expect_file "$work/out" "${banner}first\nsecond\n" "standard output"
    count=$(beeps_heard)
    echo "beeps heard: $(tr '\n' ';' <"$work/beeps")"
    [[ $count -eq 2 ]] || fail "$count beeps for 2 reads"
    while read -r hz _ ms _; do
        ((hz >= 435 && hz <= 445)) || fail "a beep of $hz Hz, not 440"
        ((ms >= 97 && ms <= 103)) || fail "a beep of $ms ms, not 100"
    done <"$work/beeps"
    ;;
no-camera)
    start ""
    finish
    [[ $status == 1 ]] || fail "exit status $status without a camera, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    expect_file "$work/out" "$banner" "standard output"
    ;;
no-display)
    # As in an ssh session or on a console: a camera, but no display for the window.
    "$make_recording" "$work/recording" grey 10
    (unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM; start "$work/recording"; finish; exit "$status")
    status=$?
    [[ $status == 1 ]] || fail "exit status $status without a display, not 1"
    expect_file "$work/err" 'ERROR: cannot open the preview window\n' "standard error"
    expect_file "$work/out" "$banner" "standard output"
    ;;
showcase)
    "$make_recording" "$work/recording" showcase 3000
    start "$work/recording"
    screenshot_and_escape "$output/window.png" is_picture
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    [[ $(grep -c -v -x Quodline <(tail -n +8 "$work/out")) -eq 0 ]] || fail "reads other than the code shown"
    [[ $(tail -n +8 "$work/out" | wc -l) -ge 1 ]] || fail "the code shown was never read"
    ;;
terminal)
    # On a real pseudo-terminal (script runs the program on one and copies what it writes), the
    # hostile code's controls are shown and none of them is sent. The terminal turns each line
    # feed into CR LF.
    "$make_recording" "$work/recording" hostile 3
    start "$work/recording" run_on_terminal
    finish
    [[ $status == 1 ]] || fail "exit status $status when the recording ends, not 1"
    if LC_ALL=C grep -q -P '[\x00-\x08\x0B\x0C\x0E-\x1F\x7F]|\xC2[\x80-\x9F]' "$work/out"; then
        fail "controls reached the terminal:"; od -c "$work/out" | grep -m 5 -E '033|177|302'
    fi
    printf "${banner}${hostile_shown}\n${hostile_shown}\nERROR: frame is null...\n" | sed 's/$/\r/' >"$work/expected"
    cmp -s "$work/expected" "$work/out" || { fail "the terminal shows:"; diff <(od -c "$work/expected") <(od -c "$work/out") | head; }
    ;;
pipe)
    # Into a pipe the same code is byte-exact.
    "$make_recording" "$work/recording" hostile 3
    start "$work/recording" run_into_pipe
    finish
    [[ $status == 1 ]] || fail "exit status $status when the recording ends, not 1"
    expect_file "$work/out" "${banner}${hostile}\n${hostile}\n" "standard output"
    ;;
full-disk | closed-output)
    # Output that cannot be written: one line names it, nothing beeps, and the run ends with 1.
    "$make_recording" "$work/recording" codes
    if [[ $case_name == full-disk ]]; then
        start "$work/recording" run_with_output /dev/full
    else
        start "$work/recording" run_with_output closed
    fi
    finish
    [[ $status == 1 ]] || fail "exit status $status, not 1"
    expect_file "$work/err" 'ERROR: writing standard output\n' "standard error"
    count=$(beeps_heard)
    [[ $count -eq 0 ]] || fail "$count beeps for lines that were never written"
    ;;
*)
    echo "unknown case $case_name"; exit 2 ;;
esac

[[ $failures -eq 0 ]] && echo "PASSED ($case_name)"
exit $((failures > 0))
