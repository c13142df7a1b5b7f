#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts the program in bin/, its tone player in
# libexec/quodline/ and its manual page in share/man/man1/, and the manual renders without a warning.
set -u
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail=0

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAILED: cmake --install"; exit 1; }
[[ -x $prefix/bin/quodline ]] || { echo "FAILED: no bin/quodline"; fail=1; }
# The tone player sits where the installed program looks for it.
[[ -x $prefix/libexec/quodline/quodline-tone ]] || { echo "FAILED: no libexec/quodline/quodline-tone"; fail=1; }
page=$prefix/share/man/man1/quodline.1
[[ -f $page ]] || { echo "FAILED: no share/man/man1/quodline.1"; exit 1; }

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || { echo "FAILED: the manual page warns:"; echo "$warnings"; fail=1; }
for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT DIAGNOSTICS "EXIT STATUS"; do
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^$section" || { echo "FAILED: no $section section"; fail=1; }
done
exit $fail
