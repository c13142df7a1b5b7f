#!/usr/bin/env bash
# Camera 0 where /dev/video0 cannot serve: the built program on a real headless PipeWire (pipewire
# and wireplumber under a private D-Bus session and XDG_RUNTIME_DIR), whose camera is the test's
# PipeWire camera node (fakePipeWireCamera.cpp), beside or instead of the V4L2 stand-in
# (fakeWebcam.cpp, preloaded into the program alone). The program runs in Xvfb and ALSA writes its
# beeps into a WAV file, as in run.sh.
#
#   pipewireCamera.sh CASE PROGRAM FAKE_WEBCAM FAKE_PIPEWIRE_CAMERA MAKE_RECORDING INSPECT STREAM_RECORD
#   CASE: raw-video0 | unconfigured-video0 | no-video0 | mjpeg-node | bgrx-node-on-1366x768 | webcam-first |
#         busy-webcam | default-camera | node-killed | daemon-killed | node-stalled | unusable-frames |
#         code-for-a-moment | no-server | stopped-server | bayer-node | 1080p-node-on-1920x1080 |
#         repeated-capture-time | untimed-node | unusable-for-a-while | default-not-a-camera |
#         three-buffer-node
#
# The time bounds are those a wait without a deadline breaks, and that a busy two-core machine
# keeps.
set -u
if [[ -z ${QUODLINE_IN_DBUS_SESSION:-} ]]; then
    QUODLINE_IN_DBUS_SESSION=1 exec dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi
case_name=$1 program=$2 fake_webcam=$3 fake_pipewire_camera=$4 make_recording=$5 inspect=$6 stream_record=$7

work=$(mktemp -d)
pids=()
program_pid=""
camera_pid=""
trap cleanup EXIT

failures=0
fail() { echo "FAILED (pipewire camera $case_name): $*"; failures=$((failures + 1)); }
source "$(dirname "${BASH_SOURCE[0]}")/cameraRun.sh"
banner='Quodline for Webcams\n\nPublished by the Quodline developers\nNo web site yet; README.md in the source tree tells more\n\nPress ESC in the webcam window to terminate this application.\n\n'

export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_CACHE_HOME=$work/cache
export HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/alsa" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset ALSA_CONFIG_PATH PIPEWIRE_REMOTE PULSE_SERVER
printf 'pcm.!default {\n type file\n slave { pcm { type null } }\n file "%s"\n format wav\n}\n' "$work/tone.wav" \
    >"$XDG_CONFIG_HOME/alsa/asoundrc"

# The screen: 1280x1024, or the size a case's name ends in.
screen_size=1280x1024
[[ $case_name =~ -on-([0-9]+x[0-9]+)$ ]] && screen_size=${BASH_REMATCH[1]}
# Kept from resetting whenever its last client goes, as a desktop's X server, never without
# clients, does not: the program connects to it a few times in turn at its start.
Xvfb -displayfd 3 -screen 0 "${screen_size}x24" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

pipewire_pid=""
start_servers() {
    pipewire >>"$work/pipewire.log" 2>&1 &
    pipewire_pid=$!
    pids+=("$pipewire_pid")
    for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break; sleep 0.1; done
    wireplumber >>"$work/pipewire.log" 2>&1 &
    pids+=($!)
}

# The PipeWire camera, playing RECORDING; ready once its node is on the server and the session
# manager has seen it (it names it the default video source).
start_pipewire_camera() { # RECORDING [NAME=VALUE]...
    local recording=$1
    shift
    env QUODLINE_FAKE_CAMERA="$recording/frame%04d.png" QUODLINE_FAKE_CAMERA_LOG="$work/pipewire-camera.log" \
        QUODLINE_FAKE_CAMERA_RELEASE="$work/pipewire-release" "$@" "$fake_pipewire_camera" 2>>"$work/pipewire.log" &
    camera_pid=$!
    for _ in $(seq 300); do
        grep -q '^ready' "$work/pipewire-camera.log" 2>/dev/null && pw-metadata -n default 0 default.video.source 2>/dev/null \
            | grep -q quodline-test-camera && return
        sleep 0.1
    done
    fail "the PipeWire camera never came up:"; tail "$work/pipewire.log"
}

