#!/usr/bin/env bash
# test.sh: installs what the tests need (Debian 12, apt-get), builds every
# configuration and runs every test:
#   1. native builds (RelWithDebInfo, then Release), all unit, engine, module and
#      tool tests (ctest);
#   2. native build with AddressSanitizer, UndefinedBehaviorSanitizer and
#      LeakSanitizer, the same tests; then a build with ThreadSanitizer (build/tsan)
#      and the tests that run threads, the parallel driver's and the tool's: those
#      with the ctest label threads (cmake/TestLabels.cmake);
#   3. the 32-bit Windows DLL cross-built with mingw-w64, its tests under Wine;
#   4. the fuzzers (clang, libFuzzer), each for a bounded time (IMGDEFL_FUZZ_SECONDS,
#      60 by default), starting from the seed corpora in fuzz/corpus;
#   5. the allocation-failure campaign's counts, and valgrind memcheck over the
#      command-line host on real rasters.
# IMGDEFL_SKIP="wine fuzz sanitize tsan valgrind" skips stages (for quick local runs only).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=$(nproc)
SKIP=" ${IMGDEFL_SKIP:-} "

stage() { printf '\n=== %s ===\n' "$*"; }
skipped() { [[ "$SKIP" == *" $1 "* ]]; }

# --- packages -------------------------------------------------------------
PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev zlib1g-dev libdeflate-dev netpbm
          libpng-dev libtiff-dev libtiff-tools pngcheck
          valgrind clang libclang-rt-14-dev python3-matplotlib python3-pil
          g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386)
say() { printf 'test.sh: %s\n' "$*" >&2; }
# shellcheck source=packages.sh
. "$ROOT/packages.sh"
install_missing --or-fail "${PACKAGES[@]}" || exit 1

# --- 1. native --------------------------------------------------------------
# The builds make the tests' photographs themselves (cmake/TestData.cmake).
stage "native build and tests"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$JOBS"
rm -rf build/native/allocation_campaign  # stage 5 reads what this run writes there
ctest --test-dir build/native --output-on-failure -j "$JOBS"

stage "native Release build (-O3) and tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release --output-on-failure -j "$JOBS"

# --- 2. sanitizers ----------------------------------------------------------
if ! skipped sanitize; then
  stage "native build with ASan, UBSan and LSan, and tests"
  cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DIMGDEFL_SANITIZE=ON >/dev/null
  cmake --build build/sanitize -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/sanitize --output-on-failure -j "$JOBS"
fi

if ! skipped tsan; then
  stage "native build with ThreadSanitizer, the threaded tests"
  # GCC: its sanitizer runtime links into the module as well, which clang's
  # does not (the module is linked with -z defs).
  cmake -S . -B build/tsan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DIMGDEFL_TSAN=ON >/dev/null
  # The label is given where the tests are declared (imgdefl_discover_tests in
  # tests/), and threads_tests builds every executable that holds such tests.
  cmake --build build/tsan -j "$JOBS" --target threads_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -L '^threads$' --no-tests=error
fi

# --- 3. Windows DLL under Wine ---------------------------------------------
if ! skipped wine; then
  stage "32-bit Windows DLL (mingw-w64) and its tests under Wine"
  # The native half of the cross-check comes first: the win32 ctest runs it over
  # the streams that the DLL produced under Wine.
  cmake -S tests/win32/crosscheck -B build/win32-check -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/win32-check -j "$JOBS"
  cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i686-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIMGDEFL_NATIVE_CHECKER="$ROOT/build/win32-check/crosscheck" >/dev/null
  cmake --build build/win32 -j "$JOBS"
  # Serial: the Wine tests share one prefix (build/win32/wineprefix, made by the
  # first test) and its wineserver. However they end, no wineserver may outlive
  # the stage: a CI job waits for every process it started.
  wine_status=0
  ctest --test-dir build/win32 --output-on-failure || wine_status=$?
  WINEPREFIX="$ROOT/build/win32/wineprefix" wineserver -k 2>/dev/null || true
  WINEPREFIX="$ROOT/build/win32/wineprefix" wineserver -w 2>/dev/null || true
  ((wine_status == 0)) || exit "$wine_status"
fi

