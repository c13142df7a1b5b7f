#!/usr/bin/env bash
# End-to-end tests of quodline.exe under Wine, as a user runs it: on a real X server (Xvfb), camera 0
# being Wine's DirectShow capture of the V4L2 webcam stand-in (fakeWebcam.cpp, preloaded into Wine,
# which reaches it through libv4l2), the beeps recorded by Wine's relay trace of Beep (which plays
# nothing under Wine), in the order of the program's writes to standard output.
#
#   wine.sh CASE PROGRAM.exe FAKE_WEBCAM_LIB MAKE_RECORDING OUTPUT_DIR
#   CASE: one of the cases at the end of this file
#
# WINEPREFIX names the tests' own Wine prefix (tools/windows makes it); each case waits for its
# Wine to end, so that the next starts on its own X server.
set -u
case_name=$1 program=$2 fake_webcam=$3 make_recording=$4
: "${WINEPREFIX:?names the Wine prefix of the tests}"
export WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="

# A Wine left from a run before (the unit tests') is let end, so that this case's Wine starts on
# this case's X server.
timeout 30 wineserver -w

work=$(mktemp -d)
xvfb_pid="" program_pid="" stdin_holder=""
cleanup() {
    [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null
    [[ -n $stdin_holder ]] && exec 4>&-
    # Wine's own processes of this prefix (its server, desktop and services) end once the program has.
    timeout 30 wineserver -w || wineserver -k
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAILED ($case_name): $*"; failures=$((failures + 1)); }
expect_file() { # FILE EXPECTED-TEXT (printf format) WHAT
    if ! cmp -s "$1" <(printf "$2"); then
        fail "$3 differs:"; diff <(printf "$2") "$1" | cat -A | head -20
    fi
}

banner='Quodline for Webcams\n\nPublished by the Quodline developers\nNo web site yet; README.md in the source tree tells more\n\nPress ESC in the webcam window to terminate this application.\n\n'
# What the hostile recording's code holds (makeRecording.cpp): controls, a CR LF and UTF-8, which
# a file gets exactly as the symbol holds them.
hostile='\033]0;owned\007\033]52;c;ZWNobyBvd25lZA==\007\033[2J\177\302\23331m caf\303\251\r\nline two'

# The screen: 1280x1024, or the size a case's name ends in.
screen_size=1280x1024
[[ $case_name =~ -on-([0-9]+x[0-9]+)$ ]] && screen_size=${BASH_REMATCH[1]}
Xvfb -displayfd 3 -screen 0 "${screen_size}x24" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

# Starts the program with the camera RECORDING (empty: none) and standard input STDIN; its
# standard output goes to $work/out, standard error (with Wine's trace, where one is asked for)
# to $work/err.
start() { # RECORDING STDIN [NAME=VALUE]...
    local recording=$1 stdin=$2
    shift 2
    local camera=(QUODLINE_FAKE_CAMERA_INHERITED=1 "QUODLINE_FAKE_CAMERA_LOG=$work/camera.log"
                  "QUODLINE_FAKE_CAMERA_RELEASE=$work/release")
    [[ -n $recording ]] && camera+=("QUODLINE_FAKE_CAMERA=$recording/frame%04d.png")
    # Without address randomisation: Wine 8's loader cannot start a program where the kernel has
    # put its heap over the fixed address of Windows' shared user data ("failed to map the shared
    # user data", in about one start of fifty here).
    env "LD_PRELOAD=$fake_webcam" "${camera[@]}" "$@" setarch -R wine "$program" <"$stdin" >"$work/out" 2>"$work/err" &
    program_pid=$!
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
# The decoder processes of this case's Wine that still run (zombies aside), one PID a line. Wine
# starts a Windows process through a process of its own, so they are told by their name and prefix
# rather than by their parent. (Through cat: awk stops at the first file it cannot open, and
# processes end while they are listed.)
wine_decoders() {
    local pid
    for pid in $(cat /proc/[0-9]*/stat 2>/dev/null | awk '$2 == "(quodline-decode)" && $3 != "Z" { print $1 }'); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
    done
}
# Types ESC into the window "Quodline" once it is there (Wine takes keys typed, not sent events).
escape_in_window() {
    local window
    window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quodline$' 2>/dev/null | head -n 1)
    [[ -n $window ]] || { fail "no window named Quodline appeared"; return; }
    timeout 30 xdotool windowfocus --sync "$window" key Escape 2>/dev/null || fail "ESC could not be typed into the window"
}
# Waits (up to a minute) until standard output holds COUNT lines LINE.
wait_for_reads() { # COUNT LINE
    for _ in $(seq 600); do (($(grep -acx -e "$2" "$work/out") >= $1)) && return; sleep 0.1; done
    fail "fewer than $1 reads in a minute"
}
# Waits (up to a minute) for standard error to hold TEXT.
wait_for_error() { # TEXT (printf format)
    for _ in $(seq 600); do program_stderr; cmp -s "$work/program-err" <(printf "$1") && return; sleep 0.1; done
    fail "standard error never held the line"
}

# Standard error without Wine's own lines (its errors, which each case asks for so that a failure
# shows them, and its trace), in $work/program-err.
program_stderr() { grep -avE '^([0-9a-f]+:)?(err|warn|fixme|trace|Call|Ret|Starting)[: ]' "$work/err" >"$work/program-err"; }

# The relay trace's calls to Beep and the program's writes to standard output, in $work/events,
# one a line: "write LENGTH" when a write has returned, "beep FREQUENCY MILLISECONDS" when Beep is
# called (in decimal); standard error without the trace in $work/program-err. The program's
# thread and its standard output are the ones the banner was written by and to: the trace holds
# the calls of Wine's own processes too.
trace_events() {
    program_stderr
    local banner_length
    banner_length=$(printf '%08x' "$(printf "$banner" | wc -c)")
    awk -v banner="$banner_length" '
        function number(hex,    value, i) {
            value = 0
            for (i = 1; i <= length(hex); ++i) value = value * 16 + index("0123456789abcdef", tolower(substr(hex, i, 1))) - 1
            return value
        }
        { thread = substr($0, 1, index($0, ":") - 1) }
        /^[0-9a-f]+:Call [A-Za-z0-9]+\.WriteFile\(/ {
            split(substr($0, index($0, "(") + 1), a, ","); pending[thread] = a[1] " " a[3]
        }
        /^[0-9a-f]+:Ret  [A-Za-z0-9]+\.WriteFile\(/ {
            split(pending[thread], w, " "); delete pending[thread]
            if (program == "" && w[2] == banner) { program = thread; stdout = w[1] }
            if (thread == program && w[1] == stdout) print "write " number(w[2])
        }
        /^[0-9a-f]+:Call [A-Za-z0-9]+\.Beep\(/ && thread == program {
            split(substr($0, index($0, "(") + 1), a, /[,)]/); print "beep " number(a[1]) " " number(a[2])
        }' "$work/err" >"$work/events"
}
# Every read is a line written, then Beep(440, 100) once; the banner comes first, without a beep.
expect_a_beep_after_each_read() { # LINE-LENGTH READS
    local expected
    expected=$(printf 'write %s\n' "$(printf "$banner" | wc -c)"; for _ in $(seq "$2"); do printf 'write %s\nbeep 440 100\n' "$1"; done)
    if [[ $(cat "$work/events") != "$expected" ]]; then
        fail "the writes and beeps differ from a beep after each of $2 reads:"
        diff <(echo "$expected") "$work/events" | head -20
    fi
}

# The time (CLOCK_REALTIME, ns) at which the camera first filled a buffer with recording frame FRAME.
first_filled_at() { awk -v want="$1" '$1 == "filled" && $3 == want { print $6; exit }' "$work/camera.log"; }
# Waits (up to a minute) until the camera has filled COUNT buffers with recording frame FRAME.
wait_for_frames_filled() { # FRAME COUNT
    for _ in $(seq 600); do
        (($(awk -v want="$1" '$1 == "filled" && $3 == want { n++ } END { print n + 0 }' "$work/camera.log" 2>/dev/null) >= $2)) && return
        sleep 0.1
    done
    fail "the camera never showed recording frame $1 $2 times"
}

case $case_name in
texture-then-code | esc-on-texture)
    # Scenes in a 1280x720 camera's view that the decoder takes seconds over (a tiled print, then a
    # fine periodic texture that the Windows build's zxing-cpp 2.3 takes seconds over), each for a
    # second or more (the camera stays on it): then ESC, answered at once, or a code, read soon
    # after it appears, and the print and the texture again until the camera goes. (Wine's capture
    # takes the camera's frames on a thread of its own, so only the program's answers show its loop.)
    if [[ $case_name == esc-on-texture ]]; then
        "$make_recording" "$work/recording" textures 0 9000
    else
        "$make_recording" "$work/recording" textures 60 45
    fi
    start "$work/recording" /dev/null WINEDEBUG=-all,err+all QUODLINE_FAKE_CAMERA_SIZE=1280x720 QUODLINE_FAKE_CAMERA_HOLD=10,11,12
    wait_for_frames_filled 10 30
    printf '\n' >>"$work/release"
    wait_for_frames_filled 11 30
    # A given-up decode is ended with its decoder process, so however long the scenes have been in
    # view, the decoder busy with the newest frame and the fresh one for the next (and, for a moment,
    # one being ended) are all that run; none outlives the run. (A fresh one is started just after
    # the last is ended: a look in between may find none.)
    for _ in $(seq 10); do
        decoders=$(wine_decoders)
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
        taken=$((($(date +%s%N) - escaped_at) / 1000000))
        [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
        expect_file "$work/out" "$banner" "standard output"
        echo "ended ${taken} ms after ESC was typed"
        ((taken <= 8000)) || fail "the program ended ${taken} ms after ESC, not within 8 s"
    else
        printf '\n' >>"$work/release"
        wait_for_reads 1 'after the texture'
        read_seen_at=$(date +%s%N)
        printf '\n' >>"$work/release"
        finish
        [[ $status == 1 ]] || fail "exit status $status when the camera goes, not 1"
        program_stderr
        expect_file "$work/program-err" 'ERROR: frame is null...\n' "standard error"
        code_at=$(first_filled_at 12)
        taken=$(((read_seen_at - ${code_at:-0}) / 1000000))
        echo "the code read ${taken} ms after it appeared"
        ((taken <= 3000)) || fail "the code was read ${taken} ms after it appeared, not within 3 s"
    fi
    for _ in $(seq 50); do [[ -z $(wine_decoders) ]] && break; sleep 0.1; done
    [[ -z $(wine_decoders) ]] || fail "decoder processes $(wine_decoders) outlived the program"
    ;;
window)
    # A run without a code: the banner alone, byte for byte, no beep, and ESC ends it with status 0.
    "$make_recording" "$work/recording" grey 9000
    start "$work/recording" /dev/null WINEDEBUG=-all,err+all,+relay
    escape_in_window
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    trace_events
    expect_file "$work/program-err" '' "standard error"
    expect_file "$work/out" "$banner" "standard output"
    expect_a_beep_after_each_read 0 0
    ;;
codes)
    # A code held in view: read again and again, each read its exact bytes and a line feed (no
    # CR LF), each followed by one Beep(440, 100) once its line is out.
    "$make_recording" "$work/recording" hostile 2
    start "$work/recording" /dev/null WINEDEBUG=-all,err+all,+relay QUODLINE_FAKE_CAMERA_HOLD=1
    wait_for_reads 5 'line two'
    escape_in_window
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    trace_events
    expect_file "$work/program-err" '' "standard error"
    reads=$(grep -acx 'line two' "$work/out")
    ((reads >= 5)) || fail "$reads reads, not 5 or more"
    expected="$banner"
    for _ in $(seq "$reads"); do expected+="$hostile\n"; done
    expect_file "$work/out" "$expected" "standard output"
    expect_a_beep_after_each_read "$(printf "$hostile\n" | wc -c)" "$reads"
    echo "reads: $reads"
    ;;
no-camera)
    # No camera: the no-camera line, and status 1 once a character arrives on standard input.
    mkfifo "$work/stdin"
    exec 4<>"$work/stdin"
    stdin_holder=yes
    start "" "$work/stdin" WINEDEBUG=-all,err+all
    wait_for_error 'ERROR: frame is null...\n'
    sleep 1
    kill -0 "$program_pid" 2>/dev/null || fail "the program ended before a character came"
    printf x >&4
    finish
    [[ $status == 1 ]] || fail "exit status $status without a camera, not 1"
    expect_file "$work/out" "$banner" "standard output"
    program_stderr
    expect_file "$work/program-err" 'ERROR: frame is null...\n' "standard error"
    ;;
lost-frame)
    # A webcam that stops (the recording runs out: it is unplugged): the lost-frame line, status 1.
    "$make_recording" "$work/recording" grey 150
    start "$work/recording" /dev/null WINEDEBUG=-all,err+all
    finish
    grep -q '^unplugged ' "$work/camera.log" || fail "the camera was never unplugged"
    [[ $status == 1 ]] || fail "exit status $status when the camera goes, not 1"
    expect_file "$work/out" "$banner" "standard output"
    program_stderr
    expect_file "$work/program-err" 'ERROR: frame is null...\n' "standard error"
    ;;
camera-grey | camera-grey-on-800x600)
    # The mode asked for of the modes DirectShow lists (Wine's: the grey camera's 640x360 and
    # 1280x720 at 30, as RGB24), for the screen: 1280x720 where its 1024x576 window fits, else the
    # first listed.
    [[ $screen_size == 1280x1024 ]] && wanted="GREY 1280x720 30" || wanted="GREY 640x360 30"
    "$make_recording" "$work/recording" grey 9000
    start "$work/recording" /dev/null WINEDEBUG=-all,err+all QUODLINE_FAKE_CAMERA_MODES=grey
    escape_in_window
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    streamed=$(awk '$1 == "mode" { print $2, $3, $4 }' "$work/camera.log" | tail -n 1)
    echo "streamed: $streamed"
    [[ $streamed == "$wanted" ]] || fail "the camera streamed \"$streamed\", not \"$wanted\""
    ;;
