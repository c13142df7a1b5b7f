#!/usr/bin/env bash
# The beep on a real PipeWire, as a GNOME desktop runs it: pipewire, wireplumber and pipewire-pulse,
# headless under a private D-Bus session and a private XDG_RUNTIME_DIR, with ALSA's default device
# routed to PipeWire by pipewire-alsa. Without a sound card the default sink is the null "Dummy
# Output"; pw-record records what reaches it.
#
# The built program runs unchanged with a code in view (Qt drawing offscreen, camera 0 the webcam
# stand-in), and each case checks the hold per read (the time between read lines on standard
# output), the beeps recorded, and that standard error carries only the program's own line.
#
#   pipewire.sh CASE PROGRAM FAKE_WEBCAM MAKE_RECORDING INSPECT
#   CASE: beeps | beeps-recorded-2s | beeps-beside-music | daemon-killed | session-manager-killed | stopped | restarted | late-server |
#         pulse-plugin-without-session-manager, and each beep and fault case through ALSA's pulse
#         plugin and pipewire-pulse: pulse-plugin-beeps | pulse-plugin-beeps-beside-music |
#         pulse-plugin-daemon-killed | pulse-plugin-session-manager-killed |
#         pulse-plugin-stopped | pulse-plugin-restarted
#         measure-file-plugin | measure-pipewire-alsa | measure-pulse-plugin: print a row of the tone
#         table (a benchmark, run by tools/bench tone): the stack, the median hold per read, and the
#         median beep length
#         measure-faults: print the fault rows of the tone table for both PipeWire stacks
#
# The bounds here are those a hang or a real fault breaks, and a busy two-core machine keeps: the
# exact figures are the benchmark's.
set -u
if [[ -z ${QUODLINE_IN_DBUS_SESSION:-} ]]; then
    QUODLINE_IN_DBUS_SESSION=1 exec dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi
case_name=$1 program=$2 fake_webcam=$3 make_recording=$4 inspect=$5

work=$(mktemp -d)
server_pids=()
recorder_pid=""
program_pid=""
reader_pid=""
cleanup() {
    for pid in $program_pid $recorder_pid "${server_pids[@]}" $reader_pid; do
        kill -CONT "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAILED (pipewire $case_name): $*"; failures=$((failures + 1)); }
now() { echo "$EPOCHREALTIME"; }

# Everything the servers and the program keep per user stays in the test's folder.
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_CACHE_HOME=$work/cache
export HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset ALSA_CONFIG_PATH PIPEWIRE_REMOTE PULSE_SERVER

# ALSA's pulse plugin (libasound2-plugins) talking to pipewire-pulse, as on a PipeWire desktop
# without pipewire-alsa, or with ALSA routed to a PulseAudio server.
route_to_pulse_plugin() {
    mkdir -p "$XDG_CONFIG_HOME/alsa"
    echo 'pcm.!default { type pulse }' >"$XDG_CONFIG_HOME/alsa/asoundrc"
}

