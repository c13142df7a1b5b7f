#!/usr/bin/env bash
# End-to-end tests of the built program as users run it: a real X server (Xvfb), or for the
# wayland-* cases a Wayland desktop without one (waylandDesktop.sh), camera 0 a UVC
# webcam stand-in that plays a recording in real time through the program's own V4L2 capture
# (fakeWebcam.cpp, preloaded into the program alone), and ALSA writing what is played into a WAV
# file.
#
#   run.sh CASE PROGRAM FAKE_WEBCAM_LIB MAKE_RECORDING INSPECT OUTPUT_DIR
#   CASE: one of the cases at the end of this file
#
# In the sanitizer build the program carries its sanitizer runtime linked in, so it still comes
# first, ahead of the preloaded stand-in.
set -u
case_name=$1 program=$2 fake_webcam=$3 make_recording=$4 inspect=$5 output=$6

work=$(mktemp -d)
xvfb_pid=""
program_pid=""
desktop_user=()
cleanup() {
    [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && stop_x_server
    declare -F stop_wayland_desktop >/dev/null && stop_wayland_desktop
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

# The screen: 1280x1024, or the size a case's name ends in, and on Wayland the output's scale
# (-at-2x), whether it is turned a quarter (-turned) and a second output beside it (-beside-WxH).
screen_size=1280x1024 screen_scale=1 screen_transform=normal second_screen_size=""
if [[ $case_name =~ -on-([0-9]+x[0-9]+)(-at-([0-9])x)?(-turned)?(-beside-([0-9]+x[0-9]+))?$ ]]; then
    screen_size=${BASH_REMATCH[1]} screen_scale=${BASH_REMATCH[3]:-1} second_screen_size=${BASH_REMATCH[6]}
    [[ -n ${BASH_REMATCH[4]} ]] && screen_transform=90
fi

# Xvfb picks a free display and writes its number to fd 3 once it takes connections.
#   start_x_server [XVFB OPTION]...   starts it with the case's screens and exports DISPLAY
#   stop_x_server                     ends it (cleanup does too)
start_x_server() {
    local xvfb_screens=(-screen 0 "${screen_size}x24")
    # A second X screen, which the window opens on where DISPLAY names it.
    [[ $case_name == *-on-second-x-screen ]] && xvfb_screens+=(-screen 1 1920x1080x24)
    rm -f "$work/display"
    Xvfb -displayfd 3 "${xvfb_screens[@]}" -nolisten tcp "$@" 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
    [[ -s $work/display ]] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
    export DISPLAY=":$(cat "$work/display")"
    [[ $case_name == *-on-second-x-screen ]] && DISPLAY+=.1
    return 0
}
stop_x_server() {
    # A stopped server takes its SIGTERM once it runs again.
    kill "$xvfb_pid" 2>/dev/null
    kill -CONT "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
}
# The server is kept from resetting whenever its last client goes, as a desktop's X server, never
# without clients, does not; the lone-x-server cases start their own without that.
if [[ $case_name != wayland-* || $case_name == wayland-beside-x ]]; then
    start_x_server -noreset
fi

# The user's own ALSA configuration, which ALSA reads last: it wins over the machine's, even where
# a sound server's package claims the default device under /etc/alsa/conf.d.
mkdir -p "$work/config/alsa"
cat >"$work/config/alsa/asoundrc" <<CONF
pcm.!default {
    type file
    slave { pcm { type null } }
    file "$work/tone.wav"
    format wav
}
CONF
export XDG_CONFIG_HOME="$work/config"
unset ALSA_CONFIG_PATH

# Camera 0 is the stand-in alone: the machine's own PipeWire, and any camera it shares, stay out of
# these runs.
export PIPEWIRE_REMOTE=$work/no-pipewire

if [[ $case_name == wayland-* ]]; then
    source "$(dirname "$0")/waylandDesktop.sh"
    start_wayland_desktop
    # The desktop that runs an X server beside its compositor, as Xwayland does.
    [[ -n $xvfb_pid ]] && export DISPLAY=":$(cat "$work/display")"
fi

# The camera of the next start: a recording (empty: no camera) and the stand-in's settings.
camera=()
use_camera() { # RECORDING [NAME=VALUE]...
    camera=()
    [[ -n $1 ]] && camera+=("QUODLINE_FAKE_CAMERA=$1/frame%04d.png")
    shift
    camera+=("QUODLINE_FAKE_CAMERA_LOG=$work/camera.log" "QUODLINE_FAKE_CAMERA_RELEASE=$work/release" "$@")
}
program_command() {
    printf '%s\0' "${desktop_user[@]}" env "LD_PRELOAD=$fake_webcam" "${camera[@]}" "$program"
}

# Starts the program in the background with standard input empty. Its output goes to $work/out,
# or as the runner named (run_on_terminal, run_into_pipe, run_with_output TARGET) sends it.
start() {
    local command
    mapfile -d '' command < <(program_command)
    if [[ $# -eq 0 ]]; then
        "${command[@]}" </dev/null >"$work/out" 2>"$work/err" &
    else
        "$@" "${command[@]}" </dev/null 2>"$work/err" &
    fi
    program_pid=$!
}
run_on_terminal() { script -q -e -c "$(printf '%q ' "$@")" /dev/null >"$work/out"; }
# The program under strace, which records its writes with the file behind each descriptor. (In the
# sanitizer build, LeakSanitizer cannot run under a tracer; the address checks still do.)
run_traced_into_fifo() { ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -y -s 256 -e trace=write,writev -e signal=none -o "$work/trace" "$@" >"$work/pipe"; }
run_into_pipe() { "$@" | cat >"$work/out"; return "${PIPESTATUS[0]}"; }
run_with_output() {
    local target=$1
    shift
    if [[ $target == closed ]]; then "$@" >&-; else "$@" >"$target"; fi
}
# The program itself, with standard input or standard error closed.
run_with_closed() { # stdin|stderr COMMAND...
    local which=$1
    shift
    if [[ $which == stdin ]]; then exec "$@" <&- >"$work/out"; else exec "$@" 2>&- >"$work/out"; fi
}
# Standard input or standard error on a pseudo-terminal, and standard output into a pipe.
run_with_terminal_on() { # stdin|stderr COMMAND...
    local on=$1 command
    shift
    command=$(printf '%q ' "$@")
    if [[ $on == stdin ]]; then command+="2>$(printf %q "$work/err")"; else command+="</dev/null"; fi
    SHELL=/bin/bash script -q -e -c "$command | cat >$(printf %q "$work/out"); exit \${PIPESTATUS[0]}" /dev/null >"$work/terminal"
}

# The program's decoder processes that still run (zombies aside), one PID a line. (Through cat: awk
# stops at the first file it cannot open, and processes end while they are listed.)
program_decoders() {
    cat /proc/[0-9]*/stat 2>/dev/null | awk -v p="$program_pid" '$4 == p && $2 == "(quodline-decode)" && $3 != "Z" { print $1 }'
}
# Those of the PIDs given that still run as decoder processes, zombies aside.
running_of() { # PIDS
    local pid
    for pid in $1; do
        awk '$2 == "(quodline-decode)" && $3 != "Z" { print $1 }' "/proc/$pid/stat" 2>/dev/null
    done
}

# Waits for the program to end (at most a minute) and sets `status` to its exit status.
finish() {
    for _ in $(seq 600); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$program_pid" 2>/dev/null; then
        fail "the program did not end"; "$(dirname "${BASH_SOURCE[0]}")/showStacks.sh" "$program_pid"; kill -9 "$program_pid"
    fi
    wait "$program_pid"
    status=$?
    program_pid=""
    ended_at=$(date +%s%N)
}

# The beeps in the tone capture, one line each as `inspect tone` prints them, in $work/beeps; prints
# their count.
beeps_heard() {
    : >"$work/beeps"
    [[ -s $work/tone.wav ]] && "$inspect" tone "$work/tone.wav" >"$work/beeps"
    grep -c Hz "$work/beeps"
}
expect_whole_beeps() { # COUNT
    local count
    count=$(beeps_heard)
    echo "beeps heard: $(tr '\n' ';' <"$work/beeps")"
    [[ $count -eq $1 ]] || fail "$count beeps for $1 reads"
    # The file plugin keeps the player's samples as they are: its 48 kHz stream, its level (three
    # tenths of full scale, a peak of 9830) and its 3 ms fades, which rise and fall from a tenth
    # to nine tenths in 2.4 ms; a beep without them clicks.
    while read -r hz _ ms _ peak _ _ _ _ _ rise _ fall _ rate _; do
        ((hz >= 435 && hz <= 445)) || fail "a beep of $hz Hz, not 440"
        ((ms >= 97 && ms <= 103)) || fail "a beep of $ms ms, not 100"
        ((rate == 48000)) || fail "a beep at $rate Hz sampling, not 48 kHz"
        ((peak >= 9730 && peak <= 9930)) || fail "a beep at a peak of $peak, not 9830"
        [[ ${rise%.*} -ge 1 && ${rise%.*} -le 4 && ${fall%.*} -ge 1 && ${fall%.*} -le 4 ]] ||
            fail "a beep that fades in over $rise ms and out over $fall ms, not 2.4 ms (clicks)"
    done <"$work/beeps"
}

# The reads after the banner, which it checks; a code held in view reads on several frames, so
# runs of one line count once in $work/distinct.
reads() {
    head -c "$(printf "$banner" | wc -c)" "$work/out" | cmp -s - <(printf "$banner") || fail "the banner is not the first output"
    tail -c +"$(($(printf "$banner" | wc -c) + 1))" "$work/out" >"$work/reads"
    uniq "$work/reads" >"$work/distinct"
}

# A run that read both codes and was ended by ESC: status 0, standard error empty, each code read
# once in turn, each read with its whole beep.
expect_both_codes_then_esc() {
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    reads
    expect_file "$work/distinct" 'first\nsecond\n' "the reads, each run of a line once"
    expect_whole_beeps "$(wc -l <"$work/reads")"
}

# The window SHOWN (WIDTHxHEIGHT) is $window_size, and the webcam stand-in streamed $wanted.
expect_window_and_mode() { # SHOWN
    echo "window: $1"
    [[ $1 == "$window_size" ]] || fail "the window is $1, not $window_size"
    local negotiated
    negotiated=$(awk '$1 == "mode" { print $2, $3, $4, $5 }' "$work/camera.log" | tail -n 1)
    echo "negotiated: $negotiated (format, size, fps, driver buffers)"
    [[ $negotiated == "$wanted" ]] || fail "the camera streamed \"$negotiated\", not \"$wanted\""
}

# Types ESC into the window "Quodline" once it is there.
escape_in_window() {
    local window
    window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quodline$' 2>/dev/null | head -n 1)
    [[ -n $window ]] || { fail "no window named Quodline appeared"; return; }
    xdotool key --window "$window" Escape 2>/dev/null
}

# Waits (up to 30 s) for a line LINE among the reads; on a terminal the line ends in CR.
wait_for_read() { # LINE
    local cr=$'\r'
    for _ in $(seq 300); do grep -qx -e "$1" -e "$1$cr" "$work/out" && return; sleep 0.1; done
    fail "\"$1\" was never read"
}
escape_after_read() { # LINE
    wait_for_read "$1"
    escape_in_window
}
# A code that a recording shows for a moment is held in view (QUODLINE_FAKE_CAMERA_HOLD) until the
# program has read it, however long its start takes: this waits for the read, then lets the camera
# go on to the next frame.
release_after_read() { # LINE
    wait_for_read "$1"
    printf '\n' >>"$work/release"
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

# The same on the Wayland desktop, where the compositor places the window and grim takes the
# picture from the screen.
wayland_screenshot_and_escape() {
    local file=$1 check=$2 where shown=""
    for _ in $(seq 20); do
        where=$(quodline_window)
        [[ -n $where ]] || { fail "no window named Quodline appeared with the keyboard"; return; }
        sleep 0.3
        if as_desktop_user grim -g "$where" "$file" 2>"$work/check" && $check "$file" 2>"$work/check"; then
            shown=yes
            break
        fi
    done
    [[ -n $shown ]] || { fail "the window does not show what it should:"; cat "$work/check"; }
    as_desktop_user wtype -k Escape
}
escape_in_wayland_window() {
    [[ -n $(quodline_window) ]] || { fail "no window named Quodline appeared with the keyboard"; return; }
    as_desktop_user wtype -k Escape
}

# Waits (up to a minute) until the program has taken COUNT frames that show recording frame FRAME,
# as the camera's log has it, and checks that it took them steadily: a loop held by a decode takes
# none for as long as the decode lasts (and then the few that waited in the driver's buffers).
wait_for_frames_taken() { # FRAME COUNT
    local taken=0 gap
    for _ in $(seq 600); do
        taken=$(awk -v want="$1" '$1 == "filled" { frame[$2] = $3 } $1 == "dequeued" && frame[$2] == want { n++ } END { print n + 0 }' "$work/camera.log" 2>/dev/null)
        ((taken >= $2)) && break
        sleep 0.1
    done
    ((taken >= $2)) || { fail "the program took $taken frames of recording frame $1 in a minute, not $2"; return; }
    gap=$(awk -v want="$1" -v count="$2" '$1 == "filled" { frame[$2] = $3 }
        $1 == "dequeued" && frame[$2] == want && n < count { if (n++ && $3 - last > worst) worst = $3 - last; last = $3 }
        END { print int(worst / 1000000) }' "$work/camera.log")
    echo "the longest wait between frames taken of recording frame $1: $gap ms"
    ((gap <= 2000)) || fail "the program took no frame for $gap ms while recording frame $1 was in view: its loop was held"
}
# The time (CLOCK_REALTIME, ns) at which the camera first filled a buffer with recording frame FRAME.
first_filled_at() { awk -v want="$1" '$1 == "filled" && $3 == want { print $6; exit }' "$work/camera.log"; }

is_grey_preview() { "$inspect" preview "$1"; }
is_picture() { [[ -s $1 ]]; }

# Reads both codes of the codes recording through a camera of the given settings, each line with
# its beep, and ends when the recording runs out (the camera is then unplugged). The camera stays on
# each code's first frame until it has been read.
expect_codes_read() { # [NAME=VALUE]...
    "$make_recording" "$work/recording" codes
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_HOLD=10,30 "$@"
    start
    release_after_read first
    release_after_read second
    finish
    [[ $status == 1 ]] || fail "exit status $status when the camera goes, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    reads
    expect_file "$work/distinct" 'first\nsecond\n' "the reads, each run of a line once"
    expect_whole_beeps "$(wc -l <"$work/reads")"
}

# A camera that cannot be had: the banner, the no-camera line, status 1, no window.
expect_no_camera() {
    start
    finish
    [[ $status == 1 ]] || fail "exit status $status without a camera, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    expect_file "$work/out" "$banner" "standard output"
}

# A camera that sends a bad MJPEG frame in the middle: reading goes on past it, and nothing is
# said about it.
expect_reading_past_fault() { # FAULT
    "$make_recording" "$work/recording" split 45 900
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_FORMAT=MJPEG "QUODLINE_FAKE_CAMERA_FAULT=$1@45" \
        QUODLINE_FAKE_CAMERA_HOLD=0
    start
    release_after_read before
    escape_after_read after
    finish
    grep -q "^fault " "$work/camera.log" || fail "the camera never sent its bad frame"
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    reads
    expect_file "$work/distinct" 'before\nafter\n' "the reads, each run of a line once"
}

case $case_name in
texture-then-code | esc-on-texture)
    # Scenes in a 1280x720 camera's view that the decoder takes seconds over: a tiled print (zxing-cpp
    # 1.4, Debian 12's, sharpened), then a fine periodic texture (2.3's QR Code finder, Debian 13's).
    # The camera stays on each until the program has taken 30 frames of it, which a loop held by a
    # decode does not do; the preview and ESC live on meanwhile. Then either ESC, answered at once
    # (the texture in view), or a code, read soon after it appears (the camera stays on it until
    # then), and the print and the texture again until the recording runs out: the lost-frame exit
    # comes as soon, decodes still running or not.
    if [[ $case_name == esc-on-texture ]]; then
        "$make_recording" "$work/recording" textures 0 3000
    else
        "$make_recording" "$work/recording" textures 60 45
    fi
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_SIZE=1280x720 QUODLINE_FAKE_CAMERA_HOLD=10,11,12
    start
    wait_for_frames_taken 10 30
    printf '\n' >>"$work/release"
    wait_for_frames_taken 11 30
    # A given-up decode is killed with its decoder process, so however long the scenes have been in
    # view, the decoder busy with the newest frame and the fresh one for the next (and, for a moment,
    # one being killed) are all that run; none outlives the run.
    # (A fresh one is started just after the last is killed: a look in between may find none.)
    for _ in $(seq 10); do
        decoders=$(program_decoders)
        count=$(wc -w <<<"$decoders")
        ((count >= 1)) && break
        sleep 0.1
    done
    echo "decoder processes with the texture in view: $count"
    ((count >= 1 && count <= 3)) || fail "$count decoder processes running with the texture in view, not one to three"
    if [[ $case_name == esc-on-texture ]]; then
        escaped_at=$(date +%s%N)
        escape_in_window
        finish
        [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
        expect_file "$work/err" '' "standard error"
        expect_file "$work/out" "$banner" "standard output"
        taken=$(((ended_at - escaped_at) / 1000000))
        echo "ended ${taken} ms after ESC"
        ((taken <= 5000)) || fail "the program ended ${taken} ms after ESC, not within 5 s"
    else
        printf '\n' >>"$work/release"
        wait_for_read "after the texture"
        read_seen_at=$(date +%s%N)
        printf '\n' >>"$work/release"
        finish
        [[ $status == 1 ]] || fail "exit status $status when the camera goes, not 1"
        expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
        reads
        expect_file "$work/distinct" 'after the texture\n' "the reads, each run of a line once"
        expect_whole_beeps "$(wc -l <"$work/reads")"
        code_at=$(first_filled_at 12)
        taken=$(((read_seen_at - ${code_at:-0}) / 1000000))
        echo "the code read ${taken} ms after it appeared"
        ((taken <= 3000)) || fail "the code was read ${taken} ms after it appeared, not within 3 s"
        unplugged_at=$(awk '$1 == "unplugged" { print $3 }' "$work/camera.log")
        [[ -n $unplugged_at ]] || fail "the camera was never unplugged"
        taken=$(((ended_at - ${unplugged_at:-0}) / 1000000))
        echo "ended ${taken} ms after the unplug"
        ((taken <= 5000)) || fail "the program ended ${taken} ms after the camera was unplugged, not within 5 s"
    fi
    for _ in $(seq 50); do [[ -z $(running_of "$decoders") ]] && break; sleep 0.1; done
    [[ -z $(running_of "$decoders") ]] || fail "decoder processes $(running_of "$decoders") outlived the program"
    ;;
window)
    "$make_recording" "$work/recording" grey 3000
    use_camera "$work/recording"
    start
    screenshot_and_escape "$work/window.png" is_grey_preview
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    expect_file "$work/out" "$banner" "standard output"
    ;;
codes)
    expect_codes_read
    ;;
format-mjpeg) expect_codes_read QUODLINE_FAKE_CAMERA_FORMAT=MJPEG ;;
format-grey) expect_codes_read QUODLINE_FAKE_CAMERA_FORMAT=GREY ;;
format-1280x720) expect_codes_read QUODLINE_FAKE_CAMERA_SIZE=1280x720 ;;
format-1920x1080) expect_codes_read QUODLINE_FAKE_CAMERA_SIZE=1920x1080 ;;
camera-vga | camera-720p | camera-1080p | camera-stuck | camera-1080p-on-1920x1080 | camera-1080p-on-second-x-screen)
    # A webcam with the modes a real one of its kind lists: the program asks for the mode that reads
    # farthest at 25 fps or more with its window on its screen (1280x1024; 1920x1080, or the second
    # screen of a display whose first is 1280x1024 and second 1920x1080), with its
    # driver buffers, and reads both codes through it until ESC. A camera that will not change its
    # mode is used in the one it has. The camera stays on each code's first frame until it has been
    # read.
    "$make_recording" "$work/recording" codes 3000
    modes=${case_name#camera-}
    use_camera "$work/recording" "QUODLINE_FAKE_CAMERA_MODES=${modes%-on-*}" QUODLINE_FAKE_CAMERA_HOLD=10,30
    start
    case $case_name in
    camera-vga | camera-stuck) wanted='YUYV 640x480 30 6' window_size=512x384 ;;
    # A 1536x864 window fits a 1920x1080 screen, and 1920x1080 reads retail codes twice as far.
    camera-1080p-on-1920x1080 | camera-1080p-on-second-x-screen) wanted='MJPG 1920x1080 30 6' window_size=1536x864 ;;
    # A 1536x864 window does not fit 1280 across.
    *) wanted='MJPG 1280x720 30 6' window_size=1024x576 ;;
    esac
    # The window takes the size of the first preview (four fifths of the frame) once the window
    # system has handled it; a few seconds at most, even on a busy machine.
    window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quodline$' 2>/dev/null | head -n 1)
    for _ in $(seq 100); do
        shown=$(xdotool getwindowgeometry --shell "$window" 2>/dev/null | awk -F= '$1 == "WIDTH" { w = $2 } $1 == "HEIGHT" { h = $2 } END { print w "x" h }')
        [[ $shown == "$window_size" ]] && break
        sleep 0.1
    done
    release_after_read first
    release_after_read second
    escape_in_window
    finish
    expect_both_codes_then_esc
    expect_window_and_mode "$shown"
    ;;
