#!/usr/bin/env bash
# Camera 0 on the nodes PipeWire itself makes for cameras, and on the tests' own camera handing its
# frames over as DmaBuf: the built program on a real headless PipeWire (pipewire and wireplumber
# under a private D-Bus session and XDG_RUNTIME_DIR), as pipewireCamera.sh runs it, with no
# /dev/video0 of its own. The program runs in Xvfb and ALSA writes its beeps into a WAV file.
#
#   spaCamera.sh CASE PROGRAM FAKE_WEBCAM FAKE_PIPEWIRE_CAMERA MAKE_RECORDING INSPECT
#   CASE: v4l2-source | v4l2-source-of-video0 | test-source | own-dmabuf | own-dmabuf-renewed | pipewiresink-120fps
#         | gstreamer-FORMAT-WIDTHxHEIGHT (gstreamer-i420-1366x768)
#
#   v4l2-source  PipeWire's V4L2 source (SPA api.v4l2.source), made as WirePlumber makes one for a
#                USB webcam, over the V4L2 stand-in (fakeWebcam.cpp) preloaded into the PipeWire
#                daemon with a 720p webcam's modes: it hands its frames over as DmaBuf
#                (VIDIOC_EXPBUF)
#   v4l2-source-of-video0  the same source, over the very webcam that is the program's /dev/video0,
#                which the program's own capture cannot stream (STREAMON fails): the webcam
#                gives its streaming to one descriptor at a time, so PipeWire's source can have
#                it only once the program has let go of its own
#   test-source  PipeWire's test source (SPA videotestsrc) as a camera, which lists its formats on
#                its port only
#   own-dmabuf   the tests' camera node (fakePipeWireCamera.cpp) with buffers of its own, as DmaBuf
#   own-dmabuf-renewed  the same, renewing its buffers between the codes
#   gstreamer-FORMAT-WIDTHxHEIGHT
#                GStreamer's pipewiresink publishing a still scene with a code as a camera, in the
#                raw FORMAT that GStreamer names, in lower case (yuy2, i420, nv12, rgb, gray8...),
#                or in mjpg: it hands each frame over in one buffer as GStreamer lays it out, its
#                rows padded to 4 bytes (4100 bytes for 1366 RGB pixels) and, for I420, each
#                plane's (a chroma row of 684 bytes) one plane after the other; PipeWire 0.3's sink
#                names no stride (chunk.stride 0), 1.4's names the first plane's
#   pipewiresink-120fps  PipeWire's GStreamer sink publishing a camera of 120 frames a second,
#                which runs the graph only when it has a free buffer to send a frame in
#
# The time bounds are those a wait without a deadline breaks, and that a busy two-core machine
# keeps.
set -u
if [[ -z ${QUODLINE_IN_DBUS_SESSION:-} ]]; then
    QUODLINE_IN_DBUS_SESSION=1 exec dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi
case_name=$1 program=$2 fake_webcam=$3 fake_pipewire_camera=$4 make_recording=$5 inspect=$6

work=$(mktemp -d)
pids=()
program_pid=""
camera_pid=""
trap cleanup EXIT

failures=0
fail() { echo "FAILED (spa camera $case_name): $*"; failures=$((failures + 1)); }
source "$(dirname "${BASH_SOURCE[0]}")/cameraRun.sh"
# What the hostile recording's code holds (makeRecording.cpp): controls, UTF-8 and a CRLF line
# break, read into a file byte for byte.
hostile='\033]0;owned\007\033]52;c;ZWNobyBvd25lZA==\007\033[2J\177\302\23331m caf\303\251\r\nline two'
banner='Quodline for Webcams\n\nPublished by the Quodline developers\nNo web site yet; README.md in the source tree tells more\n\nPress ESC in the webcam window to terminate this application.\n\n'

export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_CACHE_HOME=$work/cache
export HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/alsa" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset ALSA_CONFIG_PATH PIPEWIRE_REMOTE PULSE_SERVER
printf 'pcm.!default {\n type file\n slave { pcm { type null } }\n file "%s"\n format wav\n}\n' "$work/tone.wav" \
    >"$XDG_CONFIG_HOME/alsa/asoundrc"

# Kept from resetting whenever its last client goes, as a desktop's X server, never without
# clients, does not: the program connects to it a few times in turn at its start (without it, now
# and then on a busy machine the program waited for good on a reply from a server that had reset).
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