# Another PipeWire camera beside the first, NAME, logging to $work/NAME.log and let go on by
# $work/NAME-release; ready once its node is on the server.
start_other_pipewire_camera() { # NAME RECORDING [NAME=VALUE]...
    local name=$1 recording=$2
    shift 2
    env QUODLINE_FAKE_CAMERA="$recording/frame%04d.png" QUODLINE_FAKE_CAMERA_LOG="$work/$name.log" \
        QUODLINE_FAKE_CAMERA_RELEASE="$work/$name-release" QUODLINE_FAKE_PIPEWIRE_NAME="$name" "$@" \
        "$fake_pipewire_camera" 2>>"$work/pipewire.log" &
    pids+=($!)
    for _ in $(seq 300); do grep -q '^ready' "$work/$name.log" 2>/dev/null && return; sleep 0.1; done
    fail "the PipeWire camera $name never came up:"; tail "$work/pipewire.log"
}

# The program, with /dev/video0 the V4L2 stand-in of the given settings (none: no /dev/video0), and
# the frames it takes from its PipeWire stream and gives back recorded (streamRecord.cpp).
start_program() { # [NAME=VALUE]...
    env LD_PRELOAD="$fake_webcam $stream_record" QUODLINE_STREAM_RECORD="$work/stream-record" \
        QUODLINE_FAKE_CAMERA_LOG="$work/webcam.log" QUODLINE_FAKE_CAMERA_RELEASE="$work/webcam-release" \
        "$@" "$program" </dev/null >"$work/out" 2>"$work/err" &
    program_pid=$!
    started_at=$(date +%s%N)
}
# The no-camera exit, within LIMIT ms of the program's first attempt to reach PipeWire, by the
# program's own system calls as strace records them (start_traced_program): a slow start on a busy
# machine (loading its libraries, the sanitizer's runtime) is not the wait this bounds, and a wait
# without a deadline never ends.
expect_no_camera() { # LIMIT
    [[ $status == 1 ]] || fail "exit status $status without a camera, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    expect_file "$work/out" "$banner" "standard output"
    local connected said taken
    connected=$(awk '/ connect\(.*pipewire-0/ { print $2; exit }' "$work/syscalls")
    said=$(awk '/ write\(2, "ERROR: frame is null/ { print $2; exit }' "$work/syscalls")
    [[ -n $connected && -n $said ]] || { fail "no connection to PipeWire or no error line in the program's system calls"; return; }
    taken=$(awk -v from="$connected" -v to="$said" 'BEGIN { printf "%.0f", (to - from) * 1000 }')
    echo "the no-camera exit came ${taken} ms after the program first reached for PipeWire ($(((ended_at - started_at) / 1000000)) ms after the start)"
    ((taken <= $1)) || fail "the no-camera exit came ${taken} ms after the program first reached for PipeWire, not within $1 ms"
}
# The program as start_program starts it, its connections and writes recorded by strace in
# $work/syscalls with their times. (LeakSanitizer cannot stop a traced program to look for leaks:
# it is left out of these runs.) The stand-ins are preloaded into the program alone: strace is the
# machine's own, which may not be the program's architecture.
start_traced_program() { # [NAME=VALUE]...
    env QUODLINE_FAKE_CAMERA_LOG="$work/webcam.log" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@" \
        strace -f --seccomp-bpf -ttt -e trace=connect,write -o "$work/syscalls" -E LD_PRELOAD="$fake_webcam $stream_record" \
        "$program" </dev/null >"$work/out" 2>"$work/err" &
    program_pid=$!
    started_at=$(date +%s%N)
}
# The lost-frame exit within LIMIT ms of FAULT_AT (ns), after reading.
expect_lost_frame() { # FAULT_AT LIMIT
    [[ $status == 1 ]] || fail "exit status $status when the camera went, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    local taken=$(((ended_at - $1) / 1000000))
    echo "the lost-frame exit came ${taken} ms after the fault"
    ((taken <= $2)) || fail "the lost-frame exit came ${taken} ms after the fault, not within $2 ms"
}
# How long after FAULT_AT (ns) the program's error line came, in ms (up to 10 s), and that it came
# within LIMIT ms: sooner than the two seconds after which a camera that sends nothing counts as
# stalled, which would hide a fault that went unnoticed.
expect_error_line_within() { # FAULT_AT LIMIT
    local at=""
    for _ in $(seq 500); do [[ -s $work/err ]] && { at=$(date +%s%N); break; }; sleep 0.02; done
    [[ -n $at ]] || { fail "no error line within 10 s of the fault"; return; }
    local taken=$(((at - $1) / 1000000))
    echo "the error line came ${taken} ms after the fault"
    ((taken <= $2)) || fail "the error line came ${taken} ms after the fault, not within $2 ms: the fault went unnoticed"
}
pipewire_mode() { awk '$1 == "mode" { print $2, $3, $4 }' "$work/pipewire-camera.log" 2>/dev/null | tail -n 1; }