pipewire_pid="" wireplumber_pid="" pulse_pid=""
start_servers() { # [without-session-manager]
    pipewire >>"$work/pipewire.log" 2>&1 &
    pipewire_pid=$!
    for _ in $(seq 50); do [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break; sleep 0.1; done
    # PipeWire's PulseAudio server is up once its socket is; one that could not start (its
    # protocol module refused to load) gets one more try.
    for attempt in 1 2; do
        pipewire-pulse >>"$work/pipewire.log" 2>&1 &
        pulse_pid=$!
        for _ in $(seq 50); do [[ -S $XDG_RUNTIME_DIR/pulse/native ]] && break; kill -0 "$pulse_pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$pulse_pid" 2>/dev/null && [[ -S $XDG_RUNTIME_DIR/pulse/native ]] && break
        echo "pipewire-pulse did not start (attempt $attempt)"
        kill "$pulse_pid" 2>/dev/null
        wait "$pulse_pid" 2>/dev/null
        rm -rf "$XDG_RUNTIME_DIR/pulse"
        sleep 0.5
    done
    wireplumber_pid=""
    if [[ ${1:-} != without-session-manager ]]; then
        # Ready once the session manager has made the null sink the default. Now and then a
        # WirePlumber started this way never gets there; a second one does.
        for attempt in 1 2; do
            wireplumber >>"$work/pipewire.log" 2>&1 &
            wireplumber_pid=$!
            for _ in $(seq 100); do pactl info 2>/dev/null | grep -q '^Default Sink: auto_null$' && break; sleep 0.1; done
            pactl info 2>/dev/null | grep -q '^Default Sink: auto_null$' && break
            echo "WirePlumber made no default sink (attempt $attempt)"
            kill "$wireplumber_pid"
            wait "$wireplumber_pid" 2>/dev/null
        done
        pactl info 2>/dev/null | grep -q '^Default Sink: auto_null$' || { fail "PipeWire has no default sink:"; pactl info; tail "$work/pipewire.log"; }
    fi
    server_pids+=("$pipewire_pid" "$pulse_pid" $wireplumber_pid)
    watch "$pipewire_pid" "$pulse_pid"
    give_realtime PipeWire "$pipewire_pid"
    give_realtime "PipeWire's PulseAudio server" "$pulse_pid"
}

# The threads of PID that run at real-time priority (SCHED_FIFO or SCHED_RR), one "TID PRIORITY"
# line each (from /proc's stat: its 40th field is the real-time priority, its 41st the policy).
realtime_threads() { # PID
    local task
    for task in /proc/"$1"/task/*; do
        sed 's/.*) //' "$task/stat" 2>/dev/null | awk -v tid="${task##*/}" '$39 == 1 || $39 == 2 { print tid, $38 }'
    done
}
# A desktop's PipeWire processes its graph at real-time priority: RTKit grants it to the servers'
# data threads, and PipeWire's module-rt takes it itself where it may (as root). A server that
# has none is given it here where the tests run as root, SCHED_FIFO 88 on its threads but the
# main one, as module-rt asks; where that cannot be, the case says so, and a busy machine may then
# starve the server (the verdicts below say when it did).
give_realtime() { # NAME PID
    local task
    [[ -n $2 ]] && kill -0 "$2" 2>/dev/null || return 0
    if [[ -z $(realtime_threads "$2") && $(id -u) == 0 ]]; then
        for task in /proc/"$2"/task/*; do
            [[ ${task##*/} == "$2" ]] || chrt -f -p 88 "${task##*/}" >/dev/null 2>&1
        done
    fi
    if [[ -n $(realtime_threads "$2") ]]; then
        echo "$1 runs at real-time priority: $(realtime_threads "$2" | awk '{ printf "%sthread %s at %s", (NR > 1 ? ", " : ""), $1, $2 }')"
    else
        echo "$1 runs without real-time priority: $([[ $(id -u) == 0 ]] && echo "chrt could not give it" || echo "the tests do not run as root")"
    fi
}

