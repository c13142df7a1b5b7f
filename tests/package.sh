#!/usr/bin/env bash
# The Debian package as a user installs it: into a clean, minimal Debian root made from the package
# sources this machine uses, `apt-get install ./quodline_*.deb` must bring every runtime dependency
# and nothing of the build chain; the program must then start and take its no-camera exit, its
# manual page render without warnings, with a code in view beep for every read (so it finds its
# player where the package put it), and `apt-get purge` leave none of its files behind. The root is
# of the package's architecture (an arm64 package's runs under qemu-user), and so is BUILD.
#
#   tests/package.sh PACKAGE.deb [BUILD]     BUILD (default build/) holds the tests' webcam stand-in
set -euo pipefail
deb=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
build=$(realpath "${2:-$here/../build}")
. "$here/apt_sources.sh"
# What the beep check brings into the root: the webcam stand-in, a recording with a code in view,
# and the tool that finds the beeps in a capture.
beep=$(mktemp -d)
trap 'rm -rf "$beep"' EXIT
mkdir "$beep/beep"
cp "$build/tests/libquodline_fake_webcam.so" "$build/tests/quodline_inspect" "$beep/beep/"
"$build/tests/quodline_make_recording" "$beep/beep/recording" showcase 30 >/dev/null
# The checks run while mmdebstrap has the root set up (with /proc and /dev mounted); a failing
# check fails mmdebstrap. They are copied in with the package, since a user's mmdebstrap runs its
# hooks as a root of its own namespace, which cannot enter the user's private directories; and the
# root lives only as long as mmdebstrap (--format=null) for the same reason.
architecture=$(dpkg-deb -f "$deb" Architecture)
mmdebstrap --variant=minbase --architectures="$architecture" --include=man-db --quiet --format=null \
    --customize-hook="copy-in '$deb' '$here/package_checks.sh' '$beep/beep' /tmp" \
    --customize-hook="bash \"\$1/tmp/package_checks.sh\" \"\$1\" '$(basename "$deb")'" \
    "$codename" /dev/null "${sources[@]}" </dev/null
echo "PASSED (package): installs, runs, beeps and purges clean in a fresh $codename root"
