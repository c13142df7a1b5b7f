#!/usr/bin/env bash
# What a program that did not end was doing: every thread's stack, as gdb reads it from the running
# process, printed before the test ends it. Without gdb, or where the process cannot be traced, one
# line says so.
#
#   showStacks.sh PID
pid=$1
if ! command -v gdb >/dev/null; then
    echo "(no gdb here to show the stacks of process $pid)"
    exit 0
fi
echo "== the stacks of process $pid, which did not end:"
timeout 60 gdb -p "$pid" -batch -nx -q -ex 'set pagination off' -ex 'info threads' -ex 'thread apply all bt 30' \
    </dev/null 2>&1 | grep -v -e '^\[New LWP' -e '^warning: ' | head -n 400
echo "== (end of the stacks)"
