#!/usr/bin/env bash
# bench_win32.sh CORPUS [--repeat N] [--tsv FILE | --peer DLL]: run by ./bench.sh --win32.
# Cross-builds IMGDEFL.OVW, its runtime stand-in and the timing host dll_bench
# (build/bench-win32, Release, i686 mingw-w64), runs the host under Wine over
# every corpus file beside 32-bit zlib level 6 in the same process, and then
# checks with the native cross-check program (build/win32-check) that every
# DLL stream decodes with zlib and libdeflate and equals the native library's
# stream byte for byte. Installs what it needs. --peer DLL: another build of
# IMGDEFL.OVW (copied beside it as PEER.OVW) in zlib's place, its jobs
# alternating with the DLL's in one process (an A/B of two builds that
# separate processes, each with its own heap layout, do not tell apart).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CORPUS=$1
shift
BUILD=$ROOT/build/bench-win32
STREAMS=$BUILD/streams

say() { printf 'bench.sh: %s\n' "$*" >&2; }

PACKAGES=(cmake g++ make zlib1g-dev libdeflate-dev libgtest-dev g++-mingw-w64-i686 binutils-mingw-w64-i686
          libz-mingw-w64-dev wine wine32:i386)
# shellcheck source=packages.sh
. "$ROOT/packages.sh"
if ! dpkg -s wine32:i386 >/dev/null 2>&1 && command -v apt-get >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO dpkg --add-architecture i386 || true
fi
install_missing "${PACKAGES[@]}"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i686-mingw.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DIMGDEFL_BENCH=ON -DIMGDEFL_TESTS=OFF -DIMGDEFL_CLI=OFF >/dev/null
cmake --build "$BUILD" --target dll_bench -j 2 >/dev/null
cmake -S "$ROOT/tests/win32/crosscheck" -B "$ROOT/build/win32-check" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ROOT/build/win32-check" -j 2 >/dev/null

# The inputs as CLASS-FILE.raw, links to the corpus files, in class and name order.
rm -rf "$STREAMS"
mkdir -p "$STREAMS"
: >"$STREAMS/inputs.txt"
for class in photo synthetic bilevel context; do
  for f in "$CORPUS/$class"/*; do
    [ -f "$f" ] || continue
    name=$class-$(basename "$f")
    ln -s "$f" "$STREAMS/$name.raw"
    echo "$name" >>"$STREAMS/inputs.txt"
  done
done

args=()
while (($#)); do
  case $1 in
    --repeat) args+=(--repeat "$2"); shift 2 ;;
    # Wine sees the Unix root as drive Z:.
    --tsv) args+=(--tsv "Z:$(realpath -m "$2")"); shift 2 ;;
    --peer) cp "$2" "$BUILD/bin/PEER.OVW"; args+=(--peer PEER.OVW); shift 2 ;;
    *) say "--win32 takes --repeat N, --tsv FILE and --peer DLL only"; exit 2 ;;
  esac
done

export WINEPREFIX=$BUILD/wineprefix
status=0
"$ROOT/cmake/wine-run.sh" "$BUILD/bin/dll_bench.exe" "Z:$STREAMS" "${args[@]}" || status=$?
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
((status == 0)) || { say "the Wine timing host failed"; exit 1; }
if "$ROOT/build/win32-check/crosscheck" "$STREAMS" >"$BUILD/crosscheck.log"; then
  echo "$(grep -c '^ok' "$BUILD/crosscheck.log") DLL streams checked: they decode to their inputs (zlib, libdeflate)" \
    "and equal the native library's byte for byte"
else
  grep FAIL "$BUILD/crosscheck.log" >&2
  say "the DLL's streams differ from the native library's (full log: $BUILD/crosscheck.log)"
  exit 1
fi