"$make_recording" "$work/codes" codes 3000 >/dev/null
"$make_recording" "$work/showcase" showcase 3000 >/dev/null

case $case_name in
raw-video0 | unconfigured-video0 | no-video0 | mjpeg-node | bgrx-node-on-1366x768 | 1080p-node-on-1920x1080)
    # /dev/video0 a laptop's raw sensor node, a Raspberry Pi's that lists YUYV but will not stream,
    # or none: the PipeWire camera is camera 0, in the mode that reads farthest at 25 fps or more
    # with its window on the screen (not the 640x480 it lists first), and both codes read. A webcam
    # that sends MJPEG only is taken in it as well, and a MIPI camera through libcamera's software
    # ISP, BGRx only at sizes on a step up to 1600x1200, at 1600x900, whose window fits a 1366x768
    # screen. A 1080p camera's 1536x864 window fits a 1920x1080 screen.
    start_servers
    wanted="YUY2 1280x720 30" node_format="" node_modes=""
    case $case_name in
    mjpeg-node) wanted="MJPG 1280x720 30" node_format=mjpeg ;;
    bgrx-node-on-1366x768) wanted="BGRx 1600x900 30" node_format=bgrx ;;
    1080p-node-on-1920x1080) wanted="YUY2 1920x1080 30" node_modes=1080p ;;
    esac
    start_pipewire_camera "$work/codes" QUODLINE_FAKE_CAMERA_HOLD=10,30 "QUODLINE_FAKE_PIPEWIRE_FORMAT=$node_format" \
        "QUODLINE_FAKE_PIPEWIRE_MODES=$node_modes"
    case $case_name in
    raw-video0) start_program QUODLINE_FAKE_CAMERA="$work/codes/frame%04d.png" QUODLINE_FAKE_CAMERA_MODES=raw ;;
    unconfigured-video0) start_program QUODLINE_FAKE_CAMERA="$work/codes/frame%04d.png" QUODLINE_FAKE_CAMERA_FAULT=streamon ;;
    # PipeWire's own log says nothing on the program's standard error, whatever PIPEWIRE_DEBUG says.
    no-video0) start_program PIPEWIRE_DEBUG=5 ;;
    mjpeg-node | bgrx-node-on-1366x768 | 1080p-node-on-1920x1080) start_program ;;
    esac
    release_after_read first "$work/pipewire-release"
    release_after_read second "$work/pipewire-release"
    escape_in_window
    finish
    expect_read_until_escape 'first\nsecond\n'
    mode=$(pipewire_mode)
    echo "negotiated: $mode"
    [[ $mode == "$wanted" ]] || fail "the PipeWire camera streamed \"$mode\", not \"$wanted\""
    if [[ $case_name == *-video0 && $case_name != no-video0 ]]; then
        grep -q '^opened' "$work/webcam.log" || fail "/dev/video0 was never tried"
    fi
    ;;
