#!/usr/bin/env bash
# The desktop's view of an archive, as a file manager gets it: the build
# installed into a temporary prefix, its MIME database built with
# update-mime-database, the archives' type asked of xdg-mime (through gio,
# as GNOME's file manager asks), and the .thumbnailer file's Exec line run
# the way the freedesktop thumbnail protocol runs it: split into words,
# then %s, %i, %o, %u and %% replaced in each (so that a path with a space
# stays one argument).
#
#   thumbnailer.sh BUILD_DIR SAMPLE_ARCHIVE
#
# Exit status 77 (skipped) when a tool is missing, outside CI.
set -euo pipefail
build=$1
sample=$2

for tool in update-mime-database xdg-mime gio; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing (shared-mime-info, xdg-utils, libglib2.0-bin)" >&2
        [ -n "${CI:-}" ] && exit 1
        exit 77
    fi
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=$root/usr
cmake --install "$build" --prefix "$prefix" >/dev/null
update-mime-database "$prefix/share/mime" >/dev/null 2>&1
export XDG_DATA_DIRS=$prefix/share:/usr/share
export XDG_DATA_HOME=$root/home-data
export XDG_CURRENT_DESKTOP=GNOME

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

files="$root/my files"
mkdir -p "$files"
cp "$sample" "$files/sprites.arc"
# An ARC compressed archive (its first bytes: 0x1A, method 8) of that name
# keeps its own type.
printf '\x1a\x08hello.txt\0\0\0\0\x10\0\0\0\0\0\0\0\0\0\0\0\x10\0\0\0hello, world\n' >"$files/old.arc"
head -c 600 "$sample" >"$files/cut.arc"

type=$(xdg-mime query filetype "$files/sprites.arc")
[ "$type" = application/x-sprite-archive ] || fail "sprites.arc is $type"
type=$(xdg-mime query filetype "$files/old.arc")
[ "$type" = application/x-arc ] || fail "an ARC archive named .arc is $type"

thumbnailer=$prefix/share/thumbnailers/spritearc.thumbnailer
[ -f "$thumbnailer" ] || fail "no $thumbnailer"
grep -qx 'MimeType=application/x-sprite-archive;' "$thumbnailer" || fail "MimeType in $thumbnailer"
exec_line=$(sed -n 's/^Exec=//p' "$thumbnailer")
try_exec=$(sed -n 's/^TryExec=//p' "$thumbnailer")
PATH=$prefix/bin:$PATH
command -v "$try_exec" | grep -qx "$prefix/bin/$try_exec" || fail "TryExec=$try_exec is not the installed program"

# Runs the Exec line for input, output and size; returns its status.
thumbnail() {
    local input=$1 output=$2 size=$3 uri word
    uri="file://$(printf '%s' "$input" | sed 's/ /%20/g')"
    local -a words args=()
    read -ra words <<<"$exec_line"
    for word in "${words[@]}"; do
        word=${word//%%/$'\1'}
        word=${word//%s/$size}
        word=${word//%i/$input}
        word=${word//%o/$output}
        word=${word//%u/$uri}
        args+=("${word//$'\1'/%}")
    done
    "${args[@]}"
}

# The PNG's width and height, from its IHDR chunk.
png_size() {
    [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$1 is no PNG"
    od -An -tu1 -j16 -N8 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }'
}

for size in 128 256; do
    out="$root/thumbs/$size.png"
    mkdir -p "$root/thumbs"
    thumbnail "$files/sprites.arc" "$out" "$size" || fail "the thumbnailer failed at size $size"
    read -r w h < <(png_size "$out")
    longest=$((w > h ? w : h))
    [ "$longest" -le "$size" ] && [ "$longest" -gt $((size / 2)) ] || fail "a $w x $h thumbnail for size $size"
done

for bad in "$files/cut.arc" "$files/old.arc"; do
    out="$root/thumbs/bad.png"
    start=$(date +%s%N)
    if thumbnail "$bad" "$out" 256 2>/dev/null; then
        fail "the thumbnailer took $bad"
    fi
    elapsed=$((($(date +%s%N) - start) / 1000000))
    [ ! -e "$out" ] || fail "a thumbnail of $bad was written"
    [ "$elapsed" -lt 1000 ] || fail "$bad took $elapsed ms to refuse"
done
echo "thumbnailer: the type, the Exec line and the PNG sizes are as they should be"