fresh-frames)
    # Each read is made from a frame the camera has just sent, the read after a beep too: the
    # camera's frames each carry their own number as a QR Code (the code in view from the first
    # frame for 3 s, then 1 s without it, then the camera is gone), and the stand-in records, with
    # each frame it fills, how long standard output was then. A line naming frame N was out before
    # the frames filled after it ended; judged by those records, after the first read no line comes
    # out once two frames newer than its own have been filled (its frame over two periods old: the
    # beep's 100 ms is three), and so none once the code has left the view by two frames.
    "$make_recording" "$work/recording" numbered 0 90 30
    start "$work/recording" /dev/null WINEDEBUG=-all,err+all QUODLINE_FAKE_CAMERA_OUTPUT=1
    finish
    [[ $status == 1 ]] || fail "exit status $status when the camera goes, not 1"
    program_stderr
    expect_file "$work/program-err" 'ERROR: frame is null...\n' "standard error"
    # The lines after the banner, each with the frame it names and the offset its end is at.
    awk -v from="$(printf "$banner" | wc -c)" '
        { offset = offset + length($0) + 1 }
        offset > from {
            if ($0 !~ /^frame [0-9]+$/) { print "bad", $0; next }
            print "line", $2 + 0, offset
        }' "$work/out" >"$work/lines"
    grep -q '^bad' "$work/lines" && fail "lines that name no frame: $(grep '^bad' "$work/lines" | head -3)"
    reads=$(grep -c '^line' "$work/lines")
    echo "reads: $reads"
    ((reads >= 5)) || fail "$reads reads, not 5 or more"
    # The frames of the last stream (the capture may start the camera more than once as it sets
    # its mode), each with standard output's length once it was filled.
    awk '$1 == "streaming" { n = 0; delete frame }
         $1 == "filled" { frame[$2] = $3 }
         $1 == "output" && ($2 in frame) { line[++n] = "filled " frame[$2] " " $3 }
         END { for (i = 1; i <= n; ++i) print line[i] }' "$work/camera.log" >"$work/filled"
    grep -q ' -1$' "$work/filled" && fail "the stand-in could not see standard output as a file"
    [[ -s $work/filled ]] || fail "the camera filled no frame"
    cat "$work/filled" "$work/lines" | awk -v left=90 '
        $1 == "filled" { frames[++n] = $2; written[n] = $3; next }
        $1 == "line" {
            ++reads
            newer = 0
            for (i = 1; i <= n; ++i) if (frames[i] > $2 && written[i] < $3) ++newer
            if (reads > 1 && newer > 2) printf "read %d: frame %d, out after %d newer frames\n", reads, $2, newer
            gone = 0
            for (i = 1; i <= n; ++i) if (frames[i] >= left && written[i] < $3) ++gone
            if (gone > 2) printf "read %d: frame %d, out %d frames after the code left\n", reads, $2, gone
            if (reads > 1 && newer > most) most = newer
        }
        END { printf "most newer frames filled before a line was out: %d\n", most > "/dev/stderr" }' >"$work/stale"
    [[ -s $work/stale ]] && fail "reads from frames gone by: $(head -5 "$work/stale")"
    ;;