# The daemon, with NAME=VALUE settings of its own (the V4L2 stand-in preloaded into it), and the
# session manager.
start_servers() { # [NAME=VALUE]...
    env "$@" pipewire >>"$work/pipewire.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break; sleep 0.1; done
    wireplumber >>"$work/pipewire.log" 2>&1 &
    pids+=($!)
}

# Ready once the session manager has seen the camera NAME: it names it the default video source.
wait_for_default_source() { # NAME
    for _ in $(seq 300); do
        pw-metadata -n default 0 default.video.source 2>/dev/null | grep -q "\"$1\"" && return
        sleep 0.1
    done
    fail "the camera $1 never came up:"; tail "$work/pipewire.log"
}

# A node of a SPA plugin in the daemon, as WirePlumber makes a camera's: from spa-node-factory,
# left on the server when pw-cli ends (object.linger).
create_spa_camera() { # NAME PROPERTY...
    local name=$1
    shift
    pw-cli create-node spa-node-factory "{ node.name=$name node.description=$name media.class=Video/Source media.role=Camera object.linger=true $* }" \
        >>"$work/pipewire.log" 2>&1 || fail "pw-cli could not make the node $name"
    wait_for_default_source "$name"
}

# The tests' PipeWire camera, playing RECORDING.
start_pipewire_camera() { # RECORDING [NAME=VALUE]...
    local recording=$1
    shift
    env QUODLINE_FAKE_CAMERA="$recording/frame%04d.png" QUODLINE_FAKE_CAMERA_LOG="$work/pipewire-camera.log" \
        QUODLINE_FAKE_CAMERA_RELEASE="$work/pipewire-release" "$@" "$fake_pipewire_camera" 2>>"$work/pipewire.log" &
    camera_pid=$!
    for _ in $(seq 300); do grep -q '^ready' "$work/pipewire-camera.log" 2>/dev/null && break; sleep 0.1; done
    wait_for_default_source quodline-test-camera
}

# GStreamer's pipewiresink publishing the still FRAME as the camera NAME, as a camera's node: a
# Video/Source with the Camera role that drives its own graph (mode=provide), in CAPS (a raw
# format, or raw then JPEG-encoded for image/jpeg), the scene scaled into the frame with its aspect
# kept. On PipeWire 0.3.65 (Debian 12) pipewiresink crashes (SIGSEGV in do_send_buffer) as soon as
# a client links when its upstream allocates from the sink's own pool, a fault that later releases
# mended: identity drop-allocation=true in front of it has the upstream allocate its own buffers,
# which the sink copies into the pool's, laid out as GStreamer lays out a frame.
start_gstreamer_camera() { # NAME FRAME FORMAT WIDTH HEIGHT
    local name=$1 frame=$2 format=$3 width=$4 height=$5 raw encode=()
    raw="video/x-raw,width=$width,height=$height,framerate=30/1,pixel-aspect-ratio=1/1"
    if [[ $format == MJPG ]]; then
        encode=(! jpegenc ! image/jpeg,framerate=30/1)
    else
        raw+=",format=$format"
    fi
    gst-launch-1.0 -q filesrc location="$frame" ! pngdec ! imagefreeze ! videoconvert ! videoscale add-borders=true \
        ! "$raw" "${encode[@]}" ! identity drop-allocation=true \
        ! pipewiresink mode=provide client-name="$name" \
        stream-properties="props,media.class=Video/Source,media.role=Camera" >>"$work/gstreamer.log" 2>&1 &
    pids+=($!)
    wait_for_default_source "$name"
}

