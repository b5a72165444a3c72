#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) and runs each one
# for a short while from the seed corpus and the saved regressions.
# Exits non-zero on a build failure or on any finding (crash, sanitizer
# report, broken invariant, leak, timeout, out of memory).
#
#   fuzz/smoke.sh                  about 30 seconds per target
#   FUZZ_SECONDS=120 fuzz/smoke.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-30}"
targets=(archive options spritearc unpack sheet roundtrip png manifest palette remap)
cd "$root"

cmake --preset fuzz
cmake --build --preset fuzz

bin="$root/build/fuzz/fuzz"
work="$(mktemp -d "${TMPDIR:-/tmp}/s2b-fuzz-smoke.XXXXXX")"
trap 'rm -rf "$work"' EXIT

failed=0
for target in "${targets[@]}"; do
    corpus="$work/$target/corpus"
    artifacts="$work/$target/artifacts"
    mkdir -p "$corpus" "$artifacts"
    # spritearc, unpack, sheet and roundtrip read the same inputs as archive.
    inputs="$target"
    case "$target" in spritearc | unpack | sheet | roundtrip) inputs=archive ;; esac
    # The archive dictionary serves the targets whose input is an archive.
    dict=()
    if [ "$inputs" = archive ] || [ "$inputs" = options ]; then
        dict=(-dict="$root/fuzz/archive.dict")
    fi
    regressions=()
    if [ -d "$root/fuzz/regressions/$inputs" ]; then
        regressions=("$root/fuzz/regressions/$inputs")
    fi
    echo "== fuzzing $target for ${seconds}s"
    status=0
    # The first directory collects new inputs; the seeds and the regressions
    # are only read (every one of them is run first).
    "$bin/sprite2bmp_fuzz_$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 "${dict[@]}" \
        -artifact_prefix="$artifacts/" \
        "$corpus" "$bin/seeds/$inputs" "${regressions[@]}" \
        >"$work/$target/log" 2>&1 || status=$?
    tail -n 25 "$work/$target/log"
    if [ "$status" -ne 0 ]; then
        echo "!! $target: libFuzzer exited with status $status"
        failed=1
    fi
    if [ -n "$(ls -A "$artifacts")" ]; then
        echo "!! $target: findings (saved as ${target}-findings/ in $root/build/fuzz):"
        ls -l "$artifacts"
        mkdir -p "$root/build/fuzz/${target}-findings"
        cp "$artifacts"/* "$root/build/fuzz/${target}-findings/"
        failed=1
    fi
done

if [ "$failed" -ne 0 ]; then
    echo "fuzz smoke: FAILED"
    exit 1
fi
echo "fuzz smoke: no findings"