no-camera)
    use_camera ""
    expect_no_camera
    ;;
busy-open | busy-format)
    # Another program holds the camera: uvcvideo says so at open, or when the format is set.
    "$make_recording" "$work/recording" grey 30
    use_camera "$work/recording" "QUODLINE_FAKE_CAMERA_FAULT=$case_name"
    expect_no_camera
    ;;
unplug)
    # The unplug itself ends the run: with a frame wait far longer than the bound, a run that missed
    # it and waited for a frame would take 30 s. (How soon it ends is measured in tools/bench.)
    "$make_recording" "$work/recording" showcase 3000
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_FAULT=unplug@45 QUODLINE_FAKE_CAMERA_HOLD=0 \
        OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT=30
    start
    release_after_read Quodline
    finish
    [[ $status == 1 ]] || fail "exit status $status after the camera was unplugged, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    unplugged_at=$(awk '$1 == "unplugged" { print $3 }' "$work/camera.log")
    [[ -n $unplugged_at ]] || fail "the camera was never unplugged"
    taken=$(((ended_at - ${unplugged_at:-0}) / 1000000))
    echo "ended ${taken} ms after the unplug"
    ((taken <= 10000)) || fail "the program ended ${taken} ms after the camera was unplugged, not within 10 s"
    ;;