webcam-first | busy-webcam)
    # A webcam that streams stays camera 0, though PipeWire has a camera of its own showing another
    # code; one that another program holds gives way to the PipeWire camera.
    start_servers
    start_pipewire_camera "$work/showcase" QUODLINE_FAKE_CAMERA_HOLD=0
    if [[ $case_name == webcam-first ]]; then
        start_program QUODLINE_FAKE_CAMERA="$work/codes/frame%04d.png" QUODLINE_FAKE_CAMERA_HOLD=10,30
        release_after_read first "$work/webcam-release"
        release_after_read second "$work/webcam-release"
        escape_in_window
        finish
        expect_read_until_escape 'first\nsecond\n'
        [[ -z $(pipewire_mode) ]] || fail "the PipeWire camera streamed too"
    else
        start_program QUODLINE_FAKE_CAMERA="$work/codes/frame%04d.png" QUODLINE_FAKE_CAMERA_FAULT=busy-open
        wait_for_read Quodline
        escape_in_window
        finish
        expect_read_until_escape 'Quodline\n'
    fi
    ;;
three-buffer-node)
    # A node of three buffers, one more than the program may hold (the newest frame waiting and
    # the one being read): the frame it replaces as the newest goes back in the cycle that brought
    # the new one, so the node always has a buffer to send the next frame in, and both codes read.
    # Judged by the stream's record: whenever a frame comes out of the stream, the program holds
    # two of the node's frames at most; and once a cycle has taken every frame waiting in the
    # stream, of the frames it holds one at most is to go back unread, the newest (a program that
    # gave a replaced frame back a cycle later held two such besides the one being read, and the
    # node, left without a buffer, sent nothing while a read beeped).
    start_servers
    start_pipewire_camera "$work/codes" QUODLINE_FAKE_CAMERA_HOLD=10,30 QUODLINE_FAKE_PIPEWIRE_BUFFER_COUNT=3
    start_program
    release_after_read first "$work/pipewire-release"
    release_after_read second "$work/pipewire-release"
    escape_in_window
    finish
    expect_read_until_escape 'first\nsecond\n'
    mode=$(awk '$1 == "mode" { print $2, $3, $4, $5 }' "$work/pipewire-camera.log" | tail -n 1)
    [[ $mode == "YUY2 1280x720 30 3" ]] || fail "the PipeWire camera streamed \"$mode\", not YUY2 1280x720 at 30 fps in 3 buffers"
    # Frames taken; the most held as one was taken; the most held, at the end of a cycle's
    # dequeues, that went back unread. Each taking of a frame is paired with its giving back, in
    # turn: a node's frame may come out of the stream twice (PipeWire 1.4 under load).
    held=$(awk 'NR == FNR { if ($1 == "gave") giver[$2, ++gave[$2]] = $4; next }
        $1 == "took" {
            taken++; if (count > most) most = count; count++
            unread[$2] = giver[$2, ++took[$2]] == "data"; if (unread[$2]) waiting++
        }
        $1 == "gave" { count--; if (unread[$2]) waiting-- }
        $1 == "empty" && waiting > mostWaiting { mostWaiting = waiting }
        END { print taken + 0, most + 0, mostWaiting + 0 }' "$work/stream-record" "$work/stream-record")
    read -r taken most most_unread <<<"$held"
    echo "frames taken from the stream: $taken; the most held as one came: $most; the most held at a cycle's end" \
        "to go back unread: $most_unread; frames the node had no buffer for: $(grep -c '^dropped' "$work/pipewire-camera.log")"
    ((taken > 0)) || fail "the stream's record holds no frame"
    ((most <= 2)) || fail "the program held $most of the node's frames as another came, not 2 at most"
    ((most_unread <= 1)) || fail "the program held $most_unread frames to give back unread at the end of a cycle, not the newest alone"
    ;;
default-camera)
    # Two cameras, and the one the session manager names the default video source (as the
    # desktop's settings make it) has the lower priority.session: its codes are read, and the
    # other, showing a code of its own, never streams.
    start_servers
    start_pipewire_camera "$work/showcase" QUODLINE_FAKE_PIPEWIRE_PRIORITY=2000
    start_other_pipewire_camera quodline-default-camera "$work/codes" QUODLINE_FAKE_PIPEWIRE_PRIORITY=1000 \
        QUODLINE_FAKE_CAMERA_HOLD=10,30
    pw-metadata -n default 0 default.configured.video.source '{ "name": "quodline-default-camera" }' Spa:String:JSON \
        >/dev/null 2>>"$work/pipewire.log" || fail "pw-metadata could not set the default video source"
    for _ in $(seq 300); do
        pw-metadata -n default 0 default.video.source 2>/dev/null | grep -q quodline-default-camera && break
        sleep 0.1
    done
    pw-metadata -n default 0 default.video.source 2>/dev/null | grep -q quodline-default-camera \
        || fail "the session manager never named quodline-default-camera the default video source"
    start_program
    release_after_read first "$work/quodline-default-camera-release"
    release_after_read second "$work/quodline-default-camera-release"
    escape_in_window
    finish
    expect_read_until_escape 'first\nsecond\n'
    [[ -z $(pipewire_mode) ]] || fail "the camera of higher priority streamed too"
    ;;
