#!/usr/bin/env bash
# install_test.sh BUILD SOURCE CXX CC [FLAG...]: installs the build folder BUILD
# into a fresh prefix as a user does (cmake --install BUILD --prefix P) and
# checks what a user and a host get: exactly the files they need; pkg-config's
# flags, with which a small C++ host compiles against imgdefl.h, loads the
# module it names and asks it through VorMain, and a C11 host compiles as
# strictly as a compiler allows and runs a whole job through the module, giving
# the build's own stream; and the tool, run from a copy of the prefix after the
# original is gone, in an empty environment, finding its module and runtime by
# itself and writing the build's own stream. FLAG are the build's sanitizer
# flags, so that the hosts can load a sanitized module.
set -euo pipefail
build=$1
source=$2
cxx=$3
cc=$4
shift 4
work=$(mktemp -d "${TMPDIR:-/tmp}/imgdefl-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}

# Exactly these files: the tool, its two libraries, the header, the manual
# page and the pkg-config file; nothing of the tests or the build.
expected='bin/imgdefl
include/imgdefl.h
lib/libimgdefl.so
lib/libvordfltn.so
lib/pkgconfig/imgdefl.pc
share/man/man1/imgdefl.1'
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "installed files:
$installed
expected:
$expected"
cmp "$prefix/include/imgdefl.h" "$source/filter/imgdefl.h" || fail "the header is not filter/imgdefl.h"
cmp "$prefix/share/man/man1/imgdefl.1" "$source/host/cli/imgdefl.1" || fail "the manual page is not host/cli/imgdefl.1"
[ -x "$prefix/bin/imgdefl" ] || fail "bin/imgdefl is not executable"

# The search paths of the installed binaries lead only into the prefix, never
# into the build folder.
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
[ "$(runpath "$prefix/bin/imgdefl")" = '$ORIGIN/../lib:$ORIGIN' ] || fail "bin/imgdefl's RUNPATH: $(runpath "$prefix/bin/imgdefl")"
[ "$(runpath "$prefix/lib/libimgdefl.so")" = '$ORIGIN' ] || fail "libimgdefl.so's RUNPATH: $(runpath "$prefix/lib/libimgdefl.so")"
# zlib, libpng and libtiff (and the coders libtiff brings) are loaded on first
# use, by decoding, --verify, --png, --tiff or an image input: a plain
# stream's process never maps them.
needed=$(readelf -d "$prefix/bin/imgdefl" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ "$needed" != *libz* && "$needed" != *libpng* && "$needed" != *libtiff* ]] ||
  fail "bin/imgdefl links zlib or the image libraries: $needed"

# pkg-config, as a host's build uses it.
pc() { PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config "$@"; }
flags=$(pc --cflags --libs imgdefl | xargs)
[ "$flags" = "-I$prefix/include -ldl" ] || fail "pkg-config --cflags --libs imgdefl: '$flags'"
module=$(pc --variable=module imgdefl)
[ "$module" = "$prefix/lib/libimgdefl.so" ] || fail "pkg-config --variable=module imgdefl: '$module'"
[ "$(pc --modversion imgdefl)" = "$(sed -n 's/^project(imgdefl VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")" ] ||
  fail "pkg-config --modversion imgdefl: $(pc --modversion imgdefl)"
cat >"$work/host.cpp" <<'HOST'
// A host in a few lines: the module named on the command line, loaded at run
// time; the size of its private area asked without an instance.
#include <dlfcn.h>
#include <stdio.h>

#include <imgdefl.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<FilterEntry>(dlsym(module, "VorMain"));
    if (entry == nullptr) return 1;
    const int32_t size = entry(nullptr, MSG_QUERY_PRIVATE_SIZE, 0, 0);
    printf("%d\n", size);
    return size > 0 ? 0 : 1;
}
HOST
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++20 "$@" "$work/host.cpp" -o "$work/host" $flags || fail "a host does not compile with pkg-config's flags"
answer=$("$work/host" "$module") || fail "the host cannot load $module and ask it (answer '$answer')"

# A C host: the header is C11 as well (the record's typedef, constants without
# a fixed type, its layout asserted). It drives one job as a host does: the
# record and the private area laid out and zeroed, the start, writes of at most
# MAX_WRITE_SIZE bytes, the finish; the next filter takes the pieces.
cat >"$work/host.c" <<'HOST'
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <imgdefl.h>