# The test's witness of a starved machine: every 20 ms it reads how long each thread of the
# processes it watches (the servers, the recorder, the line reader, listed in $work/watched, where
# the servers started after a restart are added as they start) and of the program's children (its
# player) has waited to run so far (/proc's schedstat), and notes each moment one of them waited
# 10 ms or more since its last look, or it was itself kept waiting as long ("EPOCH-MICROSECONDS
# SPAN-MS WAITED-MS THREAD", in $work/starved). A machine that keeps the player or a server waiting so
# long is what cuts a beep, and one that keeps the reader waiting moves a read's timestamp; the
# verdicts that such a wait breaks are not judged near it. (The program's own threads decode
# frames and wait their turn on any busy machine: they are not watched.)
watch() { # PID...
    local pid
    for pid in "$@"; do [[ -n $pid ]] && echo "$pid" >>"$work/watched"; done
    return 0
}
start_witness() { # PID...
    : >"$work/starved"
    watch "$@"
    mkfifo "$work/witness"
    (
        exec 3<>"$work/witness"
        declare -A waited
        last=${EPOCHREALTIME//[!0-9]/}
        while :; do
            read -r -t 0.02 -u 3
            now=${EPOCHREALTIME//[!0-9]/}
            span=$(((now - last) / 1000))
            worst=$((span - 20)) who=witness
            tasks=()
            children=""
            read -r children 2>/dev/null </proc/"$program_pid"/task/"$program_pid"/children
            mapfile -t watched <"$work/watched"
            for pid in "${watched[@]}" $children; do tasks+=(/proc/"$pid"/task/*); done
            for task in "${tasks[@]}"; do
                read -r _ delay _ 2>/dev/null <"$task/schedstat" || continue
                grown=$(((delay - ${waited[$task]:-$delay}) / 1000000))
                waited[$task]=$delay
                ((grown > worst)) && { worst=$grown; read -r who 2>/dev/null <"$task/comm"; }
            done
            ((worst >= 10)) && echo "$now $span $worst ${who// /_}"
            last=$now
        done >>"$work/starved"
    ) &
    server_pids+=("$!")
}
# Whether a thread the witness watches waited to run from 100 ms before EPOCH (seconds) to 300 ms
# after it: a beep that starts then, or a read's line timestamped then. (Without a witness, as in
# the benchmark's cases: never.)
starved_near() { # EPOCH
    [[ -e $work/starved ]] || : >"$work/starved"
    awk -v t="$1" '{ end = $1 / 1000000; if (end >= t - 0.1 && end - $2 / 1000 <= t + 0.3) found = 1 } END { exit !found }' "$work/starved"
}
starved_summary() {
    awk '{ n++; if ($3 > worst) { worst = $3; who = $4 } } END { printf "%d moments a thread waited 10 ms or more to run, the longest %d ms (%s)", n, worst, who }' "$work/starved"
}
stop_servers() { # SIGNAL
    kill "-$1" $pulse_pid $wireplumber_pid "$pipewire_pid" 2>/dev/null
    wait $pulse_pid $wireplumber_pid "$pipewire_pid" 2>/dev/null
    # Killed servers leave their sockets behind: gone, the next start_servers waits for the new
    # servers' own instead of going on while they are still starting.
    rm -rf "$XDG_RUNTIME_DIR"/pipewire-0* "$XDG_RUNTIME_DIR/pulse"
}

# Records the null sink into FILE (mono, 16 bit, 48 kHz). The recorder asks for a latency of its own,
# in samples, which the graph then honours for every stream: by default 100 ms, as a desktop's
# recorder or call does, not the few milliseconds that would hold the sink at a latency no desktop
# where only the program plays has.
start_recorder() { # FILE [LATENCY]
    pw-record --latency "${2:-4800}" -P '{ stream.capture.sink = true }' --target auto_null --format s16 --rate 48000 \
        --channels 1 "$1" 2>>"$work/pipewire.log" &
    recorder_pid=$!
    watch "$recorder_pid"
    sleep 0.5
}
# A second client on the sink, as a music player is: a stream of silence at 2 s of latency,
# through PipeWire's PulseAudio server.
other_pid=""
start_other_client() {
    pacat --playback --latency-msec=2000 --format=s16le --rate=48000 --channels=2 --raw </dev/zero 2>>"$work/pipewire.log" &
    other_pid=$!
    server_pids+=("$other_pid")
    sleep 0.5
}
stop_recorder() {
    stopped_at=$(now)
    kill -INT "$recorder_pid" 2>/dev/null
    wait "$recorder_pid" 2>/dev/null
    recorder_pid=""
}

# The program with a QR Code in view for the whole recording (30 fps), its read lines timestamped
# as they arrive into $work/reads.
start_program() { # SECONDS
    "$make_recording" "$work/recording" showcase $(($1 * 30)) >/dev/null
    mkfifo "$work/out"
    QT_QPA_PLATFORM=offscreen LD_PRELOAD=$fake_webcam QUODLINE_FAKE_CAMERA="$work/recording/frame%04d.png" \
        "$program" </dev/null >"$work/out" 2>"$work/err" &
    program_pid=$!
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done <"$work/out" >"$work/reads" &
    reader_pid=$!
}
# A fault comes once the program reads: a slow start on a busy machine is no fault of the beep.
wait_for_reading() {
    for _ in $(seq 600); do grep -q ' Quodline$' "$work/reads" && break; sleep 0.1; done
    sleep 1
}
finish_program() {
    for _ in $(seq 600); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$program_pid" 2>/dev/null && {
        fail "the program did not end"; "$(dirname "${BASH_SOURCE[0]}")/showStacks.sh" "$program_pid"; kill -9 "$program_pid"
    }
    wait "$program_pid"
    local status=$?
    program_pid=""
    wait "$reader_pid"
    reader_pid=""
    [[ $status == 1 ]] || fail "exit status $status when the recording ended, not 1"
    [[ $(cat "$work/err") == "ERROR: frame is null..." ]] || { fail "standard error:"; head -40 "$work/err"; }
}

# The holds between reads whose lines arrived from FROM to TO (seconds of the epoch), one per line
# in milliseconds.
holds() { # FROM TO
    awk -v from="$1" -v to="$2" '$2 == "Quodline" { if (last != "" && $1 >= from && $1 <= to) printf "%.0f\n", ($1 - last) * 1000; last = $1 }' "$work/reads"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
# Reading goes on at its pace from FROM to TO: a read at least every LIMIT ms, the median at most
# MEDIAN ms (by default bounds that a hang breaks, the server's 30 s reply timeout or a stopped
# server, and a busy machine keeps: 100 ms of beep and a frame's work take about 116 ms).
expect_pace() { # FROM TO WHAT [LIMIT MEDIAN]
    holds "$1" "$2" >"$work/holds"
    local count worst middle
    count=$(wc -l <"$work/holds") worst=$(sort -n "$work/holds" | tail -n 1) middle=$(median <"$work/holds")
    echo "$3: $count reads, median hold ${middle:-0} ms, longest ${worst:-0} ms"
    ((count >= 5)) || fail "$3: only $count reads"
    ((${worst:-0} <= ${4:-1000})) || fail "$3: a read held the loop for $worst ms"
    ((${middle:-0} <= ${5:-250})) || fail "$3: the median hold is $middle ms"
}
# CPU time of the program and its players so far (the live one, and those it has reaped), in clock
# ticks.
cpu_ticks() {
    cat /proc/[0-9]*/stat 2>/dev/null | awk -v p="$program_pid" '$1 == p || $4 == p { t += $14 + $15 + $16 + $17 } END { print t + 0 }'
}
stack_name() {
    local version
    version=$(pipewire --version | sed -n 's/.*libpipewire \([0-9.]*\).*/\1/p' | head -n 1)
    if [[ -s $XDG_CONFIG_HOME/alsa/asoundrc ]]; then echo "PipeWire $version through pipewire-pulse and the pulse plugin"
    else echo "PipeWire $version through pipewire-alsa"; fi
}
# The tone table's row of a fault case (tools/bench tone): the holds from FROM on, the seconds from
# BACK to the first beep recorded from RECORDED on (or "-"), and the program's CPU use over the
# fault, from FROM to TO with TICKS clock ticks spent.
fault_row() { # WHAT FROM TO TICKS [BACK RECORDED]
    local middle worst back="-" cpu first
    middle=$(holds "$2" 9999999999 | median) worst=$(holds "$2" 9999999999 | sort -n | tail -n 1)
    cpu=$(awk -v t="$4" -v hz="$(getconf CLK_TCK)" -v from="$2" -v to="$3" 'BEGIN { printf "%.0f", 100 * t / hz / (to - from) }')
    if [[ -n ${5:-} ]]; then
        first=$("$inspect" tone "$work/sink.wav" 2>/dev/null | awk '{ print $9; exit }')
        [[ -n $first ]] && back=$(awk -v rec="$6" -v back="$5" -v first="$first" 'BEGIN { printf "%.1f", rec + first / 1000 - back }')
    fi
    echo "| $(stack_name) | $1 | $middle ms | $worst ms | $back s | $cpu% |"
}

# The beeps recorded in FILE: at least COUNT, each 440 Hz for about 100 ms, all at one level (a
# clipped start or end would show as a shorter or quieter beep).
expect_beeps() { # FILE COUNT WHAT
    "$inspect" tone "$1" >"$work/beeps" 2>&1 || { fail "$3: no readable recording"; return; }
    local count
    # Two beeps played back to back (reads that came sooner than a beep's length apart, as the first
    # two may) can record as one run twice as long: it counts as the beeps it spans.
    count=$(awk '/ Hz / { n += $3 > 150 ? int(($3 + 50) / 100) : 1 } END { print n + 0 }' "$work/beeps")
    echo "$3: $count beeps, e.g. $(head -n 3 "$work/beeps" | tr '\n' ';')"
    ((count >= $2)) || fail "$3: $count beeps recorded, fewer than $2"
    local loudest
    loudest=$(awk '{ print $5 }' "$work/beeps" | sort -n | tail -n 1)
    # The recording's start in time, as expect_beep_per_read places it.
    local began
    began=$(awk -v end="$stopped_at" -v bytes="$(stat -c %s "$1")" 'BEGIN { printf "%.3f", end - (bytes - 44) / 96000 }')
    # The first and last beep of a recording may be cut by its start and end. A beep that a
    # starved moment of the machine may have cut (the player or the server kept waiting) is not
    # judged.
    sed '1d;$d' "$work/beeps" | while read -r hz _ ms _ peak _ _ _ at _; do
        ((hz >= 430 && hz <= 450 && ms >= 95 && ms <= 105 && peak * 10 >= loudest * 9)) && continue
        if starved_near "$(awk -v b="$began" -v at="$at" 'BEGIN { printf "%.3f", b + at / 1000 }')"; then
            echo "$hz Hz $ms ms peak $peak" >>"$work/starved-beeps"
        else
            echo "$hz Hz $ms ms peak $peak"
        fi
    done >"$work/wrong"
    # Now and then the server misses a cycle, which leaves a hole in a beep, and at a beep's edge
    # shortens it; that comes and goes with the machine's load, and a beep the program cut short or
    # clipped would show in most beeps.
    local wrong starved=0
    wrong=$(wc -l <"$work/wrong")
    [[ -s $work/starved-beeps ]] && starved=$(wc -l <"$work/starved-beeps")
    rm -f "$work/starved-beeps"
    echo "$3: $(awk '{ gaps += $7 } END { print gaps + 0 }' "$work/beeps") holes left by the server, $wrong beeps not whole$( ((starved > 0)) && echo ", and $starved more not judged: the machine was starved beside them ($(starved_summary))")"
    ((wrong * 2 <= count)) || fail "$3: $wrong of $count beeps are not whole: $(sort -u "$work/wrong" | head -5 | tr '\n' ';')"
}

# Every read is heard: each read has a beep recorded in FILE that starts within 200 ms after its
# line, and the 440 Hz tone recorded comes to at least 80 ms per read (a beep cut short, or a read
# without one, breaks that; a server's missed cycle now and then does not). The last read's beep,
# which plays while the program ends, is heard for at least 60 ms: a missed cycle at its edge takes
# some 20 ms off a whole beep, a player that gives up what it holds when the program ends more.
# The recording is placed in time by its end, when stop_recorder stopped it (a recorder takes a
# moment to start, but its file ends when it is told to). A read near a moment the machine was
# starved (start_witness: from 400 ms before its line to 300 ms after it) is not judged: its
# line's timestamp, its beep's start and length are then the machine's, and so is a beep dropped
# because a player kept waiting had not yet answered the two reads before it.
expect_beep_per_read() { # FILE WHAT
    "$inspect" tone "$1" >"$work/beeps" 2>/dev/null || { fail "$2: no readable recording"; return; }
    [[ -e $work/starved ]] || : >"$work/starved"
    local began
    began=$(awk -v end="$stopped_at" -v bytes="$(stat -c %s "$1")" 'BEGIN { printf "%.3f", end - (bytes - 44) / 96000 }')
    awk -v rec="$began" '
        FILENAME == ARGV[1] { starvedEnd[++starved] = ($1 / 1000000 - rec) * 1000; starvedFrom[starved] = starvedEnd[starved] - $2; next }
        FILENAME == ARGV[2] { if (NF == 2 && $2 == "Quodline") read[++reads] = ($1 - rec) * 1000; next }
        # Beeps played back to back that recorded as one run count as the beeps they span.
        { k = $3 > 150 ? int(($3 + 50) / 100) : 1; for (i = 0; i < k; ++i) { start[++beeps] = $9 + i * $3 / k; length_[beeps] = $3 / k } }
        END {
            heard = 0; tone = 0; latest = 0; last = 0; b = 1; unjudged = 0
            for (r = 1; r <= reads; ++r) {
                near = 0
                for (s = 1; s <= starved; ++s) if (starvedEnd[s] >= read[r] - 400 && starvedFrom[s] <= read[r] + 300) near = 1
                if (near) { ++unjudged; if (r == reads) last = -1 }
                while (b <= beeps && start[b] < read[r] - 60) ++b
                if (b <= beeps && start[b] <= read[r] + 200) {
                    if (!near) {
                        ++heard; tone += length_[b]; if (start[b] - read[r] > latest) latest = start[b] - read[r]
                        if (r == reads) last = length_[b]
                    }
                    ++b
                }
            }
            judged = reads - unjudged
            printf "%d %d %.0f %.0f %.0f %d\n", reads, heard, judged ? tone / judged : 0, latest, last, unjudged
        }' "$work/starved" "$work/reads" "$work/beeps" >"$work/per-read"
    local reads heard tone latest last unjudged
    read -r reads heard tone latest last unjudged <"$work/per-read"
    echo "$2: $heard of $((reads - unjudged)) reads heard, $tone ms of tone per read, the latest beep $latest ms after its line, the last read's $last ms long"
    ((unjudged == 0)) || echo "$2: $unjudged of $reads reads not judged: the machine was starved near them ($(starved_summary))"
    ((reads >= 10)) || fail "$2: only $reads reads"
    ((heard == reads - unjudged)) || fail "$2: $((reads - unjudged - heard)) of $((reads - unjudged)) reads without their beep"
    ((unjudged == reads || tone >= 80)) || fail "$2: $tone ms of tone heard per read"
    ((last < 0 || last >= 60)) || fail "$2: the last read's beep, played as the program ended, is $last ms long"
}

# The pulse plugin cases run the same faults with ALSA's default device routed to pipewire-pulse.
fault=$case_name
if [[ $case_name == pulse-plugin-* && $case_name != pulse-plugin-without-session-manager ]]; then
    route_to_pulse_plugin
    fault=${case_name#pulse-plugin-}
fi

case $fault in
beeps | beeps-recorded-2s | beeps-beside-music)
    # The recorder at 100 ms; at 2 s, where nothing asks for a short latency; and at 2 s beside a
    # second client at 2 s.
    start_servers
    [[ $fault == beeps-beside-music ]] && start_other_client
    start_recorder "$work/sink.wav" "$([[ $fault == beeps ]] && echo 4800 || echo 96000)"
    start_program 4
    start_witness "$pipewire_pid" "$pulse_pid" "$recorder_pid" "$reader_pid"
    finish_program
    sleep 0.5
    stop_recorder
    expect_pace 0 9999999999 "on PipeWire"
    expect_beeps "$work/sink.wav" "$(($(grep -c Quodline "$work/reads") - 2))" "on PipeWire"
    expect_beep_per_read "$work/sink.wav" "on PipeWire"
    ;;
daemon-killed | session-manager-killed | stopped)
    start_servers
    start_program 9
    start_witness "$pipewire_pid" "$pulse_pid" "$reader_pid"
    wait_for_reading
    fault_at=$(now) fault_ticks=$(cpu_ticks)
    case $fault in
    daemon-killed) kill -9 "$pipewire_pid" ;;
    session-manager-killed) kill -9 "$wireplumber_pid" ;;
    stopped) kill -STOP "$pipewire_pid" "$pulse_pid" ;;
    esac
    sleep 2
    fault_ticks=$(($(cpu_ticks) - fault_ticks))
    [[ $fault == stopped ]] && kill -CONT "$pipewire_pid" "$pulse_pid"
    resumed_at=$(now)
    # A server that was only stopped plays the beeps again.
    if [[ $fault == stopped ]]; then
        recorded_at=$(now)
        start_recorder "$work/sink.wav"
        sleep 2.5
        stop_recorder
    fi
    finish_program
    case $fault in
    daemon-killed) fault_row "daemon SIGKILL, none after it" "$fault_at" "$resumed_at" "$fault_ticks" ;;
    session-manager-killed) fault_row "session manager SIGKILL" "$fault_at" "$resumed_at" "$fault_ticks" ;;
    stopped) fault_row "servers SIGSTOP 2 s, then SIGCONT" "$fault_at" "$resumed_at" "$fault_ticks" "$resumed_at" "$recorded_at" ;;
    esac
    expect_pace 0 "$fault_at" "before the fault"
    expect_pace "$fault_at" "$resumed_at" "during the fault"
    expect_pace "$resumed_at" 9999999999 "after it"
    [[ $fault == stopped ]] && expect_beeps "$work/sink.wav" 5 "after it"
    ;;
