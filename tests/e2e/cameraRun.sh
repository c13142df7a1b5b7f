# What the PipeWire camera cases (pipewireCamera.sh, spaCamera.sh) share: ending what a case
# started, running the program to its end, and checking what it printed and played. Sourced; the
# case script sets work, banner, inspect, program_pid, camera_pid, pids and fail.

cleanup() {
    for pid in $program_pid $camera_pid "${pids[@]}"; do
        kill -CONT "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$work"
}
expect_file() { # FILE EXPECTED-TEXT (printf format) WHAT
    if ! cmp -s "$1" <(printf "$2"); then
        fail "$3 differs:"; diff <(printf "$2") "$1" | head -20
    fi
}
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
wait_for_read() { # LINE
    for _ in $(seq 300); do grep -qx -e "$1" "$work/out" && return; sleep 0.1; done
    fail "\"$1\" was never read"
}
release_after_read() { # LINE RELEASE-FILE
    wait_for_read "$1"
    printf '\n' >>"$2"
}
escape_in_window() {
    local window
    window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quodline$' 2>/dev/null | head -n 1)
    [[ -n $window ]] || { fail "no window named Quodline appeared"; return; }
    xdotool key --window "$window" Escape 2>/dev/null
}
# The reads after the banner; runs of one line count once in $work/distinct.
reads() {
    head -c "$(printf "$banner" | wc -c)" "$work/out" | cmp -s - <(printf "$banner") || fail "the banner is not the first output"
    tail -c +"$(($(printf "$banner" | wc -c) + 1))" "$work/out" >"$work/reads"
    uniq "$work/reads" >"$work/distinct"
}
expect_whole_beeps() { # COUNT
    local count=0
    : >"$work/beeps"
    [[ -s $work/tone.wav ]] && "$inspect" tone "$work/tone.wav" >"$work/beeps"
    count=$(grep -c Hz "$work/beeps")
    [[ $count -eq $1 ]] || fail "$count beeps for $1 reads"
    while read -r hz _ ms _; do
        ((hz >= 435 && hz <= 445 && ms >= 97 && ms <= 103)) || fail "a beep of $hz Hz and $ms ms"
    done <"$work/beeps"
}
# The run ended by ESC after reading LINES (printf format) once each, each read with its beep.
expect_read_until_escape() { # LINES
    [[ $status == 0 ]] || fail "exit status $status after ESC, not 0"
    expect_file "$work/err" '' "standard error"
    reads
    expect_file "$work/distinct" "$1" "the reads, each run of a line once"
    expect_whole_beeps "$(wc -l <"$work/reads")"
}