static int32_t VOR_CALL owner(FilterInstance *handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    (void)handle, (void)message, (void)wParam, (void)lParam;
    return 0;
}

// The next filter: every piece to standard output.
static int32_t VOR_CALL next(FilterInstance *handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    (void)handle;
    if ((message & MSG_NUMBER_MASK) != MSG_WRITE) return 0;
    const size_t count = (size_t)(wParam & 0xFFFF);
    return fwrite((const void *)lParam, 1, count, stdout) == count ? 0 : ERR_WRITE_FAILED;
}

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    FilterEntry entry;
    *(void **)&entry = dlsym(module, "VorMain");
    if (entry == NULL) return 1;
    const int32_t privateSize = entry(NULL, MSG_QUERY_PRIVATE_SIZE, 0, 0);
    if (privateSize <= 0) return 1;
    const size_t recordBytes = (sizeof(FilterInstance) + 15) & ~(size_t)15;
    // The record and the private area zeroed, as a host hands them over.
    const size_t instanceBytes = (recordBytes + (size_t)privateSize + 15) & ~(size_t)15;
    FilterInstance *filter = aligned_alloc(16, instanceBytes);
    FilterInstance ownerRecord = {0}, nextRecord = {0};
    if (filter == NULL) return 1;
    memset(filter, 0, instanceBytes);
    filter->privateOffset = (uint32_t)recordBytes;
    filter->filterId = 9;
    filter->ownerEntry = owner;
    filter->ownerHandle = &ownerRecord;
    filter->nextEntry = next;
    filter->nextHandle = &nextRecord;
    FILE *input = fopen(argv[2], "rb");
    if (input == NULL) return 1;
    static unsigned char piece[MAX_WRITE_SIZE];
    int32_t status = entry(filter, MSG_START, 0, 0);
    for (size_t n; status >= 0 && (n = fread(piece, 1, sizeof piece, input)) != 0;)
        status = entry(filter, MSG_WRITE, n, (intptr_t)piece);
    const int32_t finished = entry(filter, MSG_FINISH, 0, 0);
    if (status < 0 || finished < 0) {
        fprintf(stderr, "code %d, filter id %u\n", statusCode(status < 0 ? status : finished),
                statusFilterId(status < 0 ? status : finished));
        return 1;
    }
    return fclose(input) == 0 && fflush(stdout) == 0 ? 0 : 1;
}
HOST
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Wpedantic -Werror "$@" "$work/host.c" -o "$work/chost" $flags ||
  fail "a C11 host does not compile with pkg-config's flags"
seq 1 50000 >"$work/c-input"
"$work/chost" "$module" "$work/c-input" >"$work/c-stream" || fail "the C host cannot run a job through $module"
"$build/imgdefl" -c "$work/c-input" | cmp - "$work/c-stream" || fail "the C host's stream differs from the build's"

# The prefix copied elsewhere and the original removed: the copy's tool needs
# nothing but its own tree, not even an environment.
cp -a "$prefix" "$work/moved"
rm -rf "$prefix"
mkdir "$work/run"
cd "$work/run"
seq 1 100000 >numbers
cp numbers reference
env -i "$work/moved/bin/imgdefl" numbers || fail "the installed tool, moved, cannot compress"
"$build/imgdefl" -c reference | cmp - numbers.zz || fail "the installed tool's stream differs from the build's"
env -i "$work/moved/bin/imgdefl" -dc numbers.zz | cmp - reference || fail "the installed tool cannot decode its stream"
version=$(env -i "$work/moved/bin/imgdefl" -V) || fail "the installed tool cannot show its version"
# The module it loads is the copy's own, in lib/ beside bin/.
[[ "$version" == *"module "*"/moved/bin/../lib/libimgdefl.so: "* ]] || fail "imgdefl -V from the copy: $version"
# An image job loads the image libraries by itself, in an empty environment.
printf 'P5\n2 2\n255\n\001\002\003\004' >tiny.pgm
env -i "$work/moved/bin/imgdefl" --png --verify tiny.pgm || fail "the installed tool cannot write a PNG"
env -i "$work/moved/bin/imgdefl" --tiff --verify tiny.pgm || fail "the installed tool cannot write a TIFF"
echo "installed, moved and run: $(wc -c <numbers.zz) bytes written, module private area $answer bytes"
