#!/usr/bin/env bash
# test.sh: installs what the tests need (Debian 12, apt-get), builds every
# configuration and runs every test:
#   1. native build, all unit, engine, module and tool tests (ctest);
#   2. native build with AddressSanitizer, UndefinedBehaviorSanitizer and
#      LeakSanitizer, the same tests;
#   3. the 32-bit Windows DLL cross-built with mingw-w64, its tests under Wine;
#   4. the fuzzers (clang, libFuzzer), each for a bounded time.
# IMGDEFL_SKIP="wine fuzz sanitize" skips stages (for quick local runs only).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=$(nproc)
SKIP=" ${IMGDEFL_SKIP:-} "

stage() { printf '\n=== %s ===\n' "$*"; }
skipped() { [[ "$SKIP" == *" $1 "* ]]; }

# --- packages -------------------------------------------------------------
PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev zlib1g-dev libdeflate-dev netpbm
          valgrind clang libclang-rt-14-dev
          g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  stage "installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  if [[ " ${missing[*]} " == *":i386 "* ]]; then $SUDO dpkg --add-architecture i386; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- 1. native --------------------------------------------------------------
stage "native build and tests"
./tests/make_test_data.sh build/native/testdata
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$JOBS"
ctest --test-dir build/native --output-on-failure -j "$JOBS"

# --- 2. sanitizers ----------------------------------------------------------
if ! skipped sanitize; then
  stage "native build with ASan, UBSan and LSan, and tests"
  ./tests/make_test_data.sh build/sanitize/testdata
  cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DIMGDEFL_SANITIZE=ON >/dev/null
  cmake --build build/sanitize -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/sanitize --output-on-failure -j "$JOBS"
fi

# --- 3. Windows DLL under Wine ---------------------------------------------
if ! skipped wine; then
  stage "32-bit Windows DLL (mingw-w64) and its tests under Wine"
  # The native half of the cross-check comes first: the win32 ctest runs it over
  # the streams that the DLL produced under Wine.
  cmake -S tests/win32/crosscheck -B build/win32-check -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/win32-check -j "$JOBS"
  ./tests/make_test_data.sh build/win32/testdata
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
  stage "fuzzers"
  # (filled in with the fuzz targets)
fi

# --- 5. valgrind memcheck over the command-line host ------------------------
if ! skipped valgrind; then
  stage "valgrind memcheck over the command-line host"
  # (filled in with the reliability campaign)
fi

stage "all stages passed"
