#!/usr/bin/env bash
# Figures of spritearc's views (target run_view_bench): thumbnail -s 256 of
# a 45,000-entry archive of about 50 MB, preview of the sample and preview
# --groups of 1,000 sequences, and gallery of the 45,000 entries; each the
# median of RUNS runs after one that warms the page cache, with the sizes
# of what they write.
#
#   view-bench.sh SPRITEARC MAKE_SEQUENCES SAMPLE TMPDIR RUNS
set -euo pipefail
spritearc=$1
make_sequences=$2
sample=$3
work=$(mktemp -d "$4/spritearc-view-bench.XXXXXX")
runs=$5
trap 'rm -rf "$work"' EXIT

# The median wall time, in ms to a tenth, of the command run RUNS times
# (after one run not counted); the command's status must be 0 or allowed.
median_ms() {
    local allowed=$1
    shift
    local times=() i start status
    for ((i = 0; i <= runs; ++i)); do
        start=$(date +%s%N)
        status=0
        "$@" >/dev/null 2>&1 || status=$?
        [ "$status" -eq 0 ] || [ "$status" -eq "$allowed" ] || { echo "failed ($status): $*" >&2; exit 1; }
        [ "$i" -eq 0 ] || times+=($(($(date +%s%N) - start)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] / 1e6 }'
}

bytes() {
    du -sb "$@" | awk '{ s += $1 } END { print s }'
}

"$make_sequences" "$work/many.arc" 45000 8
"$make_sequences" "$work/seq.arc" 8000 8
echo "archives: 45,000 entries in $(bytes "$work/many.arc") bytes; 1,000 sequences of 8 frames in $(bytes "$work/seq.arc") bytes"

t=$(median_ms 0 "$spritearc" thumbnail -s 256 "$work/many.arc" "$work/thumb.png")
echo "thumbnail -s 256, 45,000 entries: $t ms (median of $runs), $(bytes "$work/thumb.png") bytes"

t=$(median_ms 0 "$spritearc" preview -o "$work/sample.webp" "$sample")
echo "preview of the sample (5 entries, one animation): $t ms, $(bytes "$work/sample.webp") bytes"
t=$(median_ms 2 "$spritearc" preview --groups -o "$work/sample-groups" "$sample")
echo "preview --groups of the sample: $t ms (its names make no group: status 2, nothing written)"

t=$(median_ms 0 "$spritearc" preview --groups -o "$work/groups" "$work/seq.arc")
echo "preview --groups, 1,000 sequences of 8: $t ms, $(ls "$work/groups" | wc -l) files, $(bytes "$work/groups") bytes"

t=$(median_ms 0 "$spritearc" gallery -o "$work/gallery" "$work/many.arc")
echo "gallery, 45,000 entries: $t ms, index.html $(bytes "$work/gallery/index.html") bytes, all $(bytes "$work/gallery") bytes"
