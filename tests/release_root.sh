#!/usr/bin/env bash
# The whole test command (tools/test) on the other Debian release that users run, as a new machine
# of that release would run it: in a clean minimal root made with mmdebstrap from this machine's own
# package sources (their suites renamed to that release), holding a fresh clone of this repository
# with the sample photos beside it. The root runs chrooted in a private mount namespace, with /proc,
# /sys, /dev and /dev/pts mounted, so nothing it mounts reaches the machine. It needs root.
#
#   tests/release_root.sh [CODENAME]
#   CODENAME: bookworm (Debian 12) or trixie (Debian 13); by default the one this machine is not.
#
# QUODLINE_FUZZ_SECONDS is passed on (0 leaves the fuzzing out).
set -euo pipefail
top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
samples=$(realpath -m "$top/../shared/samples")
host=$(. /etc/os-release && echo "$VERSION_CODENAME")
case ${1:-} in
"") [[ $host == trixie ]] && codename=bookworm || codename=trixie ;;
bookworm | trixie) codename=$1 ;;
*) echo "usage: tests/release_root.sh [bookworm|trixie]" >&2; exit 2 ;;
esac
[[ $(id -u) -eq 0 ]] || { echo "tests/release_root.sh runs as root: it chroots and mounts" >&2; exit 2; }

work=$(mktemp -d)
# The root's /dev, /sys and /proc are mounted only inside the namespace, which has ended by the
# time this runs; --one-file-system keeps rm out of them even if one were still there.
trap 'rm -rf --one-file-system "$work"' EXIT

# This machine's package sources, with its release's suites (bookworm, bookworm-updates,
# bookworm-security) named for the other release.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -s $file ]] || continue
    renamed="$work/$(basename "$file")"
    sed -E "s/\\b$host(-[a-z]+)?\\b/$codename\\1/g" "$file" >"$renamed"
    sources+=("$renamed")
done

echo "== Making a clean $codename root"
started=$SECONDS
mmdebstrap --variant=minbase --quiet --include=ca-certificates,git,sudo "$codename" "$work/root" "${sources[@]}" </dev/null
mkdir -p "$work/root/build"
git clone --quiet "$top" "$work/root/build/main"
mkdir -p "$work/root/build/shared"
if [[ -d $samples ]]; then cp -r "$samples" "$work/root/build/shared/"; fi
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
echo "made in $((SECONDS - started)) s"

echo "== tools/test in the $codename root"
started=$SECONDS
unshare --mount --propagation private -- bash -euo pipefail -c '
    root=$1
    # The root is a mount point of its own, as / is, for the tools in it that look (mmdebstrap).
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
    mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
    exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 CI="${CI:-}" QUODLINE_FUZZ_SECONDS="${QUODLINE_FUZZ_SECONDS:-60}" \
        bash -c "cd /build/main && tools/test"
' unshare-root "$work/root" </dev/null
echo "PASSED (release root): tools/test passes in a clean $codename root, in $((SECONDS - started)) s"
