#!/usr/bin/env bash
# bench.sh [OPTIONS]: builds the benchmark (Release, build/bench), makes the
# corpus when it is missing or stale (build/bench/corpus, from images that
# Debian packages ship; never committed) and runs it. OPTIONS go to
# imgdefl_bench:
#   --quick            2 runs a file, a 20 MB scaling job, no per-file rows
#   --repeat N         runs a file (default 5), the fastest counted
#   --scale-mb M       the large job of the memory-against-size check (default 100)
#   --no-files         class rows only
#   --codecs LIST      some of engine,VorMain,zlib-1,zlib-6,zlib-9,libdeflate-1,
#                      libdeflate-6,libdeflate-9 and the tools igzip-1,igzip-3,
#                      pigz-6,zstd-1,zstd-3,zstd-9 (default: all, tools if installed)
#   --no-tools         the library codecs only
#   --no-threads       no table of pigz and zstd on 1 to N threads
#   --tsv FILE         every figure also as a row of FILE (bench/tsv.h)
# bench.sh --report DIR [OPTIONS]: the same run and the parallel benchmark
# (below; with --quick on 32 MB, 2 runs), and besides the tables
# DIR/report.html (one page, charts inline, opens from disk) and the charts as
# DIR/*.png, made by bench/report.py from DIR/bench.tsv; DIR/tables.txt holds
# the printed tables.
# bench.sh --parallel [--size-mb M] [--repeat N] [--threads LIST] [--no-tools] [--tsv FILE]: one raster of M MB
# (default 128) made from the corpus, on 1, 2, 4, 8 threads and one per
# processor through the parallel driver, against pigz -6 and zstd -3
# (bench/parallel_bench.cpp).
# bench.sh --win32 [--repeat N] [--tsv FILE | --peer DLL]: the 32-bit DLL under Wine beside
# 32-bit zlib level 6 (or, with --peer, another build of the DLL in the same
# process), its streams checked against the native library's
# (bench/win32/bench_win32.sh).
# bench.sh --images [--repeat N] [--tsv FILE]: the PNG and TIFF files of
# imgdefl --png and --tiff against pnmtopng, tiffcp, pamtotiff and ImageMagick
# (bench/image_bench.sh), on the corpus's rasters.
# bench.sh --callgrind FILE: one engine job over FILE under callgrind, collected
# inside the job only; prints the top of callgrind_annotate.
# --report, --parallel, --win32, --images and --callgrind may stand anywhere
# among the options; one of them at a time.
# Every codec is timed on one thread, but for the tables of pigz and zstd on 1
# to N threads and the driver's --parallel run, which take several cores: for
# figures worth keeping, run it on a quiet machine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
BUILD=$ROOT/build/bench
CORPUS=$BUILD/corpus
BENCH=$BUILD/bench/imgdefl_bench

say() { printf 'bench.sh: %s\n' "$*" >&2; }

# The mode, wherever it stands, and the options that go on to the benchmark.
mode=""
report=""
callgrind_file=""
args=()
set_mode() {
  [ -z "$mode" ] || { say "$mode and $1 exclude each other"; exit 2; }
  mode=$1
}
while (($#)); do
  case $1 in
    --report)
      [ $# -ge 2 ] || { say "usage: bench.sh --report DIR [OPTIONS]"; exit 2; }
      set_mode --report
      report=$2
      shift 2
      ;;
    --callgrind)
      [ $# -ge 2 ] || { say "usage: bench.sh --callgrind FILE"; exit 2; }
      set_mode --callgrind
      callgrind_file=$2
      shift 2
      ;;
    --images | --win32 | --parallel) set_mode "$1"; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

# isal (igzip), pigz and zstd are the command-line peers; matplotlib draws the
# report's charts; GNU time measures the peak memory of a tool's process
# (bench.sh --parallel); the command-line host, timed as a process, builds
# with libpng and libtiff.
PACKAGES=(cmake g++ make zlib1g-dev libdeflate-dev netpbm isal pigz zstd python3-matplotlib time libpng-dev
          libtiff-dev)
# shellcheck source=packages.sh
. "$ROOT/packages.sh"
install_missing "${PACKAGES[@]}"

if [ "$mode" = --images ]; then
  install_missing libpng-dev libtiff-dev libtiff-tools imagemagick
  # The tool, built in Release beside the module it loads.
  cmake -S "$ROOT" -B "$BUILD-images" -DCMAKE_BUILD_TYPE=Release -DIMGDEFL_TESTS=OFF -DIMGDEFL_CLI=ON >/dev/null
  cmake --build "$BUILD-images" --target imgdefl_cli -j 2 >/dev/null
  "$ROOT/bench/make_corpus.sh" "$CORPUS"
  exec "$ROOT/bench/image_bench.sh" "$BUILD-images/imgdefl" "$CORPUS" "${args[@]}"
fi

# Release code with debug information, which changes no instruction but lets a
# profiler name source lines. Configured every time, so that a folder set up by
# hand with other flags is put right.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" \
  -DIMGDEFL_BENCH=ON -DIMGDEFL_TESTS=OFF -DIMGDEFL_CLI=ON >/dev/null
# Two jobs: others build on this machine too. The command-line host and the
# zlib-6 filter are timed as processes, found on PATH.
cmake --build "$BUILD" --target imgdefl_bench parallel_bench imgdefl_cli zlib6_filter -j 2 >/dev/null
export PATH=$BUILD:$BUILD/bench:$PATH

if [ "$mode" = --callgrind ]; then
  ((${#args[@]} == 0)) || { say "usage: bench.sh --callgrind FILE"; exit 2; }
  command -v valgrind >/dev/null || { say "valgrind is not installed"; exit 1; }
  out=$BUILD/callgrind.out
  valgrind --tool=callgrind --toggle-collect=profiledEngineJob --callgrind-out-file="$out" \
    "$BENCH" --engine-once "$callgrind_file"
  callgrind_annotate "$out" | head -40
  say "full profile: callgrind_annotate $out"
  exit 0
fi

if [ "$mode" = --win32 ]; then
  "$ROOT/bench/make_corpus.sh" "$CORPUS"
  exec "$ROOT/bench/win32/bench_win32.sh" "$CORPUS" "${args[@]}"
fi

if [ "$mode" = --parallel ]; then
  "$ROOT/bench/make_corpus.sh" "$CORPUS"
  exec "$BUILD/bench/parallel_bench" "${args[@]}" "$CORPUS"
fi

"$ROOT/bench/make_corpus.sh" "$CORPUS"
[ -n "$report" ] || exec "$BENCH" "${args[@]}" "$CORPUS"

mkdir -p "$report"
rm -f "$report/bench.tsv" "$report"/*.png "$report/report.html"
# The threads chart takes the parallel benchmark's rows alone, where the driver
# and pigz and zstd share one input; imgdefl_bench's own threads table would add
# the tools a second time on another input.
"$BENCH" "${args[@]}" --no-threads --tsv "$report/bench.tsv" "$CORPUS" | tee "$report/tables.txt"
parallel=()
[[ " ${args[*]} " == *" --quick "* ]] && parallel=(--size-mb 32 --repeat 2)
"$BUILD/bench/parallel_bench" "${parallel[@]}" --tsv "$report/bench.tsv" "$CORPUS" | tee -a "$report/tables.txt"
# Debian's interpreter, which python3-matplotlib serves, before any other on PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
# matplotlib keeps its font cache in the build folder, not in $HOME.
MPLCONFIGDIR=$BUILD/matplotlib "$python" "$ROOT/bench/report.py" "$report/bench.tsv" "$report" \
  --tables "$report/tables.txt"