# --- 4. fuzzers --------------------------------------------------------------
if ! skipped fuzz; then
  FUZZ_SECONDS=${IMGDEFL_FUZZ_SECONDS:-60}
  stage "fuzzers (clang, libFuzzer, ASan and UBSan), ${FUZZ_SECONDS} s each"
  cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DIMGDEFL_FUZZ=ON -DIMGDEFL_SANITIZE=ON -DIMGDEFL_TESTS=OFF -DIMGDEFL_CLI=OFF >/dev/null
  cmake --build build/fuzz --target fuzzers -j "$JOBS"
  for target in engine protocol parallel image; do
    # The image readers are held to 64 MiB by the fuzzer (see image_fuzzer.cpp):
    # an allocation above 128 MB, or a process above 1 GiB (the sanitizer's
    # quarantine included), is a header that sized memory past the limit.
    limits=()
    [ "$target" = image ] && limits=(-malloc_limit_mb=128 -rss_limit_mb=1024)
    # The run grows its corpus in a scratch folder: the seeds in the repository
    # stay the few small files they are.
    run=build/fuzz/run-$target
    rm -rf "$run"
    mkdir -p "$run/corpus" "$run/crashes"
    cp fuzz/corpus/$target/* "$run/corpus/"
    if ! "build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=30 "${limits[@]}" \
        -print_final_stats=1 -artifact_prefix="$run/crashes/" "$run/corpus" >"$run/log" 2>&1; then
      tail -n 60 "$run/log"
      echo "${target}_fuzzer failed; its input is in $run/crashes/ (replay it with" \
        "build/native/tests/${target}_fuzz_replay FILE, fix, and add it to fuzz/corpus/$target/)" >&2
      exit 1
    fi
    awk -v t="${target}_fuzzer" '/^stat::number_of_executed_units/ {runs=$2} /^stat::average_exec_per_sec/ {rate=$2}
      /^stat::new_units_added/ {added=$2} /^stat::peak_rss_mb/ {rss=$2}
      END {printf "%s: %s runs (%s/s), %s new inputs, peak %s MB, no failure\n", t, runs, rate, added, rss}' "$run/log"
  done
fi

# --- 5. valgrind memcheck over the command-line host ------------------------
if ! skipped valgrind; then
  stage "allocation-failure campaign counts; valgrind memcheck over the command-line host"
  # The campaign ran with the native tests (stage 1), each case writing its
  # counts to a file of its own.
  campaign=$(cat build/native/allocation_campaign/*.txt 2>/dev/null || true)
  if [ -z "$campaign" ]; then
    echo "the allocation-failure campaign printed no counts in stage 1" >&2
    exit 1
  fi
  sort <<<"$campaign"
  # Memcheck over the built tool on real rasters: two netpbm images compressed
  # at once with --verify, a raw raster from standard input (on one thread and
  # on three), a PNG and a TIFF
  # written and read back, and a job whose
  # allocation the runtime refuses (the tool reports it and exits 1; memcheck's
  # own failure is exit 99). A block the filter kept would also fail the tool,
  # which checks the runtime's accounting at exit. The system loader's own
  # bookkeeping of a library opened on a job's thread is suppressed
  # (tests/valgrind/system_loader.supp says which).
  vg=build/native/valgrind
  rm -rf "$vg"
  mkdir -p "$vg"
  rawtoppm 741 1000 build/native/testdata/photo.rgb >"$vg/photo.ppm" 2>/dev/null
  rawtopgm 512 2048 build/native/testdata/photo.grey >"$vg/photo.pgm" 2>/dev/null
  memchecked=0
  memcheck() {
    memchecked=$((memchecked + 1))
    valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
      --show-leak-kinds=definite,indirect --suppressions=tests/valgrind/system_loader.supp "$@"
  }
  memcheck build/native/imgdefl --pnm --verify -v -j 2 "$vg/photo.ppm" "$vg/photo.pgm"
  memcheck build/native/imgdefl --verify <build/native/testdata/photo.grey >"$vg/photo.grey.zz"
  # The same raster's blocks on three threads: the same stream.
  memcheck build/native/imgdefl -T 3 --verify <build/native/testdata/photo.grey >"$vg/photo.grey.T3.zz"
  cmp "$vg/photo.grey.zz" "$vg/photo.grey.T3.zz"
  # The image files: a PNG read back by libpng for --verify, then
  # read by libpng as the input of a TIFF whose strips go on two threads.
  memcheck build/native/imgdefl --png --verify -o "$vg/photo.png" "$vg/photo.ppm"
  memcheck build/native/imgdefl --tiff --verify -T 2 -o "$vg/photo.tif" "$vg/photo.png"
  # That TIFF on a pipe (copied to a scratch file for libtiff) to a PNG on
  # standard output, verified from its scratch copy: the first PNG again.
  memcheck build/native/imgdefl --png --verify -c < <(cat "$vg/photo.tif") >"$vg/photo.again.png"
  cmp "$vg/photo.png" "$vg/photo.again.png"
  status=0
  IMGDEFL_TEST_FAIL_ALLOCATION=40 memcheck build/native/imgdefl -q -o "$vg/refused.zz" "$vg/photo.pgm" \
    2>"$vg/refused.log" || status=$?
  if [ "$status" != 1 ] || ! grep -q ERR_ZIP_COMPRESSION "$vg/refused.log" || [ -e "$vg/refused.zz" ]; then
    cat "$vg/refused.log" >&2
    echo "a refused allocation under memcheck: exit $status, expected the tool's 1, its report and no output" >&2
    exit 1
  fi
  echo "memcheck: $memchecked runs of imgdefl, no error, no leak"
fi

skips=""
for name in sanitize tsan wine fuzz valgrind; do
  if skipped "$name"; then skips+=" $name"; fi
done
stage "all stages passed${skips:+ (skipped:$skips)}"
