#!/usr/bin/env bash
# make_corpus.sh DIR: the benchmark corpus, about 40 MB of raw rasters and a few
# other files, made at run time from what Debian packages ship (never committed):
#   DIR/photo/      real photographs (bench/corpus_lib.sh says whose) as 8-bit
#                   RGB, grey and RGBA rasters at the size they were taken;
#   DIR/synthetic/  rasters made by programs: a screenshot-like window of text
#                   and flat colours, gradients, flat-colour patterns, a logo
#                   enlarged, anti-aliased text;
#   DIR/bilevel/    1-bit rasters: a text page as a scanner at 300 dpi gives it,
#                   dithered and thresholded photographs, a thresholded screen;
#   DIR/context/    the usual yardsticks of a deflate encoder: text, an
#                   executable, random bytes.
# The file name ends in the raster's kind: .rgb, .grey, .rgba, .bilevel (rows of
# 1-bit pixels, each row padded to a byte), or .txt, .exe, .bin. The benchmark
# takes the class from the folder. Run again, it does nothing unless the corpus
# is missing or was made by an older recipe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=corpus_lib.sh
. "$root/bench/corpus_lib.sh"

[ $# = 1 ] || corpus_die "usage: make_corpus.sh DIR"
dir=$1
if [ "$(cat "$dir/.recipe" 2>/dev/null)" = "$CORPUS_RECIPE" ]; then
  exit 0
fi

corpus_need_netpbm
photos=$(corpus_photo_dir "$(corpus_source_cache)")
mkdir -p "$dir"
rm -rf "$dir/photo" "$dir/synthetic" "$dir/bilevel" "$dir/context" "$dir/.recipe"
tmp=$(mktemp -d "$dir/.making.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
out=$tmp/corpus
mkdir -p "$out/photo" "$out/synthetic" "$out/bilevel" "$out/context" "$tmp/work"
w=$tmp/work

# --- photo: the pictures as taken, no scaling --------------------------------
for name in astronaut chelsea coffee motorcycle_left rocket hubble_deep_field ihc; do
  corpus_decode "$(corpus_find "$photos" "$name")" | ppmtoppm > "$w/$name.ppm"
  corpus_raw "$w/$name.ppm" "$out/photo/$name.rgb"
done
for name in camera moon grass gravel brick coins; do
  corpus_decode "$photos/$name.png" | ppmtopgm > "$w/$name.pgm"
  corpus_raw "$w/$name.pgm" "$out/photo/$name.grey"
done
for name in retina motorcycle_right; do
  corpus_decode "$(corpus_find "$photos" "$name")" | ppmtoppm > "$w/$name.ppm"
  ppmtopgm "$w/$name.ppm" > "$w/$name.pgm"
  corpus_raw "$w/$name.pgm" "$out/photo/$name.grey"
done
corpus_rgba "$w/motorcycle_right.ppm" matte "$out/photo/motorcycle_right.rgba"
corpus_rgba "$w/coffee.ppm" matte "$out/photo/coffee.rgba"
corpus_rgba "$w/chelsea.ppm" opaque "$out/photo/chelsea.rgba"

# --- synthetic ---------------------------------------------------------------
text() { sed -n "$1,$2p" /usr/share/common-licenses/GPL-3 | expand; }
# dark text on a background colour, as a toolkit draws it without anti-aliasing
render() { pbmtext -builtin fixed | ppmtoppm | ppmchange black "$1" white "$2"; }

# A window on a desktop: title bar with a gradient, a side list, two columns of
# text, buttons.
ppmmake rgb:3a/6e/a5 1600 1000 > "$w/desk.ppm"
pgmramp -lr 1400 30 | pgmtoppm rgb:1c/3a/70-rgb:5a/8c/d2 > "$w/title.ppm"
echo "raster viewer - photo.rgb (741 x 1000, 8-bit RGB)" | render white rgb:1c/3a/70 > "$w/caption.ppm"
pnmpaste -replace "$w/caption.ppm" 10 3 "$w/title.ppm" > "$w/title2.ppm"
ppmmake rgb:f4/f4/f4 1400 850 > "$w/body.ppm"
ppmmake rgb:e0/e4/ea 260 850 > "$w/side.ppm"
for i in $(seq 1 30); do echo "  item $i  folder/file_$i.png"; done | render rgb:30/30/30 rgb:e0/e4/ea > "$w/items.ppm"
pnmpaste -replace "$w/items.ppm" 10 10 "$w/side.ppm" > "$w/side2.ppm"
text 1 60 | render rgb:20/20/20 rgb:f4/f4/f4 > "$w/column1.ppm"
text 61 120 | render rgb:20/20/20 rgb:f4/f4/f4 > "$w/column2.ppm"
pnmpaste -replace "$w/column1.ppm" 300 30 "$w/body.ppm" | pnmpaste -replace "$w/side2.ppm" 0 0 |
  pnmpaste -replace "$w/column2.ppm" 860 30 > "$w/body2.ppm"
ppmmake rgb:2a/7a/e2 100 28 > "$w/button.ppm"
for x in 300 420 540; do
  pnmpaste -replace "$w/button.ppm" "$x" 800 "$w/body2.ppm" > "$w/body3.ppm"
  mv "$w/body3.ppm" "$w/body2.ppm"
done
pnmcat -tb "$w/title2.ppm" "$w/body2.ppm" > "$w/window.ppm"
pnmpaste -replace "$w/window.ppm" 100 60 "$w/desk.ppm" > "$w/screen.ppm"
corpus_raw "$w/screen.ppm" "$out/synthetic/screen.rgb"

# Smooth gradients in each channel.
rgb3toppm <(pgmramp -lr 1024 768) <(pgmramp -tb 1024 768) <(pgmramp -ellipse 1024 768) > "$w/gradient.ppm"
corpus_raw "$w/gradient.ppm" "$out/synthetic/gradient.rgb"

# Flat-colour shapes and stripes (seeded, so the same bytes every time).
ppmpat -randomseed=1 -camo 1024 768 > "$w/camo.ppm"
corpus_raw "$w/camo.ppm" "$out/synthetic/camo.rgb"
ppmpat -randomseed=1 -tartan 1024 512 > "$w/tartan.ppm"
corpus_raw "$w/tartan.ppm" "$out/synthetic/tartan.rgb"

# A logo with transparency, enlarged twice by pixel replication as an icon is.
pngtopam -alphapam "$photos/logo.png" 2> >(grep -v 'iCCP: known incorrect sRGB profile' >&2) |
  pamenlarge 2 > "$w/logo.pam"
corpus_raw "$w/logo.pam" "$out/synthetic/logo.rgba"

# Anti-aliased text: drawn three times larger, then scaled down by two.
text 1 160 | pbmtext -builtin fixed | pamenlarge 3 | pamscale -quiet 0.5 > "$w/text.pgm"
corpus_raw "$w/text.pgm" "$out/synthetic/text.grey"

# --- bilevel -----------------------------------------------------------------
text 1 300 | pbmtext -builtin fixed | pamenlarge 2 > "$w/page.pbm"
corpus_raw "$w/page.pbm" "$out/bilevel/page.bilevel"
ppmtopgm "$w/motorcycle_left.ppm" | pamscale -quiet 3 | pamditherbw -fs -randomseed=1 | pamtopnm > "$w/dither.pbm"
corpus_raw "$w/dither.pbm" "$out/bilevel/motorcycle_dithered.bilevel"
pamenlarge 4 "$w/camera.pgm" | pgmtopbm -threshold > "$w/camera.pbm"
corpus_raw "$w/camera.pbm" "$out/bilevel/camera_threshold.bilevel"
ppmtopgm "$w/screen.ppm" | pgmtopbm -threshold -value 0.6 > "$w/screen.pbm"
corpus_raw "$w/screen.pbm" "$out/bilevel/screen.bilevel"

# --- context -----------------------------------------------------------------
# Text: the licences every Debian system has, then the reference pages that
# cmake ships, up to 4 MiB.
{ cat /usr/share/common-licenses/*; find /usr/share/cmake*/Help -name '*.rst' -print0 2>/dev/null |
  sort -z | xargs -0 cat; } 2>/dev/null | head -c 4194304 > "$out/context/text.txt"
# An executable: the first 4 MiB of cmake, which building this needs anyway.
head -c 4194304 "$(readlink -f "$(command -v cmake)")" > "$out/context/cmake.exe"
# Random bytes from a seeded generator, so that every run compresses the same.
pgmnoise -randomseed=1 1024 2048 > "$w/noise.pgm"
corpus_raw "$w/noise.pgm" "$out/context/random.bin"

for class in photo synthetic bilevel context; do mv "$out/$class" "$dir/$class"; done
echo "$CORPUS_RECIPE" > "$dir/.recipe"
echo "corpus: $(cat "$dir"/*/* | wc -c) bytes in $(ls "$dir"/*/* | wc -l) files, in $dir" >&2