stall)
    # A camera that stops sending frames but stays plugged in: the lost-frame exit once no frame has
    # come for about two seconds, or for as long as the user's own OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT
    # says. Only the bounds that a wrong wait breaks are checked: never sooner than the wait, and at
    # most 6 s after it, which OpenCV's own 10 s would break. (How soon it ends: tools/bench.)
    "$make_recording" "$work/recording" showcase 3000
    for user_timeout in "" 5; do
        use_camera "$work/recording" QUODLINE_FAKE_CAMERA_FAULT=stall@45 QUODLINE_FAKE_CAMERA_HOLD=0 \
            ${user_timeout:+OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT=$user_timeout}
        rm -f "$work/camera.log" "$work/release"
        start
        release_after_read Quodline
        finish
        [[ $status == 1 ]] || fail "exit status $status after the camera stalled, not 1"
        expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
        last_frame_at=$(awk '$1 == "filled" { at = $6 } END { print at }' "$work/camera.log")
        taken=$(((ended_at - ${last_frame_at:-0}) / 1000000))
        wait_ms=$((${user_timeout:-2} * 1000))
        echo "ended ${taken} ms after the last frame, for a frame wait of ${wait_ms} ms"
        ((taken >= wait_ms - 100 && taken <= wait_ms + 6000)) \
            || fail "the stalled run ended ${taken} ms after the last frame, for a frame wait of ${wait_ms} ms"
    done
    ;;
