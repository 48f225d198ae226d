#!/usr/bin/env bash
# run.sh [ARGS]: builds what is missing (build/native, incrementally) and runs
# the command-line host imgdefl with ARGS, from the current folder. With no
# ARGS it compresses a sample raster through the filter with --pnm --verify -v:
# a PPM made at run time from an image that a Debian package ships (scaled up
# with netpbm to a few MB), or a synthetic gradient when netpbm is unavailable.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
# IMGDEFL_BUILD_DIR names another build folder (a clean one, to try the first run).
BUILD=${IMGDEFL_BUILD_DIR:-$ROOT/build/native}
TOOL=$BUILD/imgdefl

say() { printf 'run.sh: %s\n' "$*" >&2; }

# What configuring the project needs (the tool's build configures the whole
# tree, tests included), installed with apt-get when missing.
PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev zlib1g-dev libdeflate-dev netpbm libpng-dev libtiff-dev)
# shellcheck source=packages.sh
. "$ROOT/packages.sh"
install_missing "${PACKAGES[@]}"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  say "configuring $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Incremental: only what changed since the last build is rebuilt.
cmake --build "$BUILD" --target imgdefl_cli -j "$(nproc)" >/dev/null

if (($#)); then
  exec "$TOOL" "$@"
fi

# The sample: made once in the build folder, never committed.
SAMPLE_DIR=$BUILD/sample
mkdir -p "$SAMPLE_DIR"
SAMPLE=$SAMPLE_DIR/debian-logo.ppm
LOGO=/usr/share/pixmaps/debian-logo.png
if [ ! -s "$SAMPLE" ]; then
  if [ -s "$LOGO" ] && command -v pngtopnm >/dev/null && command -v pamscale >/dev/null; then
    say "making $SAMPLE from $LOGO (netpbm, scaled to 1024x1024)"
    pngtopnm "$LOGO" 2>/dev/null | pamscale -xsize 1024 > "$SAMPLE.part"
  else
    say "netpbm or $LOGO missing: making a synthetic 1024x1024 gradient $SAMPLE"
    {
      printf 'P6\n1024 1024\n255\n'
      LC_ALL=C awk 'BEGIN { for (y = 0; y < 1024; y++) for (x = 0; x < 1024; x++)
                              printf "%c%c%c", int(x / 4), int(y / 4), int((x + y) / 8) % 256 }'
    } > "$SAMPLE.part"
  fi
  mv "$SAMPLE.part" "$SAMPLE"
fi
say "$TOOL --pnm --verify -v -f $SAMPLE"
"$TOOL" --pnm --verify -v -f "$SAMPLE"
say "wrote $SAMPLE.zz, a zlib stream of the raster"
