#!/usr/bin/env bash
# The tone table's PulseAudio rows. PulseAudio cannot be installed beside PipeWire, so this makes a
# fresh minimal Debian root (mmdebstrap, from this machine's package sources) with PulseAudio 16 and
# ALSA's pulse plugin, installs the program's Debian package into it, and there runs the unchanged
# program with a code in view (Qt offscreen, the webcam stand-in) against the server's stock null
# sink ("Dummy Output"), recording the sink's monitor with parecord as a desktop's other clients
# would: at 100 ms, at 2 s, and at 2 s beside a second client.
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
/opt/bench/quodline_make_recording /tmp/recording showcase 330 >/dev/null
version=$(pulseaudio --version | awk '{ print $2 }')
# The sink's monitor recorded at 5, 30 and 100 ms, at 2 s (nothing asks the sink for a short
# latency), and at 2 s beside a second client at 2 s, as a music player plays. The sink runs at the
# shortest latency any client asks for, so a recorder at a few milliseconds alone would hide what
# such a desktop hears.
for clients in "recorded at 5 ms" "recorded at 30 ms" "recorded at 100 ms" "recorded at 2 s" "recorded at 2 s, a second client at 2 s"; do
    other=""
    if [[ $clients == *second* ]]; then
        pacat --playback --latency-msec=2000 --format=s16le --rate=48000 --channels=2 --raw </dev/zero &
        other=$!
    fi
    latency=${clients#recorded at }
    latency=${latency%% ms}
    [[ $clients == *"2 s"* ]] && latency=2000
    rm -f /tmp/out
    mkfifo /tmp/out
    LD_PRELOAD=/opt/bench/libquodline_fake_webcam.so QUODLINE_FAKE_CAMERA=/tmp/recording/frame%04d.png \
        quodline </dev/null >/tmp/out 2>/tmp/err &
    program=$!
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done </tmp/out >/tmp/reads &
    reader=$!
    # Recorded from 3 s after the first read, for 4 s: the null sink hands its monitor only what it
    # has played, so a recording that begins before anything plays has no time line to count reads
    # against. (The player's stream starts with the program, and on this sink at 2 s of latency its
    # first samples wait up to 2 s for the sink; the beeps of reads in that time are given up.)
    for _ in $(seq 300); do grep -q ' Quodline$' /tmp/reads && break; sleep 0.1; done
    sleep 3
    parecord --device=auto_null.monitor --format=s16le --rate=48000 --channels=1 --latency-msec="$latency" \
        --file-format=wav /tmp/sink.wav &
    recorder=$!
    recorded_at=$EPOCHREALTIME
    sleep 4
    kill -INT "$recorder"; wait "$recorder"
    wait "$program"; wait "$reader"
    hold=$(awk 'NF == 2 && $2 == "Quodline" { if (last != "") printf "%.0f\n", ($1 - last) * 1000; last = $1 }' /tmp/reads | median)
    [[ -n $other ]] && { kill "$other"; wait "$other"; }
    # A recorder at a long latency loses the end of its recording when it is stopped: the reads are
    # counted over the span the file holds.
    /opt/bench/quodline_inspect tone /tmp/sink.wav >/tmp/beeps
    span=$(( ($(stat -c %s /tmp/sink.wav) - 44) / 96 ))
    reads=$(awk -v from="$recorded_at" -v span="$span" 'NF == 2 && $2 == "Quodline" {
        at = ($1 - from) * 1000; if (at >= 150 && at <= span - 150) ++n } END { print n + 0 }' /tmp/reads)
    awk -v span="$span" '$9 >= 150 && $9 <= span - 150 { print $3 }' /tmp/beeps | sort -n >/tmp/lengths
    tone=$(awk -v reads="$reads" '{ t += $1 } END { printf "%.0f", reads ? t / reads : 0 }' /tmp/lengths)
    echo "| PulseAudio $version, stock null sink (\"Dummy Output\"), pulse plugin | $clients | $hold ms | $tone ms | $(wc -l </tmp/lengths)/$reads | $(median </tmp/lengths) ms | $(head -n 1 /tmp/lengths) ms |"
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
