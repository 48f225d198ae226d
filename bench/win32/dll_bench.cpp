// dll_bench.cpp: the 32-bit DLL as it ships, timed under Wine beside 32-bit
// zlib level 6 in the same process. Loads IMGDEFL.OVW as the host toolkit does
// (LoadLibrary, VorMain by ordinal 1), and per input file runs one job through
// the chain stand-in (writes of 65535 bytes, pieces of 8192), timing from
// MSG_START to the return of MSG_FINISH only, and one zlib compress2 at level
// 6 over the same bytes; fastest of --repeat runs each.
//
//   dll_bench.exe DIR [--repeat N] [--tsv FILE]
//   dll_bench.exe DIR [--repeat N] --peer FILE
//
// DIR holds inputs.txt (one NAME a line, CLASS-FILE: the class is the part
// before the first '-') and NAME.raw for each; the DLL's stream of each goes to
// NAME.zlib and the names to manifest.txt, for the native cross-check program
// that decodes the streams and compares them with the native library's. Prints
// a table by class; with --tsv, appends `speed` rows (codecs VorMain-win32 and
// zlib-win32) to FILE, writing the header first when FILE is new.
//
// With --peer, another build of the module (FILE, under another name) takes
// zlib's place: the two builds' jobs alternate in the one process, drawing on
// the same runtime, so that a job of either meets the same heap addresses and
// the same load on the machine; the table then compares the DLL with the
// peer (its figures in zlib's columns), and every peer stream must equal the
// DLL's. No TSV rows in this mode.
//
// Not a test: nothing is compared with a limit. Exits 1 when a job fails or a
// file cannot be read or written.
#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "filter/imgdefl.h"
#include "host/chain/filter_chain.h"
#include "host/runtime/runtime_control.h"
#include "resources/version.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t MAX_WRITE = 65535;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "dll_bench: %s\n", what.c_str());
    std::exit(1);
}

FilterEntry vorMain = nullptr;
FilterEntry peerMain = nullptr;  // with --peer: the other build's entry point

double now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / double(frequency.QuadPart);
}

// One VorMain job over input; the stream into *stream; the seconds from
// MSG_START to the return of MSG_FINISH. The chain is made before the clock
// starts, as a host has its chain before a job.
double timeDllJob(FilterEntry entry, const Bytes &input, Bytes *stream) {
    FilterChain chain(7, uint32_t(entry(nullptr, MSG_QUERY_PRIVATE_SIZE, 0, 0)));
    chain.next.received.reserve(input.size() + input.size() / 8 + 1024);
    FilterInstance *filter = chain.filter();
    const double start = now();
    int32_t status = entry(filter, MSG_START, 0, 0);
    for (size_t at = 0; status >= 0 && at < input.size(); at += MAX_WRITE) {
        const size_t n = std::min(MAX_WRITE, input.size() - at);
        status = entry(filter, MSG_WRITE, n, reinterpret_cast<intptr_t>(input.data() + at));
    }
    if (status >= 0) status = entry(filter, MSG_FINISH, 0, 0);
    const double seconds = now() - start;
    if (status < 0) fail("a job failed with status " + std::to_string(status));
    *stream = chain.next.received;
    return seconds;
}

double timeZlibJob(const Bytes &input, size_t *outSize) {
    Bytes out(compressBound(uLong(input.size())));
    uLongf size = uLongf(out.size());
    const double start = now();
    const int result = compress2(out.data(), &size, input.data(), uLong(input.size()), 6);
    const double seconds = now() - start;
    if (result != Z_OK) fail("compress2 failed: " + std::to_string(result));
    *outSize = size;
    return seconds;
}

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Totals {
    std::string name;
    uint64_t input = 0, dllOut = 0, zlibOut = 0;
    double dllSeconds = 0, zlibSeconds = 0;
    void add(const Totals &t) {
        input += t.input;
        dllOut += t.dllOut;
        zlibOut += t.zlibOut;
        dllSeconds += t.dllSeconds;
        zlibSeconds += t.zlibSeconds;
    }
};