# The program, without a /dev/video0 (the V4L2 stand-in preloaded without a recording), so that
# camera 0 is PipeWire's whatever the machine has; or with the stand-in's NAME=VALUE settings.
start_program() { # [NAME=VALUE]...
    env LD_PRELOAD="$fake_webcam" "$@" "$program" </dev/null >"$work/out" 2>"$work/err" &
    program_pid=$!
}
# Waits (up to 30 s) until the window Quodline is WIDTHxHEIGHT, as it is once it shows a frame.
wait_for_window_size() { # WIDTHxHEIGHT
    local window shown=""
    window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quodline$' 2>/dev/null | head -n 1)
    [[ -n $window ]] || return
    for _ in $(seq 300); do
        shown=$(xdotool getwindowgeometry --shell "$window" 2>/dev/null | awk -F= '$1 == "WIDTH" { w = $2 } $1 == "HEIGHT" { h = $2 } END { print w "x" h }')
        [[ $shown == "$1" ]] && return
        sleep 0.1
    done
    fail "the window is ${shown:-of no size}, not $1"
}
# The size of the format the node NAME's output port streams in, once it streams.
streaming_size() { # NAME
    local node port size
    for _ in $(seq 300); do
        node=$(pw-cli ls Node | awk -v name="node.name = \"$1\"" '$1 == "id" { id = $2 } index($0, name) { print id + 0 }')
        port=$(pw-cli ls Port | awk -v node="node.id = \"$node\"" '$1 == "id" { id = $2 } index($0, node) { print id + 0 }')
        size=$(pw-cli enum-params "${port:-none}" Format 2>/dev/null | awk '$1 == "Rectangle" { print $2; exit }')
        [[ -n $size ]] && { echo "$size"; return; }
        sleep 0.1
    done
}

# The format and size the node NAME's output port streams in ("RGB 1366x768", "MJPG 1280x720"),
# once it streams.
streaming_format() { # NAME
    local node port format
    for _ in $(seq 300); do
        node=$(pw-cli ls Node | awk -v name="node.name = \"$1\"" '$1 == "id" { id = $2 } index($0, name) { print id + 0 }')
        port=$(pw-cli ls Port | awk -v node="node.id = \"$node\"" '$1 == "id" { id = $2 } index($0, node) { print id + 0 }')
        format=$(pw-cli enum-params "${port:-none}" Format 2>/dev/null | awk '
            match($0, /Spa:Enum:VideoFormat:[A-Za-z0-9_]+/) { name = substr($0, RSTART + 21, RLENGTH - 21) }
            /Spa:Enum:MediaSubtype:mjpg/ { name = "MJPG" }
            $1 == "Rectangle" { size = $2 }
            END { if (name != "" && size != "") print name, size }')
        [[ -n $format ]] && { echo "$format"; return; }
        sleep 0.1
    done
}

"$make_recording" "$work/codes" codes 3000 >/dev/null

case $case_name in
v4l2-source)
    # A 720p webcam through PipeWire's V4L2 source: the mode that reads farthest at 25 fps or more,
    # MJPEG 1280x720 at 30 (its YUYV 1280x720 streams at 10 only), and both codes read.
    start_servers LD_PRELOAD="$fake_webcam" QUODLINE_FAKE_CAMERA="$work/codes/frame%04d.png" QUODLINE_FAKE_CAMERA_MODES=720p \
        QUODLINE_FAKE_CAMERA_HOLD=10,30 QUODLINE_FAKE_CAMERA_RELEASE="$work/webcam-release" \
        QUODLINE_FAKE_CAMERA_LOG="$work/webcam.log"
    create_spa_camera quodline-test-v4l2 factory.name=api.v4l2.source api.v4l2.path=/dev/video0
    start_program
    release_after_read first "$work/webcam-release"
    release_after_read second "$work/webcam-release"
    escape_in_window
    finish
    expect_read_until_escape 'first\nsecond\n'
    mode=$(awk '$1 == "mode" { print $2, $3, $4 }' "$work/webcam.log" 2>/dev/null | tail -n 1)
    echo "the webcam streamed: $mode"
    [[ $mode == "MJPG 1280x720 30" ]] || fail "the webcam streamed \"$mode\", not MJPEG 1280x720 at 30 fps"
    ;;
v4l2-source-of-video0)
    # The program's capture takes the webcam (sets its format), fails to stream and must close it
    # before it asks PipeWire: the node's own format is refused while the program still holds it,
    # and no frame comes.
    device=(QUODLINE_FAKE_CAMERA="$work/codes/frame%04d.png" QUODLINE_FAKE_CAMERA_MODES=720p
        QUODLINE_FAKE_CAMERA_DEVICE="$work/video0.lock")
    start_servers LD_PRELOAD="$fake_webcam" "${device[@]}" QUODLINE_FAKE_CAMERA_HOLD=10,30 \
        QUODLINE_FAKE_CAMERA_RELEASE="$work/webcam-release" QUODLINE_FAKE_CAMERA_LOG="$work/webcam.log"
    create_spa_camera quodline-test-v4l2 factory.name=api.v4l2.source api.v4l2.path=/dev/video0
    start_program "${device[@]}" QUODLINE_FAKE_CAMERA_FAULT=streamon QUODLINE_FAKE_CAMERA_LOG="$work/program-webcam.log"
    release_after_read first "$work/webcam-release"
    release_after_read second "$work/webcam-release"
    escape_in_window
    finish
    expect_read_until_escape 'first\nsecond\n'
    grep -q '^owner' "$work/program-webcam.log" 2>/dev/null || fail "the program's own capture never took the webcam"
    if grep -q '^owned-elsewhere' "$work/webcam.log" 2>/dev/null; then
        fail "PipeWire's source found the webcam held by the program"
    fi
    ;;