node-killed | daemon-killed)
    # The camera's node goes (its program killed, as a camera unplugged), or the PipeWire daemon
    # dies: the lost-frame exit, well before the 30 s the frame wait would take without its
    # deadline.
    start_servers
    start_pipewire_camera "$work/showcase"
    start_program
    wait_for_read Quodline
    sleep 0.5
    fault_at=$(date +%s%N)
    if [[ $case_name == node-killed ]]; then kill -9 "$camera_pid"; else kill -9 "$pipewire_pid"; fi
    expect_error_line_within "$fault_at" 1500
    finish
    expect_lost_frame "$fault_at" 5000
    ;;
node-stalled)
    # A node that stays but stops sending: the lost-frame exit once no frame has come for about two
    # seconds, as on V4L2. Only the bounds a wrong wait breaks are checked: never sooner than the
    # wait, and at most 6 s after it.
    start_servers
    start_pipewire_camera "$work/showcase" QUODLINE_FAKE_CAMERA_FAULT=stall@45 QUODLINE_FAKE_CAMERA_HOLD=0
    start_program
    release_after_read Quodline "$work/pipewire-release"
    finish
    [[ $status == 1 ]] || fail "exit status $status after the camera stalled, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    last_frame_at=$(awk '$1 == "filled" { at = $5 } END { print at }' "$work/pipewire-camera.log")
    taken=$(((ended_at - ${last_frame_at:-0}) / 1000000))
    echo "ended ${taken} ms after the last frame"
    ((taken >= 1900 && taken <= 8000)) || fail "the stalled run ended ${taken} ms after the last frame, for a frame wait of 2000 ms"
    ;;
