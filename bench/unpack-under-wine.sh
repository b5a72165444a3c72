#!/usr/bin/env bash
# spritearc unpack under wine beside the Linux build: the unpack benchmark
# (bench/unpack_bench.cpp, without the sprite2bmp-and-mogrify route) run
# once on build/bench/spritearc and once on build/windows/spritearc.exe,
# through wine in the Windows build's own prefix. It prints both tables.
#
#   cmake --workflow --preset bench      # build/bench (or: cmake --preset bench
#                                        # && cmake --build build/bench)
#   cmake --workflow --preset windows    # build/windows
#   bash bench/unpack-under-wine.sh [--runs=N] [--workload=S|B]
#
# The figures under wine include wine's own start (about 0.1-0.3 s a run on
# a prefix already up, since the wine server is kept running for the whole
# benchmark). The default workload is B (large entries): on S, 45,000 files
# in one directory, wine's own name lookups take the time (it searches the
# directory for a name of another case before each new file, so the run
# slows as the directory fills), which says nothing of Windows.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bench=build/bench/bench/spritearc_unpack_bench
native=build/bench/spritearc
exe=build/windows/spritearc.exe
prefix=$PWD/build/windows/wine
tmpfs=${TMPFS:-/dev/shm}
for f in "$bench" "$native" "$exe"; do
    [[ -x $f || -f $f ]] || { echo "unpack-under-wine: $f is not built" >&2; exit 1; }
done
[[ -f $prefix/system.reg ]] || { echo "unpack-under-wine: no wine prefix in $prefix" >&2; exit 1; }
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

work=$(mktemp -d)
trap 'WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT
wrapper=$work/spritearc-wine
cat >"$wrapper" <<EOF
#!/bin/sh
exec env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= "$wine" "$PWD/$exe" "\$@"
EOF
chmod +x "$wrapper"
# One wine server for all runs, as on a Windows machine that is up.
WINEPREFIX=$prefix "$wineserver" -p

echo "== Linux build: $native"
[[ " $* " == *" --workload="* ]] || set -- --workload=B "$@"
"$bench" "$native" build/bench/sprite2bmp "$tmpfs" --no-route "$@"
echo
echo "== Windows build under wine: $exe"
"$bench" "$wrapper" build/bench/sprite2bmp "$tmpfs" --no-route "$@"
