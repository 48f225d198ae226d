#!/usr/bin/env bash
# make_test_data.sh DIR: real raster images for the tests, made at run time from
# photographs that a Debian package ships (bench/corpus_lib.sh says which and
# how they are fetched), as raw 8-bit and 1-bit rasters:
#   photo.rgb      two views of a motorcycle, 741x1000 RGB      (2.2 MB)
#   photo.grey     four grey photographs, 512x2048              (1.0 MB)
#   photo.rgba     an astronaut over stained tissue, 512x1024 RGBA with a
#                  soft matte as alpha                          (2.1 MB)
#   photo.bilevel  a retina photograph enlarged twice and dithered,
#                  2822x2822 1-bit                              (1.0 MB)
# Run again, it does nothing unless the files are missing or were made by an
# older recipe. Fails, saying why, when the photographs cannot be had: the tests
# that read these files would otherwise pass without having seen a real image.
# Nothing here is committed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../bench/corpus_lib.sh
. "$root/bench/corpus_lib.sh"

[ $# = 1 ] || corpus_die "usage: make_test_data.sh DIR"
dir=$1
names=(photo.rgb photo.grey photo.rgba photo.bilevel)
complete=1
for name in "${names[@]}"; do [ -s "$dir/$name" ] || complete=""; done
if [ -n "$complete" ] && [ "$(cat "$dir/.recipe" 2>/dev/null)" = "$TESTDATA_RECIPE" ]; then
  exit 0
fi

corpus_need_netpbm
photos=$(corpus_photo_dir "$(corpus_source_cache)")
mkdir -p "$dir"
tmp=$(mktemp -d "$dir/.making.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

corpus_decode "$photos/motorcycle_left.png" > "$tmp/left.ppm"
corpus_decode "$photos/motorcycle_right.png" > "$tmp/right.ppm"
pnmcat -tb "$tmp/left.ppm" "$tmp/right.ppm" > "$tmp/rgb.ppm"
corpus_raw "$tmp/rgb.ppm" "$tmp/photo.rgb"

corpus_decode "$photos/astronaut.png" | ppmtopgm > "$tmp/astronaut.pgm"
corpus_decode "$photos/camera.png" > "$tmp/camera.pgm"
corpus_decode "$photos/moon.png" > "$tmp/moon.pgm"
corpus_decode "$photos/brick.png" > "$tmp/brick.pgm"
pnmcat -tb "$tmp/camera.pgm" "$tmp/astronaut.pgm" "$tmp/moon.pgm" "$tmp/brick.pgm" > "$tmp/grey.pgm"
corpus_raw "$tmp/grey.pgm" "$tmp/photo.grey"

corpus_decode "$photos/astronaut.png" > "$tmp/astronaut.ppm"
corpus_decode "$photos/ihc.png" > "$tmp/ihc.ppm"
pnmcat -tb "$tmp/astronaut.ppm" "$tmp/ihc.ppm" > "$tmp/rgba.ppm"
corpus_rgba "$tmp/rgba.ppm" matte "$tmp/photo.rgba"

corpus_decode "$photos/retina.jpg" | ppmtopgm | pamscale 2 | pamditherbw -fs -randomseed=1 | pamtopnm > "$tmp/bilevel.pbm"
corpus_raw "$tmp/bilevel.pbm" "$tmp/photo.bilevel"

for name in "${names[@]}"; do mv "$tmp/$name" "$dir/$name"; done
echo "$TESTDATA_RECIPE" > "$dir/.recipe"
