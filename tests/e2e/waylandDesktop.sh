# A Wayland desktop without an X server, for run.sh to source: sway on wlroots' headless back-end
# (software rendering, Xwayland disabled, no DISPLAY), with a keyboard on its seat as a desktop has
# one, screenshotted with grim and typed into with wtype.
#
# Sway refuses to run as root, so when the tests run as root (as CI does) the compositor, the
# program and every client of the compositor run as nobody, from copies in the work folder, which
# nobody can reach wherever the clone sits. The compositor's runtime folder is private to the case.
#
#   start_wayland_desktop    after `work` is set: starts the compositor, its one output
#                            screen_size (1280x1024 unset) at scale screen_scale (1 unset),
#                            turned by screen_transform (a sway transform, normal unset),
#                            with a second output of second_screen_size beside it if set, and
#                            its keyboard, exports
#                            WAYLAND_DISPLAY and XDG_RUNTIME_DIR, unsets DISPLAY, and points
#                            `program` and `fake_webcam` at copies that the desktop's user can run
#   as_desktop_user CMD...   runs CMD as the desktop's user
#   quodline_window          prints "X,Y WxH", where the picture of the window "Quodline" lies on
#                            the screen and its size, once the window is there and has the keyboard
#                            (up to 30 s); nothing if it never is
#   stop_wayland_desktop     ends what start_wayland_desktop started, stopped (SIGSTOP) or not
#                            (run.sh's cleanup calls it)

desktop_pids=()
desktop_user=()

as_desktop_user() { "${desktop_user[@]}" "$@"; }

start_wayland_desktop() {
    umask 022
    if [[ $(id -u) -eq 0 ]]; then
        desktop_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
        chown nobody:nogroup "$work"
    fi
    chmod 755 "$work"
    mkdir -p "$work/bin" "$work/runtime" "$work/home"
    cp "$program" "$(dirname "$program")/quodline-tone" "$(dirname "$program")/quodline-decode" "$work/bin/"
    cp "$fake_webcam" "$work/bin/fake_webcam.so"
    program=$work/bin/quodline fake_webcam=$work/bin/fake_webcam.so
    # The sanitizer build's leak suppressions, which sit in the clone too.
    if [[ ${LSAN_OPTIONS:-} =~ (^|:)suppressions=([^:]*) ]]; then
        cp "${BASH_REMATCH[2]}" "$work/bin/leaks.supp"
        LSAN_OPTIONS=${LSAN_OPTIONS/suppressions=${BASH_REMATCH[2]}/suppressions=$work/bin/leaks.supp}
    fi
    chmod 700 "$work/runtime"
    [[ $(id -u) -eq 0 ]] && chown nobody:nogroup "$work/runtime" "$work/home"
    printf 'xwayland disable\noutput HEADLESS-1 resolution %s scale %s transform %s\n' "${screen_size:-1280x1024}" \
        "${screen_scale:-1}" "${screen_transform:-normal}" >"$work/sway.conf"
    local outputs=1
    if [[ -n ${second_screen_size:-} ]]; then
        outputs=2
        printf 'output HEADLESS-2 resolution %s position 4000 0\n' "$second_screen_size" >>"$work/sway.conf"
    fi
    chmod -R a+rX "$work"

    unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET SWAYSOCK QT_QPA_PLATFORM
    export XDG_RUNTIME_DIR=$work/runtime HOME=$work/home
    # Each is started as a plain command, so that its PID is the server's own, to be ended by it.
    "${desktop_user[@]}" env WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=$outputs WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
        sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
    desktop_pids+=($!)
    local socket
    for _ in $(seq 300); do
        socket=$(find "$XDG_RUNTIME_DIR" -maxdepth 1 -type s -name 'wayland-*' -printf '%f\n' | head -n 1)
        [[ -n $socket ]] && SWAYSOCK=$(find "$XDG_RUNTIME_DIR" -maxdepth 1 -type s -name 'sway-ipc.*' | head -n 1)
        [[ -n $socket && -n $SWAYSOCK ]] && break
        sleep 0.1
    done
    [[ -n $socket && -n $SWAYSOCK ]] || { echo "sway did not start:"; cat "$work/sway.log"; exit 1; }
    export WAYLAND_DISPLAY=$socket SWAYSOCK

    # A headless seat has no keyboard, and a Wayland client can only take keys from one once the
    # seat has it: a virtual keyboard that came and went with each key would send its key before
    # the program had a keyboard to take it. So the seat keeps one for the whole run, as a desktop's
    # seat does, and the program has it from its start.
    "${desktop_user[@]}" wtype -s 3600000 >/dev/null 2>&1 &
    desktop_pids+=($!)
    for _ in $(seq 300); do
        as_desktop_user swaymsg -t get_inputs 2>/dev/null | jq -e 'any(.[]; .type == "keyboard")' >/dev/null && return
        sleep 0.1
    done
    echo "the compositor's seat never had a keyboard"
    exit 1
}

quodline_window() {
    local where
    for _ in $(seq 300); do
        where=$(as_desktop_user swaymsg -t get_tree 2>/dev/null | jq -r '.. | objects
            | select(.name? == "Quodline" and .pid? != null and .focused == true)
            | "\(.rect.x + .window_rect.x),\(.rect.y + .window_rect.y) \(.window_rect.width)x\(.window_rect.height)"')
        [[ -n $where ]] && { echo "$where"; return; }
        sleep 0.1
    done
}

stop_wayland_desktop() {
    local pid
    # A stopped compositor takes its SIGTERM once it runs again.
    for pid in "${desktop_pids[@]}"; do kill "$pid" 2>/dev/null; kill -CONT "$pid" 2>/dev/null; done
    for pid in "${desktop_pids[@]}"; do wait "$pid" 2>/dev/null; done
    desktop_pids=()
}