unusable-frames)
    # A node that goes on sending, but only frames no program can use (flagged corrupted, every
    # other one empty too): they are passed over for about a second, then the lost-frame exit, the
    # window not left frozen on a wait that never ends. Only the bounds a wrong rule breaks are
    # checked: never sooner than the second (a bad frame is no stop), at most 6 s after it.
    start_servers
    start_pipewire_camera "$work/showcase" QUODLINE_FAKE_CAMERA_HOLD=0 QUODLINE_FAKE_CAMERA_FAULT=unusable@1
    start_program
    release_after_read Quodline "$work/pipewire-release"
    finish
    [[ $status == 1 ]] || fail "exit status $status on a camera of unusable frames, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    grep -q '^unusable' "$work/pipewire-camera.log" || fail "the camera never sent an unusable frame"
    last_usable_at=$(awk '$1 == "filled" { at = $5 } END { print at }' "$work/pipewire-camera.log")
    taken=$(((ended_at - ${last_usable_at:-0}) / 1000000))
    echo "ended ${taken} ms after the last usable frame"
    ((taken >= 900 && taken <= 6000)) || fail "the run ended ${taken} ms after the last usable frame, for a limit of 1000 ms"
    ;;
code-for-a-moment)
    # Each read shows the newest frame the node has sent. After the program's first read (of a
    # code held in view until then, past empty frames that start the camera), three moments, each
    # of three frames a frame period apart (a code of its own in each: frame 0011 to 0019) with a
    # pause of a second after each, then no code. Each read is judged by the node's own record
    # (its log of the frames it sent) and the program's (the moment each frame came out of its
    # stream, and the frames its reading thread gave back, those it read: streamRecord.cpp), on
    # one clock: a read of a frame older than one the node had sent by the time the program took
    # the frame out of its stream fails; a frame not yet sent then is never demanded, however slow
    # the machine. A frame counts as sent 50 ms after the node sent it, the time it may take
    # through the graph on a busy machine; one that never reached the program's stream (the graph
    # passes frames over when the program's data thread is not run in time, as on two loaded cores)
    # is reported, not judged. The last frame of each moment, after which the node
    # pauses for a second, must be read once the program reads a later frame taken 50 ms or more
    # after it was sent (a read that took the oldest frame waiting would read the second frame of
    # each moment, and the third never). The reads come in the camera's order, and no line comes
    # after the code left.
    # The empty frames first keep the slow first read (its beep) off the camera's start.
    "$make_recording" "$work/moments" numbered 11 9 60 >/dev/null
    rm "$work/moments/frame0010.png" && cp "$work/showcase/frame0000.png" "$work/moments/frame0010.png"
    start_servers
    start_pipewire_camera "$work/moments" QUODLINE_FAKE_CAMERA_HOLD=10 QUODLINE_FAKE_CAMERA_PAUSE=10,13,16,19
    start_program
    release_after_read Quodline "$work/pipewire-release"
    # A second past the last code.
    for _ in $(seq 300); do
        awk '$1 == "filled" && $3 >= 50 { found = 1 } END { exit !found }' "$work/pipewire-camera.log" && break
        sleep 0.1
    done
    escape_in_window
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    reads
    grep -v -x -e Quodline -e 'frame 001[1-9]' "$work/distinct" | sed 's/^/    /' >"$work/unexpected"
    [[ -s $work/unexpected ]] && fail "lines that no frame showed:" && cat "$work/unexpected"
    echo "read: $(grep '^frame' "$work/distinct" | tr '\n' ' ')"
    last=0
    while read -r _ number; do
        ((10#$number > last)) || fail "frame $number was read after frame $last"
        last=$((10#$number))
    done < <(grep '^frame' "$work/distinct")
    # The frames read (by their recording frame), then the node's log and the program's record.
    grep '^frame' "$work/distinct" | awk '{ print "printed", $2 + 0 }' >"$work/judged"
    awk '$1 == "filled" { print "sent", $2, $3, $4 }' "$work/pipewire-camera.log" >>"$work/judged"
    awk '$1 == "took" || ($1 == "gave" && $4 == "main") { print $1, $2, $3 }' "$work/stream-record" >>"$work/judged"
    awk -v margin=50000000 '
        $1 == "printed" { printed[$2] = 1; next }
        $1 == "sent" { frameOf[$2] = $3; sentAt[$3] = $4; if ($3 > newest) newest = $3; next }
        # When each frame came out of the stream (the program took it), and which frames the reading
        # thread gave back (those it read).
        $1 == "took" && ($2 in frameOf) && !(frameOf[$2] in takenAt) { takenAt[frameOf[$2]] = $3; next }
        $1 == "gave" && ($2 in frameOf) && !(frameOf[$2] in read) { read[frameOf[$2]] = 1; reads[++n] = frameOf[$2] }
        END {
            for (frame in printed) if (!(frame in read)) printf "frame %04d was printed, but the program never read it from its stream\n", frame
            for (i = 1; i <= n; ++i) {
                f = reads[i]
                for (later = f + 1; later <= newest; ++later)
                    if ((later in sentAt) && (later in takenAt) && sentAt[later] <= takenAt[f] - margin) {
                        printf "frame %04d was read, though the node had sent frame %04d %d ms before the program took it\n", f, later, (takenAt[f] - sentAt[later]) / 1000000
                        break
                    }
            }
            for (m = 13; m <= 19; m += 3) {
                if (!(m in printed) && (m in sentAt) && !(m in takenAt)) {
                    printf "not judged: frame %04d, the newest of its moment, never reached the program (passed over in the graph)\n", m >"/dev/stderr"
                    continue
                }
                if (!(m in printed) && (m in sentAt))
                    for (i = 1; i <= n; ++i)
                        if (reads[i] > m && takenAt[reads[i]] >= sentAt[m] + margin) {
                            printf "frame %04d, the newest of its moment, was never read, though the program read frame %04d, taken %d ms after it was sent\n", m, reads[i], (takenAt[reads[i]] - sentAt[m]) / 1000000
                            break
                        }
            }
        }' "$work/judged" >"$work/misjudged"
    while IFS= read -r line; do fail "$line"; done <"$work/misjudged"
    expect_whole_beeps "$(wc -l <"$work/reads")"
    ;;
no-server | stopped-server | bayer-node)
    # No camera at all: no /dev/video0, and PipeWire without a server, with a server that does not
    # answer (stopped), or with a node whose frames no program can take as a picture (raw Bayer).
    case $case_name in
    stopped-server)
        start_servers
        start_pipewire_camera "$work/showcase"
        kill -STOP "$pipewire_pid"
        ;;
    bayer-node)
        start_servers
        start_pipewire_camera "$work/showcase" QUODLINE_FAKE_PIPEWIRE_FORMAT=bayer
        ;;
    esac
    start_traced_program PIPEWIRE_DEBUG=5
    finish
    # A server that never answers has the start's whole deadline of 1.5 s; the others need no
    # wait. The bound leaves as much again for a busy machine.
    expect_no_camera 3000
    ;;
repeated-capture-time)
    # The frame last read, handed over again with its capture time in another buffer once the
    # program has given its buffer back (as PipeWire 1.4 does under load): it is given back at
    # once unread, and its code is printed once. The times are there only because the program asks
    # for each buffer's header: the server gives buffers the header only where both ends ask for
    # it. After empty frames, the camera holds a code until it is read, then shows a code of its
    # own for one frame (frame 0011), and sends nothing more until that frame has come back, been
    # sent again, and come back once more.
    "$make_recording" "$work/repeat" numbered 11 1 300 >/dev/null
    rm "$work/repeat/frame0010.png" && cp "$work/showcase/frame0000.png" "$work/repeat/frame0010.png"
    start_servers
    start_pipewire_camera "$work/repeat" QUODLINE_FAKE_CAMERA_HOLD=10 QUODLINE_FAKE_CAMERA_FAULT=repeat@11
    start_program
    release_after_read Quodline "$work/pipewire-release"
    wait_for_read 'frame 0011'
    for _ in $(seq 300); do grep -q '^returned' "$work/pipewire-camera.log" && break; sleep 0.1; done
    grep -q '^repeated' "$work/pipewire-camera.log" || fail "the camera never sent frame 0011 again"
    grep -q '^returned' "$work/pipewire-camera.log" || fail "the buffer that sent frame 0011 again never came back to the camera"
    escape_in_window
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    reads
    count=$(grep -cx 'frame 0011' "$work/reads")
    [[ $count == 1 ]] || fail "frame 0011 was printed $count times, not once"
    expect_whole_beeps "$(wc -l <"$work/reads")"
    ;;