test-source)
    # Its port offers RGB and UYVY at any size: the run streams in the mode the rule picks from that
    # (larger than 640x480), not in the node's default 320x240, and ends with ESC.
    start_servers
    create_spa_camera quodline-test-source factory.name=videotestsrc library.name=videotestsrc/libspa-videotestsrc
    start_program
    size=$(streaming_size quodline-test-source)
    echo "the test source streamed: ${size:-nothing}"
    # ESC once the window shows a frame (at four fifths of the frame's size), as a person would
    # press it, rather than as the window first maps.
    width=${size%x*} height=${size#*x}
    wait_for_window_size "$((width * 4 / 5))x$((height * 4 / 5))"
    escape_in_window
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    width=${size%x*}
    [[ -n $size ]] && ((width >= 1280)) || fail "the test source streamed ${size:-nothing}, not the rule's mode from its port"
    ;;
pipewiresink-120fps)
    # GStreamer's pipewiresink as a camera (a still code, 1280x720 YUY2 at 120 frames a second; on
    # PipeWire 0.3.65 with identity drop-allocation=true in front of it, without which the sink
    # itself crashes when a client links): it runs the graph only when it has a free buffer, and
    # its eight buffers last 67 ms, less than a read's beep. The reads go on until ESC. (A program
    # that left the frames waiting in its stream until it read held all eight after its first beep;
    # given back between cycles, none reached the sink, which ran no cycle without one: the
    # lost-frame exit 2 s after the first read, on every run.)
    start_servers
    "$make_recording" "$work/still" showcase 1 >/dev/null
    gst-launch-1.0 -q multifilesrc location="$work/still/frame0000.png" loop=true caps=image/png,framerate=120/1 ! pngdec \
        ! videoscale ! videoconvert ! video/x-raw,format=YUY2,width=1280,height=720 ! identity drop-allocation=true \
        ! pipewiresink mode=provide \
        stream-properties="props,media.class=Video/Source,media.role=Camera,node.name=quodline-test-pipewiresink" \
        >>"$work/pipewire.log" 2>&1 &
    pids+=($!)
    wait_for_default_source quodline-test-pipewiresink
    start_program
    wait_for_read Quodline
    # Four seconds past the first read, twice the frame wait, or the program's end.
    for _ in $(seq 40); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$program_pid" 2>/dev/null && escape_in_window
    finish
    expect_read_until_escape 'Quodline\n'
    echo "$(wc -l <"$work/reads") reads"
    ;;
own-dmabuf)
    # The tests' camera handing over buffers of its own as DmaBuf, which libpipewire may leave
    # unmapped: both codes read, in the rule's mode.
    start_servers
    start_pipewire_camera "$work/codes" QUODLINE_FAKE_CAMERA_HOLD=10,30 QUODLINE_FAKE_PIPEWIRE_BUFFERS=dmabuf
    start_program
    release_after_read first "$work/pipewire-release"
    release_after_read second "$work/pipewire-release"
    escape_in_window
    finish
    expect_read_until_escape 'first\nsecond\n'
    mode=$(awk '$1 == "mode" { print $2, $3, $4 }' "$work/pipewire-camera.log" | tail -n 1)
    echo "negotiated: $mode"
    [[ $mode == "YUY2 1280x720 30" ]] || fail "the PipeWire camera streamed \"$mode\", not YUY2 1280x720 at 30 fps"
    grep -q '^buffers DmaBuf' "$work/pipewire-camera.log" || fail "the PipeWire camera's own buffers were not used"
    ;;