console)
    # On a console: Wine makes one where the program runs on a terminal (here a pseudo-terminal of
    # script's), in code page 437 as most Windows consoles are, and draws what the program writes
    # to it on the terminal in the terminal's UTF-8. A read that is UTF-8 shows as its characters
    # (bytes written as they are would show as code page 437's "caf├⌐"), its controls as \xHH, none
    # obeyed. Wine draws spaces as cursor moves at times, so they are left out of the comparison.
    "$make_recording" "$work/recording" hostile 40
    command=$(printf '%q ' env "LD_PRELOAD=$fake_webcam" QUODLINE_FAKE_CAMERA_INHERITED=1 \
        "QUODLINE_FAKE_CAMERA=$work/recording/frame%04d.png" "QUODLINE_FAKE_CAMERA_LOG=$work/camera.log" \
        WINEDEBUG=-all,err+all setarch -R wine "$program")
    LC_ALL= LANG=C.UTF-8 SHELL=/bin/bash timeout 120 script -q -e -c "$command </dev/null 2>$(printf %q "$work/err")" /dev/null \
        >"$work/terminal"
    status=$?
    [[ $status == 1 ]] || fail "exit status $status when the camera goes, not 1"
    program_stderr
    expect_file "$work/program-err" 'ERROR: frame is null...\n' "standard error"
    grep -aq $'\e]0;owned' "$work/terminal" && fail "a control of the read reached the terminal as it is"
    sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b\][^\x07]*\x07//g' "$work/terminal" | tr -d ' \r' >"$work/shown"
    grep -aqF 'QuodlineforWebcams' "$work/shown" || fail "the banner never showed"
    shown_read='\x1B]0;owned\x07\x1B]52;c;ZWNobyBvd25lZA==\x07\x1B[2J\x7F\xC2\x9B31mcafé'
    reads=$(grep -acF -e "$shown_read" "$work/shown")
    echo "reads shown: $reads"
    if ((reads == 0)); then
        fail "the read never showed as its characters:"
        grep -a 'owned' "$work/shown" | head -3 | cat -A
    fi
    ;;
*)
    echo "unknown case: $case_name"; exit 2 ;;
esac

if [[ $failures -ne 0 && -s $work/err ]]; then
    echo "standard error with Wine's errors, less its trace of calls:"
    grep -avE '^[0-9a-f]+:(Call|Ret) ' "$work/err" | tail -n 40
fi
[[ $failures -eq 0 ]]