empty-mjpeg) expect_reading_past_fault empty ;;
truncated-mjpeg) expect_reading_past_fault truncated ;;
undecodable-mjpeg)
    # MJPEG frames that stop decoding as the code leaves the view (each has lost its start, header
    # and all, as when a USB transfer drops a frame's first packets): no line for them, though the
    # last frame that did decode showed the code, and the run goes on and reads the next code once
    # frames decode again. A read that meets nothing but unusable frames for a whole second ends the
    # run as a stopped camera (bad-frames below), so a fault that long would end it: this one lasts
    # the 10 frames between the codes, a third of a second, which leaves the run going however busy
    # the machine, while a kept picture of the code would be read several times in it. It ends
    # before the second code's held frame, which must decode for the camera to go on.
    "$make_recording" "$work/recording" codes
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_FORMAT=MJPEG QUODLINE_FAKE_CAMERA_FAULT=undecodable@20:10 \
        QUODLINE_FAKE_CAMERA_HOLD=10,30
    start
    release_after_read first
    escape_after_read second
    finish
    expect_both_codes_then_esc
    # Every line the program wrote before it took the first frame that does not decode came from a
    # frame that showed the code; none may come after.
    taken_at=$(awk '$1 == "fault-taken" { print $3; exit }' "$work/camera.log")
    [[ -n $taken_at ]] || fail "the program never took a frame that does not decode"
    late=$(tail -c +$((${taken_at:-0} + 1)) "$work/out" | grep -c -x first)
    echo "lines of the code after its frames stopped decoding: $late"
    ((late == 0)) || fail "$late lines of \"first\" after it had left the view, for frames that did not decode"
    ;;
