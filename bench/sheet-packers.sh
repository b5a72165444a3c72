#!/usr/bin/env bash
# spritearc sheet beside free-tex-packer-core (npm) on the same images of the
# sheet benchmark's archive, trim on: pages, fill and bytes, printed.
#
#   bash bench/sheet-packers.sh [COUNT...]    (default: 4000; free-tex-packer
#   takes more than 15 minutes on all 45,000)
#
# Builds the bench preset's spritearc, installs bench/packers' npm packages
# from its lockfile, and needs node.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build build/bench -j 8 --target spritearc spritearc_sheet_bench >/dev/null
(cd bench/packers && npm ci --no-audit --no-fund --loglevel=error)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/bench/spritearc_sheet_bench --archive-only="$work/s45.arc"
for count in "${@:-4000}"; do
    for n in $count; do
        node bench/packers/compare.mjs "$PWD/build/bench/spritearc" "$work/s45.arc" "$n"
    done
done
