#!/usr/bin/env bash
# Run by tests/package.sh on a fresh root that holds the package in /tmp: ROOT DEB_NAME.
set -u
root=$1 deb=$2
fail=0
failed() { echo "FAILED (package): $*"; fail=1; }
in_root() { chroot "$root" "$@"; }

installed() { in_root dpkg-query -W -f='${Package}\n' | sort; }
installed >"$root/tmp/before"
in_root env DEBIAN_FRONTEND=noninteractive sh -c "cd /tmp && apt-get install -y -qq --no-install-recommends ./$deb" \
    >"$root/tmp/install.log" 2>&1 || { cat "$root/tmp/install.log"; failed "apt-get install ./$deb"; exit 1; }
installed >"$root/tmp/after"
brought=$(comm -13 "$root/tmp/before" "$root/tmp/after")
echo "the package brought $(echo "$brought" | wc -l) packages"
build_chain=$(echo "$brought" | grep -E -- '-dev$|^(gcc|g\+\+|cpp|clang|llvm|binutils|make|cmake|pkg-config|pkgconf)(-|$)' || true)
[[ -z $build_chain ]] || failed "it brought build tools: $(echo $build_chain)"

# No camera in the root: the banner, the no-camera line and status 1, at once with empty input.
in_root timeout 60 quodline </dev/null >"$root/tmp/out" 2>"$root/tmp/err"
status=$?
[[ $status == 1 ]] || failed "quodline ended with $status, not 1"
[[ $(cat "$root/tmp/err") == "ERROR: frame is null..." ]] || failed "standard error: $(cat "$root/tmp/err")"
head -n 1 "$root/tmp/out" | grep -qx 'Quodline for Webcams' || failed "no banner: $(head -c 200 "$root/tmp/out")"

# A code in view (the webcam stand-in, Qt offscreen) and ALSA's default device a WAV file: every
# read beeps, which it does only if the installed program finds its player in /usr/libexec. The code
# stays in view until it has been read once, so a slow start is no fault.
beep=/tmp/beep
mkdir -p "$root$beep/config/alsa"
printf 'pcm.!default {\n type file\n slave { pcm { type null } }\n file "%s"\n format wav\n}\n' "$beep/tone.wav" \
    >"$root$beep/config/alsa/asoundrc"
: >"$root$beep/release"
in_root env XDG_CONFIG_HOME=$beep/config QT_QPA_PLATFORM=offscreen LD_PRELOAD=$beep/libquodline_fake_webcam.so \
    QUODLINE_FAKE_CAMERA="$beep/recording/frame%04d.png" QUODLINE_FAKE_CAMERA_HOLD=0 \
    QUODLINE_FAKE_CAMERA_RELEASE="$beep/release" quodline </dev/null >"$root$beep/out" 2>"$root$beep/err" &
program_pid=$!
for _ in $(seq 600); do grep -q '^Quodline$' "$root$beep/out" && break; sleep 0.1; done
printf '\n' >>"$root$beep/release"
for _ in $(seq 600); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program_pid" 2>/dev/null && { failed "quodline with a code in view did not end"; kill -9 "$program_pid"; }
wait "$program_pid"
reads=$(grep -c '^Quodline$' "$root$beep/out")
beeps=$([[ -s $root$beep/tone.wav ]] && in_root "$beep/quodline_inspect" tone "$beep/tone.wav" | grep -c ' Hz ')
((reads > 0)) || failed "quodline with a code in view read nothing: $(head -c 300 "$root$beep/err")"
[[ ${beeps:-0} -eq $reads ]] || failed "quodline beeped ${beeps:-0} times for $reads reads"
echo "with a code in view: $reads reads, ${beeps:-0} beeps"

warnings=$(in_root env MANWIDTH=80 man --warnings quodline 2>&1 >/dev/null)
[[ -z $warnings ]] || failed "man quodline warns: $warnings"
in_root env MANWIDTH=80 man quodline 2>/dev/null | grep -q '^DIAGNOSTICS' || failed "man quodline shows no DIAGNOSTICS"

in_root dpkg-query -L quodline >"$root/tmp/files"
# The tone player and the decoder are installed where Debian puts such programs, and where the
# program looks.
for helper in quodline-tone quodline-decode; do
    grep -qx "/usr/libexec/quodline/$helper" "$root/tmp/files" && [[ -x $root/usr/libexec/quodline/$helper ]] \
        || failed "no /usr/libexec/quodline/$helper"
done
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quodline >/dev/null 2>&1 || failed "apt-get purge quodline"
while read -r path; do
    # Shared directories (/usr/bin, /usr/share/man/man1) stay; the package's own files and its
    # documentation folder must go.
    if [[ -e $root$path && ( ! -d $root$path || $path == /usr/share/doc/quodline ) ]]; then
        failed "left behind after purge: $path"
    fi
done <"$root/tmp/files"
in_root dpkg-query -W quodline >/dev/null 2>&1 && failed "dpkg still knows quodline after purge"
exit $fail
