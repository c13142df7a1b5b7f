#!/usr/bin/env bash
# The tone table's PulseAudio rows. PulseAudio cannot be installed beside PipeWire, so this makes a
# fresh minimal Debian root (mmdebstrap, from this machine's package sources) with PulseAudio 16 and
# ALSA's pulse plugin, installs the program's Debian package into it, and there runs the unchanged
# program with a code in view (Qt offscreen, the webcam stand-in) against the server's stock null
# sink ("Dummy Output"), recording the sink with parecord.
#
#   pulseaudio.sh PACKAGE.deb FAKE_WEBCAM MAKE_RECORDING INSPECT
set -euo pipefail
deb=$(realpath "$1") webcam=$(realpath "$2") make_recording=$(realpath "$3") inspect=$(realpath "$4")
. "$(dirname "$(realpath "$0")")/../tests/apt_sources.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What runs inside the root: one PulseAudio server, one program run, one recording.
cat >"$work/measure.sh" <<'INSIDE'
set -u
export HOME=/root XDG_RUNTIME_DIR=/run/bench QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_RUNTIME_DIR" /root/.config/alsa && chmod 700 "$XDG_RUNTIME_DIR"
echo 'pcm.!default { type pulse }' >/root/.config/alsa/asoundrc
pulseaudio --daemonize=no --exit-idle-time=-1 --log-target=file:/tmp/pulse.log 2>/dev/null &
server=$!
for _ in $(seq 100); do pactl info 2>/dev/null | grep -q '^Default Sink: auto_null$' && break; sleep 0.1; done
median() { sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
/opt/bench/quodline_make_recording /tmp/recording showcase 120 >/dev/null
version=$(pulseaudio --version | awk '{ print $2 }')
# One run with nothing else on the sink, and one with the sink's monitor recorded (a recording
# stream asks for a latency of its own, which the sink then honours for every stream).
for recorded in no yes; do
    recorder=""
    if [[ $recorded == yes ]]; then
        parecord --device=auto_null.monitor --format=s16le --rate=48000 --channels=1 --latency-msec=5 \
            --file-format=wav /tmp/sink.wav &
        recorder=$!
        sleep 0.5
    fi
    rm -f /tmp/out
    mkfifo /tmp/out
    LD_PRELOAD=/opt/bench/libquodline_fake_webcam.so QUODLINE_FAKE_CAMERA=/tmp/recording/frame%04d.png \
        quodline </dev/null >/tmp/out 2>/tmp/err &
    program=$!
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done </tmp/out >/tmp/reads
    wait "$program"
    hold=$(awk '$2 == "Quodline" { if (last != "") printf "%.0f\n", ($1 - last) * 1000; last = $1 }' /tmp/reads | median)
    length="not recorded"
    if [[ -n $recorder ]]; then
        sleep 0.3
        kill -INT "$recorder"; wait "$recorder"
        length="$(/opt/bench/quodline_inspect tone /tmp/sink.wav | sed '1d;$d' | awk '{ print $3 }' | median) ms"
    fi
    echo "| PulseAudio $version, stock null sink (\"Dummy Output\"), pulse plugin, sink monitor recorded: $recorded | $hold ms | $length |"
    [[ -s /tmp/err && $(cat /tmp/err) != "ERROR: frame is null..." ]] && { echo "standard error:"; cat /tmp/err; }
done
kill "$server"; wait "$server"
exit 0
INSIDE

# The test tools need OpenCV's image codecs, which the package does not bring: the package that
# holds them is named from this machine's database, so that the name fits its release.
imgcodecs=$(ldd "$webcam" | awk '$1 ~ /^libopencv_imgcodecs/ { print $3 }')
imgcodecs_package=$(dpkg -S "$(realpath "$imgcodecs")" 2>/dev/null || dpkg -S "$imgcodecs")
imgcodecs_package=${imgcodecs_package%%:*}

mmdebstrap --variant=minbase --quiet --format=null --include="pulseaudio,pulseaudio-utils,libasound2-plugins,$imgcodecs_package" \
    --customize-hook="copy-in '$deb' /tmp" \
    --customize-hook="chroot \"\$1\" sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./tmp/$(basename "$deb") >/dev/null'" \
    --customize-hook="mkdir -p \"\$1/opt/bench\"" \
    --customize-hook="copy-in '$webcam' '$make_recording' '$inspect' '$work/measure.sh' /opt/bench" \
    --customize-hook="chroot \"\$1\" bash /opt/bench/measure.sh" \
    "$codename" /dev/null "${sources[@]}" </dev/null