untimed-node)
    # A node that stamps no capture time on its frames: each is read by its arrival, and both
    # codes read.
    start_servers
    start_pipewire_camera "$work/codes" QUODLINE_FAKE_CAMERA_HOLD=10,30 QUODLINE_FAKE_PIPEWIRE_TIMES=none
    start_program
    release_after_read first "$work/pipewire-release"
    release_after_read second "$work/pipewire-release"
    escape_in_window
    finish
    expect_read_until_escape 'first\nsecond\n'
    ;;
unusable-for-a-while)
    # Unusable frames for 1.7 s, then usable ones showing codes (frame 0001 on): the camera counts
    # as stopped once they have been unusable for a second, and ends the run with the lost-frame
    # error before the usable ones come, rather than waiting out the two seconds of the stall rule.
    "$make_recording" "$work/recovering" numbered 1 300 10 >/dev/null
    rm "$work/recovering/frame0000.png" && cp "$work/showcase/frame0000.png" "$work/recovering/frame0000.png"
    start_servers
    start_pipewire_camera "$work/recovering" QUODLINE_FAKE_CAMERA_HOLD=0 QUODLINE_FAKE_CAMERA_FAULT=unusable@1 \
        QUODLINE_FAKE_CAMERA_UNUSABLE_FOR=1700
    start_program
    release_after_read Quodline "$work/pipewire-release"
    for _ in $(seq 300); do
        kill -0 "$program_pid" 2>/dev/null && ! grep -q '^frame' "$work/out" || break
        sleep 0.1
    done
    grep '^frame' "$work/out" | head -3 | sed 's/^/    read: /'
    grep -q '^frame' "$work/out" && fail "frames were read after a second of unusable ones" && kill "$program_pid"
    finish
    [[ $status == 1 ]] || fail "exit status $status on a second of unusable frames, not 1"
    expect_file "$work/err" 'ERROR: frame is null...\n' "standard error"
    ;;
