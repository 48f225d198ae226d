// crosscheck.cpp: the native half of the cross-check of the 32-bit DLL.
//
//   crosscheck STREAMS_DIR
//
// STREAMS_DIR holds what the Wine test host wrote: for every name in
// manifest.txt the input NAME.raw and the DLL's stream NAME.zlib. Each stream
// must decode with zlib and with libdeflate to its input, and the native
// library, given the same input through VorMain, must produce the same bytes:
// the encoder is byte-exact on every correct build, whatever its pointer width
// or calling convention. Exits 1 on any difference.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

std::vector<std::string> manifest(const std::string &dir) {
    std::vector<std::string> names;
    std::ifstream in(dir + "/manifest.txt");
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

// Where two streams first differ, for the report.
size_t firstDifference(const Bytes &a, const Bytes &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    return i;
}

bool checkOne(const std::string &dir, const std::string &name) {
    const Bytes input = readFile(dir + "/" + name + ".raw");
    const Bytes dllStream = readFile(dir + "/" + name + ".zlib");
    const char *n = name.c_str();
    if (dllStream.empty()) {
        std::printf("FAIL %s: no stream from the DLL\n", n);
        return false;
    }
    bool ok = true;
    Bytes decoded;
    if (!inflateWithZlib(dllStream, &decoded) || decoded != input) {
        std::printf("FAIL %s: zlib does not decode the DLL's stream to its input\n", n);
        ok = false;
    }
    if (!inflateWithLibdeflate(dllStream, input.size(), &decoded) || decoded != input) {
        std::printf("FAIL %s: libdeflate does not decode the DLL's stream to its input\n", n);
        ok = false;
    }
    const ModuleRun native = compressWithModule(input);
    if (native.startStatus != 0 || native.writeStatus != 0 || native.finishStatus != 0) {
        std::printf("FAIL %s: the native library failed (%d %d %d)\n", n, native.startStatus, native.writeStatus,
                    native.finishStatus);
        ok = false;
    } else if (native.stream != dllStream) {
        std::printf("FAIL %s: native stream of %zu bytes, DLL stream of %zu, first difference at byte %zu\n", n,
                    native.stream.size(), dllStream.size(), firstDifference(native.stream, dllStream));
        ok = false;
    }
    if (ok) std::printf("ok   %s: %zu bytes -> %zu, same on both builds\n", n, input.size(), dllStream.size());
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: crosscheck STREAMS_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<std::string> names = manifest(dir);
    if (names.empty()) {
        std::printf("FAIL: no manifest of streams in %s\n", dir.c_str());
        return 1;
    }
    bool ok = true;
    for (const std::string &name : names) ok = checkOne(dir, name) && ok;
    if (!runtimeClean()) {
        std::printf("FAIL: the native jobs left memory held in the runtime stand-in\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
