#!/usr/bin/env bash
# The fault cases of pulseaudio.sh, run inside its Debian root as an ordinary user, one PulseAudio
# server per case (its stock configuration, with the null sink "auto_null" as it has without a sound
# card), each in a private runtime folder and stopped by the case. The program and its tools are in
# /opt/quodline.
#
#   pulseaudioCases.sh CASE...
set -u
opt=/opt/quodline
export HOME=/home/scanner QT_QPA_PLATFORM=offscreen
cd "$HOME"
failures=0
fail() { echo "FAILED (pulseaudio $case_name): $*"; failures=$((failures + 1)); }
now() { echo "$EPOCHREALTIME"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
ticks_per_second=$(getconf CLK_TCK)

# One recording for every case: 40 s of a QR Code in view at 30 frames a second. Each run is ended
# by SIGTERM before it runs out.
"$opt/quodline_make_recording" "$HOME/recording" showcase 1200 >/dev/null

# The ALSA default device goes to the PulseAudio server, as libasound2-plugins sets it up.
mkdir -p "$HOME/.config/alsa" "$HOME/.config/pulse"
echo 'pcm.!default { type pulse }' >"$HOME/.config/alsa/asoundrc"
# The test's own clients (pactl, parecord) never start a server; the program's follows the case.
echo 'autospawn = no' >"$HOME/tools-client.conf"
export PULSE_CLIENTCONFIG=$HOME/tools-client.conf

server_pid="" program_pid="" reader_pid="" recorder_pid="" other_pid=""
cleanup() {
    local pid
    for pid in $program_pid $recorder_pid $other_pid $server_pid $reader_pid $(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null); do
        kill -CONT "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    program_pid="" recorder_pid="" other_pid="" server_pid="" reader_pid=""
}
trap cleanup EXIT

wait_for_server() { # FAILURE: waits up to 20 s for a server that takes clients and has a default sink
    for _ in $(seq 200); do
        pactl info 2>/dev/null | grep -q '^Default Sink: ' && return
        sleep 0.1
    done
    fail "$1"
}
start_server() {
    pulseaudio --daemonize=no --exit-idle-time=-1 --log-target=file:"$XDG_RUNTIME_DIR/../pulse-$case_name.log" 2>/dev/null &
    server_pid=$!
    wait_for_server "the server did not start"
}

start_program() {
    rm -f "$work/out"
    mkfifo "$work/out"
    env -u PULSE_CLIENTCONFIG "$run_marker" LD_PRELOAD=$opt/libquodline_fake_webcam.so QUODLINE_FAKE_CAMERA="$HOME/recording/frame%04d.png" \
        "$opt/quodline" </dev/null >"$work/out" 2>"$work/err" &
    program_pid=$!
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done <"$work/out" >"$work/reads" &
    reader_pid=$!
    # The fault comes once the program reads: a slow start is no fault of the beep.
    for _ in $(seq 600); do grep -q ' Quodline$' "$work/reads" && break; sleep 0.1; done
    sleep 1
}
# CPU time of the program and its players so far (the live one, and those it has reaped), in clock
# ticks.
cpu_ticks() {
    cat /proc/[0-9]*/stat 2>/dev/null | awk -v p="$program_pid" '$1 == p || $4 == p { t += $14 + $15 + $16 + $17 } END { print t + 0 }'
}

# The recorder asks for LATENCY ms (100 by default, as a desktop's recorder or call does): the sink
# then runs at the shortest latency any of its clients asks for, and one of a few milliseconds would
# hide what a desktop where only the program plays hears.
record() { # SINK SECONDS [LATENCY]: the sink's monitor into $work/sink.wav; sets recorded_at
    # A server that was stopped comes back with its queue of connections full: the program's
    # players that it killed while the server was stopped each left one there, and the kernel
    # refuses new ones (PulseAudio listens with a backlog of 5) until the server has taken them
    # off, a few milliseconds after it runs again. So the recorder starts once a client gets in.
    wait_for_server "no server came back"
    parecord --device="$1.monitor" --format=s16le --rate=48000 --channels=1 --latency-msec="${3:-100}" --file-format=wav \
        "$work/sink.wav" 2>"$work/recorder.err" &
    recorder_pid=$!
    recorded_at=$(now)
    sleep "$2"
    kill -0 "$recorder_pid" 2>/dev/null || fail "the recorder ended early: $(head -c 300 "$work/recorder.err")"
    kill -INT "$recorder_pid" 2>/dev/null
    wait "$recorder_pid" 2>/dev/null
    recorder_pid=""
}

# The program and the players it starts carry this in their environment, so that the processes
# of this run can be told from those of any other run on the machine: /proc is the machine's, and
# another root may run the same user.
run_marker="PULSEAUDIO_CASES_RUN=$$"

# This run's live processes of the program's images, one "COMM ABOUT" line each.
program_processes() {
    local process comm status
    for process in /proc/[0-9]*; do
        comm=$(cat "$process/comm" 2>/dev/null) || continue
        [[ $comm == quodline || $comm == quodline-tone || $comm == quodline-decode ]] || continue # not the tests' own quodline_* tools
        tr '\0' '\n' 2>/dev/null <"$process/environ" | grep -qx "$run_marker" || continue
        # One that ends while it is looked at (its status gone, or a zombie) is no longer there.
        status=$(cat "$process/status" 2>/dev/null) || continue
        grep -q '^State:.*zombie' <<<"$status" && continue
        echo "$comm $process $(tr '\0' ' ' <"$process/cmdline" 2>/dev/null) ($(grep -E '^(State|PPid)' <<<"$status" | tr '\n\t' '  ')wchan $(cat "$process/wchan" 2>/dev/null))"
    done
}

end_program() {
    kill -TERM "$program_pid"
    wait "$program_pid" 2>/dev/null
    wait "$reader_pid"
    program_pid="" reader_pid=""
    [[ ! -s $work/err ]] || { fail "standard error:"; head -20 "$work/err"; }
    # The player and the decoder die with the program, even one that a SIGTERM ends: within a few
    # seconds, on a busy machine too. (A player or decoder it had killed may stay a zombie a moment,
    # until the machine's init reaps it.)
    local left
    for _ in $(seq 50); do
        left=$(program_processes)
        [[ -n $left ]] || break
        sleep 0.1
    done
    local comm about
    while read -r comm about; do
        [[ -n $comm ]] && fail "a process of the program outlived it: $comm $about"
    done <<<"$left"
}

# Every read is heard: the reads whose lines came while the sink was recorded have as many beeps
# recorded, and the 440 Hz tone recorded comes to at least 80 ms per read (a beep cut short, or a
# read without one, breaks that). A recorder at a long latency loses the end of its recording when
# it is stopped, so the reads are counted over the span the file holds, from its start.
expect_beep_per_read() {
    "$opt/quodline_inspect" tone "$work/sink.wav" >"$work/beeps" 2>/dev/null || : >"$work/beeps"
    local span reads beeps tone
    span=$(( ($(stat -c %s "$work/sink.wav") - 44) / 96 ))
    reads=$(awk -v from="$recorded_at" -v span="$span" 'NF == 2 && $2 == "Quodline" {
        at = ($1 - from) * 1000; if (at >= 150 && at <= span - 150) ++n } END { print n + 0 }' "$work/reads")
    # (Two beeps played back to back can record as one run twice as long: it counts as the beeps it
    # spans.)
    read -r beeps tone < <(awk -v span="$span" '$9 >= 150 && $9 <= span - 150 { n += $3 > 150 ? int(($3 + 50) / 100) : 1; t += $3 }
        END { print n + 0, t + 0 }' "$work/beeps")
    echo "$beeps beeps for $reads reads in the $span ms recorded, $((reads ? tone / reads : 0)) ms of tone per read"
    ((reads >= 10)) || fail "only $reads reads in the $span ms recorded"
    ((beeps >= reads - 1 && beeps <= reads + 1)) || fail "$beeps beeps for $reads reads"
    ((reads && tone / reads >= 80)) || fail "$((reads ? tone / reads : 0)) ms of tone heard per read"
}

# Judges the run: the holds between reads from the fault on, the first beep after the return, and
# the CPU use during the fault. Prints the table row.
judge() { # RETURNS(yes|no) DESCRIPTION
    awk -v from="$fault_at" '$2 == "Quodline" { if (last != "" && $1 >= from) printf "%.0f\n", ($1 - last) * 1000; last = $1 }' \
        "$work/reads" >"$work/holds"
    local count worst middle cpu back="-"
    count=$(wc -l <"$work/holds") worst=$(sort -n "$work/holds" | tail -n 1) middle=$(median <"$work/holds")
    cpu=$(awk -v t="$((cpu_after - cpu_before))" -v hz="$ticks_per_second" -v from="$fault_at" -v to="$fault_end" \
        'BEGIN { printf "%.0f", 100 * t / hz / (to - from) }')
    ((count >= 10)) || fail "only $count reads from the fault on"
    # A hang holds a read for seconds (the server's 30 s reply timeout, or as long as it is
    # stopped); a busy machine, a few hundred milliseconds.
    ((${worst:-0} <= 1000)) || fail "a read held the loop for $worst ms"
    ((${middle:-0} <= 250)) || fail "the median hold is $middle ms"
    if [[ $1 == yes ]]; then
        "$opt/quodline_inspect" tone "$work/sink.wav" >"$work/beeps" 2>/dev/null || : >"$work/beeps"
        local beeps first
        beeps=$(grep -c ' Hz ' "$work/beeps")
        first=$(awk '{ print $9; exit }' "$work/beeps")
        if ((beeps < 5)); then
            fail "$beeps beeps recorded after the server came back"
        else
            back=$(awk -v rec="$recorded_at" -v back="$back_at" -v first="$first" \
                'BEGIN { printf "%.1f", rec + first / 1000 - back }')
            # Within 2 s is the aim; a bound a busy machine keeps, which beeps that never return break.
            awk -v b="$back" 'BEGIN { exit !(b <= 4) }' || fail "beeps came back only $back s after the server"
        fi
    fi
    echo "| $stack | $2 | ${middle:-0} ms | ${worst:-0} ms | $back s | $cpu% |"
}

stack="PulseAudio $(pulseaudio --version | awk '{ print $2 }') through the pulse plugin"
for case_name in "$@"; do
    work=$HOME/$case_name
    mkdir -p "$work/runtime"
    chmod 700 "$work/runtime"
    export XDG_RUNTIME_DIR=$work/runtime
    # Only the autospawn case lets the program's client start a server of its own.
    if [[ $case_name == quit-autospawned ]]; then autospawn=yes; else autospawn=no; fi
    echo "autospawn = $autospawn" >"$HOME/.config/pulse/client.conf"
    start_server
    sink=auto_null other_pid=""
    if [[ $case_name == no-fault-recorded-2s || $case_name == no-fault-beside-music ]]; then recorder_latency=2000; else recorder_latency=100; fi
    case $case_name in
    sink-reloaded)
        # The only sink, so that without it the server has nowhere to play.
        pactl unload-module module-always-sink
        sink_module=$(pactl load-module module-null-sink sink_name=beeps)
        pactl set-default-sink beeps
        sink=beeps
        ;;
    sink-switched) pactl load-module module-null-sink sink_name=other >/dev/null ;;
    esac
    start_program
    fault_at=$(now) cpu_before=$(cpu_ticks)
    returns=yes
    case $case_name in
    no-fault | no-fault-recorded-2s | no-fault-beside-music)
        # What the others are measured against: the sink recorded at 100 ms; at 2 s, where nothing
        # asks the sink for a short latency; and at 2 s beside a second client at 2 s, as a music
        # player plays.
        if [[ $case_name == no-fault-beside-music ]]; then
            pacat --playback --latency-msec=2000 --format=s16le --rate=48000 --channels=2 --raw </dev/zero 2>/dev/null &
            other_pid=$!
        fi
        sleep 3
        fault_end=$(now) cpu_after=$(cpu_ticks)
        back_at=$fault_end
        what="no fault, sink recorded at ${recorder_latency} ms${other_pid:+, a second client at 2 s}"
        ;;
    stopped-3s | stopped-20s)
        kill -STOP "$server_pid"
        sleep "${case_name//[^0-9]/}"
        fault_end=$(now) cpu_after=$(cpu_ticks)
        kill -CONT "$server_pid"
        back_at=$(now)
        what="server SIGSTOP ${case_name//[^0-9]/} s, then SIGCONT"
        ;;
    killed)
        kill -KILL "$server_pid"
        wait "$server_pid" 2>/dev/null
        server_pid=""
        sleep 4
        fault_end=$(now) cpu_after=$(cpu_ticks)
        returns=no
        what="server SIGKILL, none after it"
        ;;
    killed-restarted)
        kill -KILL "$server_pid"
        wait "$server_pid" 2>/dev/null
        sleep 3
        fault_end=$(now) cpu_after=$(cpu_ticks)
        start_server
        back_at=$(now)
        what="server SIGKILL, a new one 3 s later"
        ;;
    quit-autospawned)
        pulseaudio --kill
        wait "$server_pid" 2>/dev/null
        server_pid=""
        # The program's next beep starts a server of its own.
        wait_for_server "no server came back"
        back_at=$(now) fault_end=""
        what="pulseaudio -k, autospawn on (CPU until 4 s after the return)"
        ;;
    sink-reloaded)
        pactl unload-module "$sink_module"
        sleep 3
        fault_end=$(now) cpu_after=$(cpu_ticks)
        pactl load-module module-null-sink sink_name=beeps >/dev/null
        pactl set-default-sink beeps
        back_at=$(now)
        what="the only sink unloaded, loaded again 3 s later"
        ;;
    sink-switched)
        pactl set-default-sink other
        back_at=$(now)
        sink=other
        sleep 1
        fault_end=$(now) cpu_after=$(cpu_ticks)
        what="default sink switched"
        ;;
    esac
    if [[ $returns == yes ]]; then
        record "$sink" 4 "$recorder_latency"
        [[ $case_name == no-fault* ]] && expect_beep_per_read
        # A fault over before it could be timed is timed with the recording after it.
        [[ -n $fault_end ]] || { fault_end=$(now) cpu_after=$(cpu_ticks); }
    else
        sleep 2
    fi
    end_program
    judge "$returns" "$what"
    cleanup
done
[[ $failures -eq 0 ]] && echo "PASSED (pulseaudio $*)"
exit $((failures > 0))
