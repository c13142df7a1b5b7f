#!/usr/bin/env bash
# Both benchmark programs start and print their table on a tiny input.
set -u
frame_cost=$1 read_rate=$2 samples=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
[[ -d $samples ]] || { echo "no sample photos at $samples: skipped"; exit 77; }

"$frame_cost" --benchmark_filter='WholeCycle/size:0/code:1' --benchmark_min_time=0.01 >"$work/cost" 2>&1 \
    || { echo "FAILED: frame cost benchmark"; cat "$work/cost"; fail=1; }
grep -q '^WholeCycle/size:0/code:1' "$work/cost" || { echo "FAILED: no WholeCycle row"; cat "$work/cost"; fail=1; }

# Two photos of the samples as a folder of their own: one that reads, one without a code.
mkdir -p "$work/ean13-1" "$work/falsepositives-1"
cp "$samples/ean13-1/10.webp" "$samples/ean13-1/10.txt" "$work/ean13-1/"
cp "$samples/falsepositives-1/"*.png "$work/falsepositives-1/"
"$read_rate" "$work/ean13-1" "$work/falsepositives-1" >"$work/rate" 2>&1 || { echo "FAILED: read rate"; cat "$work/rate"; fail=1; }
grep -q '^| in turn (the program) | 1 | 0 | 0 |' "$work/rate" || { echo "FAILED: the read-rate table"; cat "$work/rate"; fail=1; }
grep -q '^All folders' "$work/rate" || { echo "FAILED: no totals"; cat "$work/rate"; fail=1; }
exit $fail