restarted | late-server)
    # Beeps come back once a server is there again, without a restart of the program.
    [[ $fault == restarted ]] && start_servers
    start_program 9
    # The witness watches the new servers too, from their start: every beep judged with them is one
    # beside which it saw no starved moment.
    start_witness "$reader_pid"
    wait_for_reading
    fault_at=$(now) fault_ticks=$(cpu_ticks)
    if [[ $fault == restarted ]]; then
        stop_servers KILL
        sleep 0.5
    fi
    start_servers
    back_at=$(now)
    fault_ticks=$(($(cpu_ticks) - fault_ticks))
    recorded_at=$(now)
    start_recorder "$work/sink.wav"
    sleep 2.5
    stop_recorder
    finish_program
    [[ $fault == restarted ]] && fault_row "servers SIGKILL, new ones 0.5 s later" "$fault_at" "$back_at" "$fault_ticks" "$back_at" "$recorded_at"
    expect_pace "$back_at" 9999999999 "with the new server"
    expect_beeps "$work/sink.wav" 10 "with the new server"
    ;;
pulse-plugin-without-session-manager)
    # ALSA's pulse plugin waits 30 s for a stream that PipeWire's PulseAudio server, without a
    # session manager, never makes ready: neither the start nor any read may wait for it.
    route_to_pulse_plugin
    start_servers without-session-manager
    started_at=$(now)
    start_program 5
    finish_program
    first_read_at=$(awk '$2 == "Quodline" { print $1; exit }' "$work/reads")
    waited=$(awk -v from="$started_at" -v to="${first_read_at:-0}" 'BEGIN { printf "%.0f", (to - from) * 1000 }')
    echo "the first read came ${waited} ms after the start"
    ((waited >= 0 && waited <= 5000)) || fail "the first read came ${waited} ms after the start"
    expect_pace 0 9999999999 "without a session manager"
    ;;
