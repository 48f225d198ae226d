#!/usr/bin/env bash
# make_test_data.sh DIR: real raster images for the tests, made at run time from
# an image that a Debian package ships (netpbm's test images are not installed,
# so the source is a PNG from a package already present, converted with netpbm):
# raw 8-bit RGB, RGBA, grey and 1-bit rasters. Nothing here is committed.
set -euo pipefail
dir=$1
mkdir -p "$dir"
[ -s "$dir/photo.rgb" ] && exit 0
src=""
for candidate in /usr/share/pixmaps/debian-logo.png /usr/share/icons/hicolor/256x256/apps/*.png \
                 /usr/share/wine/*.png /usr/share/icons/*/*/*/*.png /usr/share/pixmaps/*.png; do
  if [ -s "$candidate" ]; then src=$candidate; break; fi
done
if [ -z "$src" ] || ! command -v pngtopnm >/dev/null; then
  echo "make_test_data: no source image or netpbm; the raster corpus tests use synthetic data only" >&2
  exit 0
fi
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
# Scale up to a few MB so that the images span many blocks.
pngtopnm "$src" 2>/dev/null | ppmtoppm | pamscale -xsize 1024 > "$tmp/photo.ppm"
tail_raster() {  # strips a netpbm header of 3 lines (P6/P5) and keeps the raster
  python3 - "$1" "$2" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
fields, i = [], 0
while len(fields) < (3 if data[:2] == b'P4' else 4):
    while data[i:i+1].isspace(): i += 1
    if data[i:i+1] == b'#':
        while data[i:i+1] not in (b'\n', b''): i += 1
        continue
    j = i
    while not data[j:j+1].isspace(): j += 1
    fields.append(data[i:j]); i = j
open(sys.argv[2], 'wb').write(data[i+1:])
PY
}
tail_raster "$tmp/photo.ppm" "$dir/photo.rgb"
ppmtopgm "$tmp/photo.ppm" > "$tmp/photo.pgm"; tail_raster "$tmp/photo.pgm" "$dir/photo.grey"
pgmtopbm -threshold "$tmp/photo.pgm" > "$tmp/photo.pbm" 2>/dev/null; tail_raster "$tmp/photo.pbm" "$dir/photo.bilevel"
python3 - "$dir/photo.rgb" "$dir/photo.rgba" <<'PY'
import sys
rgb = open(sys.argv[1], 'rb').read()
out = bytearray()
for i in range(0, len(rgb) - 2, 3):
    out += rgb[i:i+3] + bytes([(i // 3) % 256])
open(sys.argv[2], 'wb').write(bytes(out))
PY