bad-frames)
    # A camera that sends nothing but empty frames cannot hold the run: it counts as stopped.
    "$make_recording" "$work/recording" showcase 3000
    # It is given about a second: not one frame's time, and not for ever.
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_FORMAT=MJPEG QUODLINE_FAKE_CAMERA_FAULT=empty-from@45 \
        QUODLINE_FAKE_CAMERA_HOLD=0
    start
    release_after_read Quodline
    finish
    [[ $status == 1 ]] || fail "exit status $status when every frame is bad, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    first_fault_at=$(awk '$1 == "fault" { print $5; exit }' "$work/camera.log")
    [[ -n $first_fault_at ]] || fail "the camera never sent a bad frame"
    taken=$(((ended_at - ${first_fault_at:-0}) / 1000000))
    echo "ended ${taken} ms after the first bad frame"
    ((taken >= 800 && taken <= 6000)) || fail "the run ended ${taken} ms after the bad frames began, not after about 1 s"
    ;;
live-output)
    # The banner and each read reach a pipe as they happen. The camera stays on an empty frame until
    # a reader has seen the whole banner while the program runs; then the first code comes into view
    # and stays, and its line reaches the reader, flushed before its beep starts: the system calls
    # show the line written before any sound.
    # The session bus has an address, as on a desktop: without one, D-Bus would flush standard output
    # for the program before it forked to start a bus.
    "$make_recording" "$work/recording" codes
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_HOLD=0,10 "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/session-bus"
    mkfifo "$work/pipe"
    start run_traced_into_fifo
    exec 4<"$work/pipe"
    banner_lines=0
    while ((banner_lines < 7)) && IFS= read -r -t 30 _ <&4; do banner_lines=$((banner_lines + 1)); done
    ((banner_lines == 7)) || fail "only $banner_lines lines of the banner reached the pipe while no code was in view"
    kill -0 "$program_pid" 2>/dev/null || fail "the program had ended before its banner reached the pipe"
    printf '\n' >>"$work/release"
    if IFS= read -r -t 30 line <&4; then
        [[ $line == first ]] || fail "the first read is \"$line\""
        kill -0 "$program_pid" 2>/dev/null || fail "the program had ended before its first read reached the pipe"
    else
        fail "no read reached the pipe"
    fi
    escape_in_window
    cat <&4 >/dev/null
    exec 4<&-
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    # In the trace, the first read's line comes before any sound is written to the device.
    line_at=$(grep -n -m 1 -E 'write\(1<[^>]*>, "first\\n"' "$work/trace" | cut -d: -f1)
    # The player keeps its stream running on silence from its start: sound is the first write to
    # the device, after the WAV header's, that carries a sample other than zero.
    sound_at=$(grep -n -E 'write\([0-9]+<[^>]*tone\.wav>, "' "$work/trace" \
        | sed -E 's/^([0-9]+):.*tone\.wav>, "(([^"\\]|\\.)*)".*/\1 \2/' \
        | awk 'samples { data = $2; gsub(/\\0/, "", data); if (data != "") { print $1; exit } } $2 ~ /^data/ { samples = 1 }')
    [[ -n $line_at ]] || { fail "the trace shows no read written:"; head -20 "$work/trace"; }
    [[ -n $sound_at ]] || fail "the trace shows no sound written"
    if [[ -n $line_at && -n $sound_at ]] && ((sound_at < line_at)); then
        fail "sound was written (trace line $sound_at) before the first read (line $line_at)"
    fi
    ;;