measure-file-plugin)
    # No server: ALSA's file plugin writes the beeps into a WAV file, as the other tests capture them.
    mkdir -p "$XDG_CONFIG_HOME/alsa"
    printf 'pcm.!default {\n type file\n slave { pcm { type null } }\n file "%s"\n format wav\n}\n' "$work/sink.wav" \
        >"$XDG_CONFIG_HOME/alsa/asoundrc"
    start_program 4
    finish_program
    hold=$(holds 0 9999999999 | median)
    "$inspect" tone "$work/sink.wav" | sed '1d;$d' | awk '{ print $3 }' >"$work/lengths"
    echo "| ALSA file plugin into null (the other tests) | $hold ms | $(median <"$work/lengths") ms |"
    ;;
measure-pipewire-alsa | measure-pulse-plugin)
    if [[ $case_name == measure-pulse-plugin ]]; then
        route_to_pulse_plugin
        stack="PipeWire $(pipewire --version | sed -n 's/.*libpipewire \([0-9.]*\).*/\1/p' | head -n 1) through the pulse plugin"
    else
        stack="PipeWire $(pipewire --version | sed -n 's/.*libpipewire \([0-9.]*\).*/\1/p' | head -n 1) through pipewire-alsa"
    fi
    start_servers
    # The sink's other clients: the recorder at 5, 30 and 100 ms, at 2 s, and at 2 s beside a
    # second client at 2 s.
    for clients in "recorded at 5 ms" "recorded at 30 ms" "recorded at 100 ms" "recorded at 2 s" "recorded at 2 s, a second client at 2 s"; do
        [[ $clients == *second* ]] && start_other_client
        latency=${clients#recorded at }
        latency=${latency%% ms}
        [[ $clients == *"2 s"* ]] && latency=2000
        start_recorder "$work/sink.wav" $((latency * 48))
        start_program 4
        finish_program
        sleep 0.5
        stop_recorder
        expect_beep_per_read "$work/sink.wav" "$stack" >/dev/null
        read -r reads heard tone _ <"$work/per-read"
        awk '{ print $3 }' "$work/beeps" | sort -n >"$work/lengths"
        echo "| $stack | $clients | $(holds 0 9999999999 | median) ms | $tone ms | $(wc -l <"$work/beeps")/$reads | $(median <"$work/lengths") ms | $(head -n 1 "$work/lengths") ms |"
        rm -rf "$work/recording" "$work/out"
    done
    ;;
*)
    echo "unknown case $case_name"; exit 2 ;;
esac

[[ $failures -eq 0 ]] && echo "PASSED (pipewire $case_name)"
exit $((failures > 0))
