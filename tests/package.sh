#!/usr/bin/env bash
# The Debian package as a user installs it: into a clean, minimal Debian root made from the package
# sources this machine uses, `apt-get install ./quodline_*.deb` must bring every runtime dependency
# and nothing of the build chain; the program must then start and take its no-camera exit, its
# manual page render without warnings, and `apt-get purge` leave none of its files behind.
#
#   tests/package.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -s $file ]] && sources+=("$file")
done
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# The checks run inside the root while mmdebstrap has it set up (with /proc and /dev mounted); a
# failing check fails mmdebstrap.
mmdebstrap --variant=minbase --include=man-db --quiet \
    --customize-hook="copy-in '$deb' /tmp" \
    --customize-hook="'$here/package_checks.sh' \"\$1\" '$(basename "$deb")'" \
    "$codename" "$root/tree" "${sources[@]}" </dev/null
echo "PASSED (package): installs, runs and purges clean in a fresh $codename root"