no-display)
    # As in an ssh session or on a console: a camera, but no display for the window.
    "$make_recording" "$work/recording" grey 30
    use_camera "$work/recording"
    (unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM; start; finish; exit "$status")
    status=$?
    [[ $status == 1 ]] || fail "exit status $status without a display, not 1"
    expect_file "$work/err" 'ERROR: cannot open the preview window\n' "standard error"
    expect_file "$work/out" "$banner" "standard output"
    ;;
lone-x-server-camera-1080p-on-1920x1080)
    # An X server with this program as its only client, as xinit, startx and xvfb-run start one for
    # a kiosk: without -noreset, it resets whenever its last client goes. Each run, on a server of
    # its own that no client has touched before, knows the screen: the 1080p webcam streams
    # 1920x1080 in a 1536x864 window, and ESC ends the run. The test's own X client (xdotool)
    # connects only once the camera streams, after the program has asked for the screen, so that
    # until then the program is the server's only client. The server and the program share one
    # core (this shell's first), as on a kiosk's single-core board: the server then takes up the end
    # of a connection only once the program waits on its next one, where a reset would meet it.
    taskset -pc "$(taskset -pc $$ | sed -E 's/.*: ([0-9]+).*/\1/')" $$ >/dev/null
    stop_x_server
    "$make_recording" "$work/recording" grey 3000
    wanted='MJPG 1920x1080 30 6' window_size=1536x864
    for run in 1 2 3 4 5; do
        start_x_server
        rm -f "$work/camera.log"
        use_camera "$work/recording" QUODLINE_FAKE_CAMERA_MODES=1080p
        start
        for _ in $(seq 300); do
            grep -q '^mode ' "$work/camera.log" 2>/dev/null || ! kill -0 "$program_pid" 2>/dev/null && break
            sleep 0.1
        done
        window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quodline$' 2>/dev/null | head -n 1)
        shown=""
        for _ in $(seq 100); do
            [[ -n $window ]] || break
            shown=$(xdotool getwindowgeometry --shell "$window" 2>/dev/null | awk -F= '$1 == "WIDTH" { w = $2 } $1 == "HEIGHT" { h = $2 } END { print w "x" h }')
            [[ $shown == "$window_size" ]] && break
            sleep 0.1
        done
        echo "run $run:"
        [[ -n $window ]] || fail "run $run: no window named Quodline appeared"
        escape_in_window
        finish
        [[ $status == 0 ]] || fail "run $run: exit status $status after ESC, not 0"
        expect_file "$work/err" '' "run $run: standard error"
        expect_file "$work/out" "$banner" "run $run: standard output"
        expect_window_and_mode "$shown"
        stop_x_server
    done
    ;;
x-server-stopped | wayland-compositor-stopped)
    # A display that takes the connection and never answers it, as a stopped server or a stalled
    # remote session does: the whole banner, then the window's line and status 1, as without a
    # display, and nothing hangs. On Wayland both with no platform named and with Wayland named.
    # The server is stopped and later resumed and ended by its PID.
    "$make_recording" "$work/recording" grey 30
    if [[ $case_name == x-server-stopped ]]; then
        server_pid=$xvfb_pid platforms=("")
        unset WAYLAND_DISPLAY WAYLAND_SOCKET QT_QPA_PLATFORM
    else
        server_pid=${desktop_pids[0]} platforms=("" wayland)
    fi
    kill -STOP "$server_pid"
    for platform in "${platforms[@]}"; do
        use_camera "$work/recording" ${platform:+QT_QPA_PLATFORM=$platform}
        started_at=$(date +%s%N)
        start
        finish
        echo "${platform:-no platform named}: ended $(((ended_at - started_at) / 1000000)) ms after its start"
        [[ $status == 1 ]] || fail "exit status $status with a display that never answers (${platform:-no platform named}), not 1"
        expect_file "$work/err" 'ERROR: cannot open the preview window\n' "standard error (${platform:-no platform named})"
        expect_file "$work/out" "$banner" "standard output (${platform:-no platform named})"
    done
    kill -CONT "$server_pid"
    ;;
showcase)
    "$make_recording" "$work/recording" showcase 3000
    use_camera "$work/recording"
    start
    screenshot_and_escape "$output/window.png" is_picture
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    reads
    expect_file "$work/distinct" 'Quodline\n' "the reads, each run of a line once"
    ;;