void printRow(const Totals &t) {
    const double mb = double(t.input) / 1e6;
    std::printf("%-40s %8.2f %9.1f %9.1f %8.2fx %12llu %12llu\n", t.name.c_str(), mb, mb / t.dllSeconds,
                mb / t.zlibSeconds, t.zlibSeconds / t.dllSeconds, static_cast<unsigned long long>(t.dllOut),
                static_cast<unsigned long long>(t.zlibOut));
}

// The rows of the benchmark's TSV schema (bench/tsv.h), written here because
// the native writer does not build for Windows.
void writeTsv(const std::string &path, const std::vector<Totals> &rows) {
    FILE *probe = std::fopen(path.c_str(), "rb");
    bool fresh = probe == nullptr;
    if (probe != nullptr) {
        fresh = std::fgetc(probe) == EOF;
        std::fclose(probe);
    }
    FILE *tsv = std::fopen(path.c_str(), "ab");
    if (tsv == nullptr) fail("cannot open " + path);
    if (fresh) {
        std::fprintf(tsv, "# machine: Wine, 32-bit Windows process\n# zlib-win32: %s\n", zlibVersion());
        std::fprintf(tsv, "kind\tclass\tcodec\tparam\tthreads\tinput_bytes\toutput_bytes\tseconds\tmb_per_s\t"
                          "peak_bytes\ttool\n");
    }
    for (const Totals &t : rows) {
        const unsigned long long input = t.input;
        std::fprintf(tsv, "speed\t%s\tVorMain-win32\t\t1\t%llu\t%llu\t%.6f\t%.3f\t\t0\n", t.name.c_str(), input,
                     static_cast<unsigned long long>(t.dllOut), t.dllSeconds, double(input) / 1e6 / t.dllSeconds);
        std::fprintf(tsv, "speed\t%s\tzlib-win32\t6\t1\t%llu\t%llu\t%.6f\t%.3f\t\t0\n", t.name.c_str(), input,
                     static_cast<unsigned long long>(t.zlibOut), t.zlibSeconds, double(input) / 1e6 / t.zlibSeconds);
    }
    std::fclose(tsv);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) fail("usage: dll_bench.exe DIR [--repeat N] [--tsv FILE]");
    const std::string dir = argv[1];
    int repeat = 5;
    std::string tsvPath;
    std::string peerPath;
    for (int i = 2; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--tsv" && i + 1 < argc) {
            tsvPath = argv[++i];
        } else if (arg == "--peer" && i + 1 < argc) {
            peerPath = argv[++i];
        } else {
            fail("unknown argument " + arg);
        }
    }
    HMODULE module = LoadLibraryA(IMGDEFL_ORIGINAL_FILENAME);
    if (module == nullptr) fail("cannot load " IMGDEFL_ORIGINAL_FILENAME);
    const FARPROC entry = GetProcAddress(module, MAKEINTRESOURCEA(1));
    if (entry == nullptr) fail("no export at ordinal 1");
    std::memcpy(&vorMain, &entry, sizeof(vorMain));
    if (!peerPath.empty()) {
        if (!tsvPath.empty()) fail("--peer writes no TSV rows");
        HMODULE peer = LoadLibraryA(peerPath.c_str());
        if (peer == nullptr || peer == module) fail("cannot load " + peerPath + " beside " IMGDEFL_ORIGINAL_FILENAME);
        const FARPROC peerEntry = GetProcAddress(peer, MAKEINTRESOURCEA(1));
        if (peerEntry == nullptr) fail(peerPath + " has no export at ordinal 1");
        std::memcpy(&peerMain, &peerEntry, sizeof(peerMain));
    }
    // No poisoning of unfilled blocks while timing: a real host runtime has none.
    runtimeSetPoison(0);

    std::vector<std::string> names;
    {
        std::ifstream list(dir + "/inputs.txt");
        for (std::string line; std::getline(list, line);)
            if (!line.empty()) names.push_back(line);
    }
    if (names.empty()) fail("no inputs listed in " + dir + "/inputs.txt");

    // The other codec's columns: zlib's, or the peer's.
    const std::string other = peerMain == nullptr ? "zlib" : "peer";
    const std::string beside = peerMain == nullptr ? std::string("zlib ") + zlibVersion() + " level 6" : peerPath;
    std::printf("IMGDEFL.OVW under Wine beside %s, fastest of %d runs a file, one thread\n", beside.c_str(), repeat);
    std::printf("%-40s %8s %9s %9s %9s %12s %12s\n", "", "input MB", "DLL MB/s", (other + " MB/s").c_str(),
                ("DLL/" + other).c_str(), "DLL bytes", (other + " bytes").c_str());
    std::vector<Totals> classes;
    std::string manifest;
    for (const std::string &name : names) {
        const Bytes input = readFile(dir + "/" + name + ".raw");
        if (input.empty()) fail(name + ".raw is empty");
        Totals file{name};
        file.input = input.size();
        Bytes stream;
        file.dllSeconds = 1e30;
        file.zlibSeconds = 1e30;
        // Alternating, so that a burst of load on the machine meets both.
        for (int r = 0; r < repeat; r++) {
            file.dllSeconds = std::min(file.dllSeconds, timeDllJob(vorMain, input, &stream));
            if (peerMain != nullptr) {
                Bytes peerStream;
                file.zlibSeconds = std::min(file.zlibSeconds, timeDllJob(peerMain, input, &peerStream));
                if (peerStream != stream) fail(name + ": the peer's stream differs from the DLL's");
                file.zlibOut = peerStream.size();
                continue;
            }
            size_t zlibSize = 0;
            file.zlibSeconds = std::min(file.zlibSeconds, timeZlibJob(input, &zlibSize));
            file.zlibOut = zlibSize;
        }
        file.dllOut = stream.size();
        std::ofstream out(dir + "/" + name + ".zlib", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
        if (!out) fail("cannot write " + name + ".zlib");
        manifest += name + "\n";
        printRow(file);
        const std::string klass = name.substr(0, name.find('-'));
        auto it = std::find_if(classes.begin(), classes.end(), [&](const Totals &t) { return t.name == klass; });
        if (it == classes.end()) {
            classes.push_back(Totals{klass});
            it = classes.end() - 1;
        }
        it->add(file);
    }
    std::ofstream(dir + "/manifest.txt", std::ios::binary | std::ios::trunc) << manifest;

    std::vector<Totals> rows;
    Totals raster{"raster total"}, all{"all files"};
    for (const Totals &c : classes) {
        rows.push_back(c);
        rows.back().name = c.name;
        if (c.name == "photo" || c.name == "synthetic" || c.name == "bilevel") raster.add(c);
        all.add(c);
    }
    std::printf("\n");
    for (const Totals &c : rows) printRow(Totals{"[" + c.name + "]", c.input, c.dllOut, c.zlibOut, c.dllSeconds,
                                                 c.zlibSeconds});
    printRow(Totals{"[raster total]", raster.input, raster.dllOut, raster.zlibOut, raster.dllSeconds,
                    raster.zlibSeconds});
    printRow(Totals{"[all files]", all.input, all.dllOut, all.zlibOut, all.dllSeconds, all.zlibSeconds});
    if (peerMain != nullptr) return 0;
    std::printf("\nGoal: the DLL's throughput on the raster total / 32-bit zlib-6's: %.2fx (at least 2.7x)\n",
                raster.zlibSeconds / raster.dllSeconds);
    rows.push_back(raster);
    rows.push_back(all);
    if (!tsvPath.empty()) writeTsv(tsvPath, rows);
    return 0;
}