default-not-a-camera)
    # The session manager's default video source, a Video/Source without the Camera role and of
    # the higher priority, is camera 0 though the other is a camera: the default is what the
    # session manager names in default.video.source (default.configured.video.source, the user's
    # choice, is unset).
    start_servers
    start_other_pipewire_camera quodline-camera-role "$work/showcase" QUODLINE_FAKE_PIPEWIRE_PRIORITY=1000
    start_other_pipewire_camera quodline-no-role "$work/codes" QUODLINE_FAKE_PIPEWIRE_PRIORITY=2000 \
        QUODLINE_FAKE_PIPEWIRE_ROLE=none QUODLINE_FAKE_CAMERA_HOLD=10,30
    for _ in $(seq 300); do
        pw-metadata -n default 0 default.video.source 2>/dev/null | grep -q quodline-no-role && break
        sleep 0.1
    done
    pw-metadata -n default 0 default.video.source 2>/dev/null | grep -q quodline-no-role \
        || fail "the session manager never named quodline-no-role the default video source"
    pw-metadata -n default 0 default.configured.video.source 2>/dev/null | grep -q "value:" \
        && fail "default.configured.video.source is set"
    start_program
    release_after_read first "$work/quodline-no-role-release"
    release_after_read second "$work/quodline-no-role-release"
    escape_in_window
    finish
    expect_read_until_escape 'first\nsecond\n'
    ;;
*)
    echo "unknown case $case_name"; exit 2 ;;
esac

[[ $failures -eq 0 ]] && echo "PASSED (pipewire camera $case_name)"
exit $((failures > 0))