own-dmabuf-renewed)
    # The same camera renews its buffers between the two codes, from eight to three, as a node
    # does when it renegotiates: the program maps the planes of the buffers it holds, and unmaps
    # each buffer's as the buffer goes, rather than keeping the ones that went; both codes read.
    # A frame whose buffer went is never read: the program's freed memory is overwritten as it is
    # freed (glibc's malloc perturbation, its per-thread cache off, which it skips), so that
    # reading one ends the program in this build as well as under the sanitizer.
    start_servers
    start_pipewire_camera "$work/codes" QUODLINE_FAKE_CAMERA_HOLD=10,30 QUODLINE_FAKE_PIPEWIRE_BUFFERS=dmabuf \
        QUODLINE_FAKE_PIPEWIRE_RENEW=11
    start_program GLIBC_TUNABLES=glibc.malloc.perturb=165:glibc.malloc.tcache_count=0
    mapped() {
        local count
        count=$(grep -c 'quodline-test-camera-frame' "/proc/$program_pid/maps" 2>/dev/null)
        echo "${count:-0}"
    }
    wait_for_read first
    before=$(mapped)
    printf '\n' >>"$work/pipewire-release"
    for _ in $(seq 300); do grep -q '^renewed' "$work/pipewire-camera.log" && break; sleep 0.1; done
    grep -q '^renewed' "$work/pipewire-camera.log" || fail "the camera never renewed its buffers"
    for _ in $(seq 100); do (($(mapped) <= 3)) && break; sleep 0.1; done
    after=$(mapped)
    echo "the camera's frames mapped by the program: $before of 8 buffers, then $after of 3"
    ((before >= 1 && before <= 8)) || fail "the program mapped $before frames of the camera's 8 buffers"
    ((after <= 3)) || fail "the program still mapped $after frames once the camera had renewed its buffers to 3"
    release_after_read second "$work/pipewire-release"
    escape_in_window
    finish
    expect_read_until_escape 'first\nsecond\n'
    ;;
gstreamer-*-*x*)
    # A still scene with the hostile code: the stream is in the node's one format, the code reads
    # with its exact bytes on every read until ESC, each read with its beep, and nothing is said.
    format_and_size=${case_name#gstreamer-}
    format=${format_and_size%-*} size=${format_and_size##*-}
    format=${format^^}
    [[ $format == *X ]] && format=${format%X}x # BGRx, RGBx
    # PipeWire 1.4's pipewiresink (Debian 13) copies a frame that is not from its own pool (every
    # JPEG frame: an encoder allocates its own) as raw video, which a JPEG frame is not: the node
    # hands over its pool's whole buffer (chunk.size 2764810 at 1280x720) of zero bytes, which no
    # client can read. 0.3.65 copies the bytes.
    sink_version=$(gst-inspect-1.0 pipewiresink 2>/dev/null | awk '$1 == "Version" { print $2 }')
    if [[ $format == MJPG && ${sink_version%%.*} -ge 1 ]]; then
        echo "SKIPPED (spa camera $case_name): pipewiresink $sink_version hands JPEG frames over as zero bytes"
        exit 77
    fi
    "$make_recording" "$work/scene" hostile 1 >/dev/null
    start_servers
    start_gstreamer_camera quodline-test-gstreamer "$work/scene/frame0000.png" "$format" "${size%x*}" "${size#*x}"
    start_program
    streamed=$(streaming_format quodline-test-gstreamer)
    echo "the GStreamer camera streamed: ${streamed:-nothing}"
    [[ $streamed == "$format $size" ]] || fail "the GStreamer camera streamed ${streamed:-nothing}, not $format $size"
    wait_for_read 'line two'
    escape_in_window
    finish
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    reads
    count=$(grep -cx 'line two' "$work/reads")
    echo "$count reads"
    for ((i = 0; i < count; i++)); do printf "${hostile}\n"; done | cmp -s - "$work/reads" \
        || { fail "the reads are not the code's bytes:"; od -c "$work/reads" | head -8; }
    expect_whole_beeps "$count"
    if [[ $failures -gt 0 ]]; then
        echo "GStreamer's log:"; tail -n 20 "$work/gstreamer.log"
    fi
    ;;
*)
    echo "unknown case $case_name"; exit 2 ;;
esac

[[ $failures -eq 0 ]] && echo "PASSED (spa camera $case_name)"
exit $((failures > 0))