terminal)
    # On a real pseudo-terminal (script runs the program on one and copies what it writes), the
    # hostile code's controls are shown and none of them is sent. The terminal turns each line
    # feed into CR LF.
    "$make_recording" "$work/recording" hostile 45
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_HOLD=0
    start run_on_terminal
    release_after_read "line two"
    finish
    [[ $status == 1 ]] || fail "exit status $status when the camera goes, not 1"
    if LC_ALL=C grep -q -P '[\x00-\x08\x0B\x0C\x0E-\x1F\x7F]|\xC2[\x80-\x9F]' "$work/out"; then
        fail "controls reached the terminal:"; od -c "$work/out" | grep -m 5 -E '033|177|302'
    fi
    printf "$banner" | sed 's/$/\r/' >"$work/expected_banner"
    printf "${hostile_shown}\n" | sed 's/$/\r/' >"$work/expected_read"
    printf 'ERROR: frame is null...\r\n' >"$work/expected_error"
    banner_size=$(wc -c <"$work/expected_banner") read_size=$(wc -c <"$work/expected_read")
    error_size=$(wc -c <"$work/expected_error") total=$(wc -c <"$work/out")
    reads_size=$((total - banner_size - error_size))
    head -c "$banner_size" "$work/out" | cmp -s - "$work/expected_banner" || fail "the terminal shows another banner"
    tail -c "$error_size" "$work/out" | cmp -s - "$work/expected_error" || fail "the terminal shows another end"
    if ((reads_size <= 0 || reads_size % read_size != 0)); then
        fail "the terminal shows $reads_size bytes of reads, not a whole number of $read_size-byte reads:"; od -c "$work/out" | tail -20
    else
        for ((i = 0; i < reads_size / read_size; i++)); do
            tail -c +$((banner_size + i * read_size + 1)) "$work/out" | head -c "$read_size" | cmp -s - "$work/expected_read" \
                || { fail "read $((i + 1)) on the terminal differs"; break; }
        done
    fi
    ;;
pipe | pipe-stdin-terminal | pipe-stderr-terminal)
    # Into a pipe the same code is byte-exact, even when standard input or standard error is a
    # terminal: standard output alone decides.
    "$make_recording" "$work/recording" hostile 45
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_HOLD=0
    case $case_name in
    pipe) start run_into_pipe ;;
    pipe-stdin-terminal) start run_with_terminal_on stdin ;;
    pipe-stderr-terminal) start run_with_terminal_on stderr ;;
    esac
    release_after_read "line two"
    finish
    [[ $status == 1 ]] || fail "exit status $status when the camera goes, not 1"
    reads
    printf "${hostile}\n" >"$work/expected_read"
    size=$(wc -c <"$work/expected_read")
    count=$(($(wc -c <"$work/reads") / size))
    ((count >= 1)) || fail "the code was never read"
    for ((i = 0; i < count; i++)); do printf "${hostile}\n"; done | cmp -s - "$work/reads" || fail "the reads are not byte-exact"
    ;;
no-player | no-sound-device)
    # A tone player that cannot be started (here: not installed beside the program), or a sound
    # device that cannot be opened, means silent beeps and nothing else: every read, nothing on
    # standard error but the camera's end.
    if [[ $case_name == no-player ]]; then
        mkdir -p "$work/bin"
        cp "$program" "$work/bin/quodline"
        program=$work/bin/quodline
    else
        printf 'pcm.!default {\n type hw\n card 99\n}\n' >"$work/config/alsa/asoundrc"
    fi
    "$make_recording" "$work/recording" codes
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_HOLD=10,30
    start
    release_after_read first
    release_after_read second
    finish
    [[ $status == 1 ]] || fail "exit status $status when the camera goes, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    reads
    expect_file "$work/distinct" 'first\nsecond\n' "the reads, each run of a line once"
    count=$(beeps_heard)
    [[ $count -eq 0 ]] || fail "$count beeps without a way to play them"
    ;;
player-ends-with-program)
    # However the program ends (ESC, SIGTERM, SIGKILL), its tone player ends with it.
    "$make_recording" "$work/recording" showcase 3000
    use_camera "$work/recording"
    for ending in ESC TERM KILL; do
        start
        for _ in $(seq 300); do grep -qx Quodline "$work/out" 2>/dev/null && break; sleep 0.1; done
        # The player is started with the program, but on a busy machine its exec may come after the
        # first read: wait for it.
        player=""
        for _ in $(seq 100); do
            player=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v p="$program_pid" '$4 == p && $2 == "(quodline-tone)" { print $1 }')
            [[ -n $player ]] && break
            sleep 0.1
        done
        [[ -n $player ]] || fail "$ending: no tone player runs"
        if [[ $ending == ESC ]]; then escape_in_window; else kill "-$ending" "$program_pid"; fi
        finish
        for _ in $(seq 50); do [[ -z $player ]] || ! kill -0 "$player" 2>/dev/null || grep -q '^State:.*zombie' "/proc/$player/status" 2>/dev/null && break; sleep 0.1; done
        if [[ -n $player ]] && kill -0 "$player" 2>/dev/null && ! grep -q '^State:.*zombie' "/proc/$player/status" 2>/dev/null; then
            fail "$ending: the tone player $player outlived the program"
            kill -9 "$player"
        fi
    done
    ;;
full-disk | closed-output)
    # Output that cannot be written: one line names it, nothing beeps, and the run ends with 1.
    "$make_recording" "$work/recording" codes
    use_camera "$work/recording"
    if [[ $case_name == full-disk ]]; then
        start run_with_output /dev/full
    else
        start run_with_output closed
    fi
    finish
    [[ $status == 1 ]] || fail "exit status $status, not 1"
    expect_file "$work/err" 'ERROR: writing standard output\n' "standard error"
    count=$(beeps_heard)
    [[ $count -eq 0 ]] || fail "$count beeps for lines that were never written"
    grep -q '^opened' "$work/camera.log" 2>/dev/null && fail "the camera was opened for output that cannot be written"
    ;;
