// crosscheck.cpp: the native half of the cross-check of the 32-bit DLL.
//
//   crosscheck --inputs DIR [DATA_DIR]   writes the inputs for the DLL
//   crosscheck DIR                       checks the DLL's streams
//
// The inputs are the round-trip corpus of the engine's stream tests, made by
// the same generators of tests/support (std::mt19937 gives the same numbers on
// every platform), and the raster images of tests/make_test_data.sh in
// DATA_DIR: NAME.raw for every NAME in inputs.txt. The Wine test host
// compresses them through the DLL, adds inputs of its own, and lists in
// manifest.txt every NAME for which it wrote NAME.raw and the stream NAME.zlib.
// Each stream must decode with zlib and with libdeflate to its input, and the
// native library, given the same input through VorMain, must produce the same
// bytes: the encoder is byte-exact on every correct build, whatever its pointer
// width or calling convention. Exits 1 on any difference.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using Sample = NamedSample;

// The samples of the engine's round-trip test, named engine-NAME, and the raster
// images in dataDir cut to 1.5 MB as that test cuts them.
std::vector<Sample> engineCorpus(const std::string &dataDir) {
    std::vector<Sample> s;
    for (NamedSample &sample : roundTripSamples()) s.push_back({"engine-" + sample.name, std::move(sample.data)});
    if (!dataDir.empty()) {
        for (const char *name : {"photo.rgb", "photo.grey", "photo.rgba", "photo.bilevel"}) {
            Bytes data = readFile(dataDir + "/" + name);
            if (data.empty()) continue;
            if (data.size() > 1500000) data.resize(1500000);
            s.push_back({std::string("engine-corpus-") + name, data});
        }
    }
    return s;
}

bool writeFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

int writeInputs(const std::string &dir, const std::string &dataDir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::string list;
    for (const Sample &sample : engineCorpus(dataDir)) {
        if (!writeFile(dir + "/" + sample.name + ".raw", sample.data)) {
            std::printf("FAIL: cannot write %s/%s.raw\n", dir.c_str(), sample.name.c_str());
            return 1;
        }
        list += sample.name + "\n";
    }
    // Written last: the Wine host takes only a complete list.
    if (!writeFile(dir + "/inputs.txt", Bytes(list.begin(), list.end()))) {
        std::printf("FAIL: cannot write %s/inputs.txt\n", dir.c_str());
        return 1;
    }
    std::printf("ok   %s: the engine's round-trip corpus\n", dir.c_str());
    return 0;
}

std::vector<std::string> readList(const std::string &path) {
    std::vector<std::string> names;
    std::ifstream in(path);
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
    if (input.empty() || dllStream.empty()) {
        std::printf("FAIL %s: no input or no stream from the DLL\n", n);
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

int checkStreams(const std::string &dir) {
    const std::vector<std::string> names = readList(dir + "/manifest.txt");
    if (names.empty()) {
        std::printf("FAIL: no manifest of streams in %s\n", dir.c_str());
        return 1;
    }
    bool ok = true;
    // Every input handed to the DLL must have come back as a stream.
    for (const std::string &name : readList(dir + "/inputs.txt")) {
        bool listed = false;
        for (const std::string &m : names) listed = listed || m == name;
        if (!listed) {
            std::printf("FAIL %s: the DLL's host wrote no stream for it\n", name.c_str());
            ok = false;
        }
    }
    for (const std::string &name : names) ok = checkOne(dir, name) && ok;
    if (!runtimeClean()) {
        std::printf("FAIL: the native jobs left memory held in the runtime stand-in\n");
        ok = false;
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && argc <= 4 && std::strcmp(argv[1], "--inputs") == 0)
        return writeInputs(argv[2], argc == 4 ? argv[3] : "");
    if (argc == 2 && argv[1][0] != '-') return checkStreams(argv[1]);
    std::fprintf(stderr, "usage: crosscheck --inputs DIR [DATA_DIR]\n       crosscheck DIR\n");
    return 2;
}