closed-stdin | closed-stderr)
    # A closed standard descriptor is held by /dev/null: once the camera, the window and the sound
    # device are all open, none of them sits on the closed descriptor, and the error line at the end
    # goes into none of them.
    "$make_recording" "$work/recording" showcase 45
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_HOLD=0
    start run_with_closed "${case_name#closed-}"
    wait_for_read Quodline
    for _ in $(seq 300); do [[ -s $work/tone.wav ]] && break; sleep 0.1; done
    [[ -s $work/tone.wav ]] || fail "the sound device was never opened"
    closed_fd=$([[ $case_name == closed-stdin ]] && echo 0 || echo 2)
    held_by=$(readlink "/proc/$program_pid/fd/$closed_fd")
    [[ $held_by == /dev/null ]] || fail "the closed descriptor $closed_fd is \"$held_by\", not /dev/null"
    printf '\n' >>"$work/release"
    finish
    [[ $status == 1 ]] || fail "exit status $status when the camera goes, not 1"
    if [[ $case_name == closed-stdin ]]; then
        expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    fi
    grep -l -a 'frame is null' "$work/tone.wav" "$work/camera.log" && fail "the error line went into a device"
    ;;
wayland-window)
    # The window on a Wayland desktop without an X server, with nothing in the environment to say
    # so but WAYLAND_DISPLAY: the same grey preview with its outline, and ESC ends the run.
    "$make_recording" "$work/recording" grey 3000
    use_camera "$work/recording"
    start
    wayland_screenshot_and_escape "$work/window.png" is_grey_preview
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    expect_file "$work/out" "$banner" "standard output"
    ;;
wayland-codes)
    # Both codes read there, each line with its beep, in the environment a sway session sets; ESC
    # while the second is still in view ends the run.
    "$make_recording" "$work/recording" codes
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_HOLD=10,30 XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
    start
    release_after_read first
    wait_for_read second
    escape_in_wayland_window
    finish
    expect_both_codes_then_esc
    ;;
wayland-beside-x)
    # A Wayland desktop that also runs an X server, as GNOME and Plasma run Xwayland, in the
    # environment a Wayland session sets (with which Qt alone would pick Wayland): the window goes
    # to X, as it always has, and is found, checked and sent ESC there.
    "$make_recording" "$work/recording" grey 3000
    use_camera "$work/recording" XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
    start
    screenshot_and_escape "$work/window.png" is_grey_preview
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    expect_file "$work/out" "$banner" "standard output"
    ;;
wayland-camera-1080p-on-1920x1080 | wayland-camera-1080p-on-3840x2160-at-2x | wayland-camera-1080p-on-2560x1440-at-2x | \
    wayland-camera-1080p-on-1920x1080-turned | wayland-camera-1080p-on-1920x1080-beside-1280x1024)
    # The same on the Wayland desktop, where the window's screen is the compositor's output in its
    # logical size, the size the window is given in: 1920x1080 at scale 1 and 3840x2160 at scale 2
    # take a 1536x864 window, 2560x1440 at scale 2 (1280x720) does not, nor 1920x1080 turned a
    # quarter (1080 across). Beside a second output of 1280x1024 the window may open on either,
    # since the compositor places it: the mode is the one for the smaller.
    "$make_recording" "$work/recording" codes 3000
    use_camera "$work/recording" QUODLINE_FAKE_CAMERA_MODES=1080p QUODLINE_FAKE_CAMERA_HOLD=10,30
    start
    case $case_name in
    *-on-2560x1440-at-2x | *-turned | *-beside-1280x1024) wanted='MJPG 1280x720 30 6' window_size=1024x576 ;;
    *) wanted='MJPG 1920x1080 30 6' window_size=1536x864 ;;
    esac
    for _ in $(seq 100); do
        shown=$(quodline_window)
        shown=${shown#* }
        [[ $shown == "$window_size" ]] && break
        sleep 0.1
    done
    release_after_read first
    wait_for_read second
    escape_in_wayland_window
    finish
    expect_both_codes_then_esc
    expect_window_and_mode "$shown"
    ;;
wayland-no-display)
    # No window where none can be shown: on the Wayland desktop with X named by the user, and where
    # the compositor has gone and left its socket behind. Each time the window's line and status 1,
    # not a crash in Qt.
    "$make_recording" "$work/recording" grey 30
    use_camera "$work/recording" QT_QPA_PLATFORM=xcb
    start
    finish
    [[ $status == 1 ]] || fail "exit status $status with X named and no X server, not 1"
    expect_file "$work/err" 'ERROR: cannot open the preview window\n' "standard error with X named"
    expect_file "$work/out" "$banner" "standard output with X named"
    kill -KILL "${desktop_pids[0]}"
    wait "${desktop_pids[0]}" 2>/dev/null
    [[ -S $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY ]] || fail "the killed compositor left no socket behind"
    use_camera "$work/recording"
    start
    finish
    [[ $status == 1 ]] || fail "exit status $status once the compositor has gone, not 1"
    expect_file "$work/err" 'ERROR: cannot open the preview window\n' "standard error once the compositor has gone"
    expect_file "$work/out" "$banner" "standard output once the compositor has gone"
    ;;
*)
    echo "unknown case $case_name"; exit 2 ;;
esac

[[ $failures -eq 0 ]] && echo "PASSED ($case_name)"
exit $((failures > 0))
