// imgdefl_bench: compression speed, size and memory of our engine and module
// against zlib and libdeflate over a corpus folder (bench/make_corpus.sh).
//
//   imgdefl_bench [--repeat N] [--scale-mb M] [--no-files] CORPUS_DIR
//       every file of CORPUS_DIR/{photo,synthetic,bilevel,context}, each codec
//       N times (default 5), the fastest run counted; then memory per job and
//       the memory of jobs of 1 MB and M MB (default 100).
//   imgdefl_bench --engine-once FILE
//       one engine job over FILE and nothing else worth measuring: for a
//       profiler (bench.sh --callgrind collects inside profiledEngineJob only).
//
// Single-threaded throughout. Before any figure is printed, each file's engine
// stream and module stream must be the same bytes and inflate to the input;
// otherwise the run fails with status 1.
#include <sys/utsname.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/codecs.h"

namespace {

// The codecs, in the order of the table's columns.
enum Codec { ENGINE, MODULE, ZLIB1, ZLIB6, LIBDEFLATE6, CODEC_COUNT };
const char *const CODEC_NAMES[CODEC_COUNT] = {"engine", "VorMain", "zlib-1", "zlib-6", "libdeflate-6"};

const char *const CLASSES[] = {"photo", "synthetic", "bilevel", "context"};
constexpr int CLASS_COUNT = 4;

struct CorpusFile {
    int klass;
    std::string name;  // class/file
    Bytes data;
    double seconds[CODEC_COUNT];  // fastest run
    size_t size[CODEC_COUNT];     // compressed bytes
    RuntimeStats memory;          // of a VorMain job
};

Bytes readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) benchFail("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

double secondsOf(const std::function<void()> &job) {
    const auto start = std::chrono::steady_clock::now();
    job();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double mbPerSecond(double bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

// Areas sized once per file, outside the timed jobs, as a host's buffers are.
struct Areas {
    Bytes engine, zlib, libdeflate;
    explicit Areas(size_t inputSize)
        : engine(engineAreaSize(inputSize)), zlib(zlibAreaSize(inputSize)), libdeflate(libdeflateAreaSize(inputSize)) {}
};

// Runs each codec once over the file, in column order, keeping the fastest time.
void measureOnce(CorpusFile *file, Areas *areas, ModuleBench *module, bool first) {
    const uint8_t *in = file->data.data();
    const size_t n = file->data.size();
    size_t sizes[CODEC_COUNT];
    double t[CODEC_COUNT];
    t[ENGINE] = secondsOf([&] { sizes[ENGINE] = compressEngine(in, n, &areas->engine); });
    t[MODULE] = secondsOf([&] { module->compress(in, n); });
    sizes[MODULE] = module->stream().size();
    t[ZLIB1] = secondsOf([&] { sizes[ZLIB1] = compressZlib(in, n, 1, &areas->zlib); });
    t[ZLIB6] = secondsOf([&] { sizes[ZLIB6] = compressZlib(in, n, 6, &areas->zlib); });
    t[LIBDEFLATE6] = secondsOf([&] { sizes[LIBDEFLATE6] = compressLibdeflate(in, n, 6, &areas->libdeflate); });
    if (first) {
        if (sizes[ENGINE] != sizes[MODULE] || std::memcmp(areas->engine.data(), module->stream().data(),
                                                          sizes[ENGINE]) != 0)
            benchFail(file->name + ": the engine's stream (" + std::to_string(sizes[ENGINE]) +
                      " bytes) and VorMain's (" + std::to_string(sizes[MODULE]) + " bytes) differ");
        checkInflates(areas->engine.data(), sizes[ENGINE], in, n, file->name);
        std::copy(sizes, sizes + CODEC_COUNT, file->size);
        std::copy(t, t + CODEC_COUNT, file->seconds);
        file->memory = module->stats();
        return;
    }
    for (int c = 0; c < CODEC_COUNT; c++) {
        if (sizes[c] != file->size[c])
            benchFail(file->name + ": " + CODEC_NAMES[c] + " gave another size on another run");
        file->seconds[c] = std::min(file->seconds[c], t[c]);
    }
    if (module->stats().peakBytes != file->memory.peakBytes ||
        module->stats().allocCalls[0] != file->memory.allocCalls[0] ||
        module->stats().allocCalls[1] != file->memory.allocCalls[1])
        benchFail(file->name + ": VorMain's memory use changed from one run to the next");
}

std::string withCommas(uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

struct Totals {
    double input = 0;
    double seconds[CODEC_COUNT] = {};
    double size[CODEC_COUNT] = {};
    void add(const CorpusFile &f) {
        input += double(f.data.size());
        for (int c = 0; c < CODEC_COUNT; c++) {
            seconds[c] += f.seconds[c];
            size[c] += double(f.size[c]);
        }
    }
};

void printSpeedRow(const char *label, const Totals &t) {
    std::printf("%-34s %8.2f", label, t.input / 1e6);
    for (int c = 0; c < CODEC_COUNT; c++)
        std::printf("  %7.1f %5.2fx", mbPerSecond(t.input, t.seconds[c]), t.seconds[ZLIB6] / t.seconds[c]);
    std::printf("\n");
}

void printSizeRow(const char *label, const Totals &t) {
    std::printf("%-34s %12s", label, withCommas(uint64_t(t.input)).c_str());
    for (int c = 0; c < CODEC_COUNT; c++) {
        if (c == MODULE) continue;  // the same bytes as the engine's, checked
        std::printf("  %12s %5.1f%%", withCommas(uint64_t(t.size[c])).c_str(), 100.0 * t.size[c] / t.input);
    }
    std::printf("  %8.3f\n", t.size[ENGINE] / t.size[ZLIB6]);
}

void printHeader(const char *title, bool speed) {
    std::printf("\n%s\n", title);
    if (speed) {
        std::printf("%-34s %8s", "", "input MB");
        for (int c = 0; c < CODEC_COUNT; c++) std::printf("  %-14s", CODEC_NAMES[c]);
    } else {
        std::printf("%-34s %12s", "", "input bytes");
        for (int c = 0; c < CODEC_COUNT; c++)
            if (c != MODULE) std::printf("  %-19s", c == ENGINE ? "engine = VorMain" : CODEC_NAMES[c]);
        std::printf("  %s", "engine/zlib-6");
    }
    std::printf("\n");
}

void printTables(const std::vector<CorpusFile> &files, bool perFile, int repeat) {
    Totals classes[CLASS_COUNT], all;
    for (const CorpusFile &f : files) {
        classes[f.klass].add(f);
        all.add(f);
    }
    char title[200];
    std::snprintf(title, sizeof title,
                  "Speed: MB/s (10^6 input bytes per second, fastest of %d runs, one thread), then zlib-6's "
                  "time / the codec's time (above 1 = faster than zlib-6)",
                  repeat);
    printHeader(title, true);
    if (perFile)
        for (const CorpusFile &f : files) {
            Totals one;
            one.add(f);
            printSpeedRow(f.name.c_str(), one);
        }
    for (int k = 0; k < CLASS_COUNT; k++)
        if (classes[k].input > 0) printSpeedRow((std::string("[") + CLASSES[k] + "]").c_str(), classes[k]);
    printSpeedRow("[total]", all);

    printHeader("Compressed size: bytes, and percent of the input; last column: engine size / zlib-6 size", false);
    if (perFile)
        for (const CorpusFile &f : files) {
            Totals one;
            one.add(f);
            printSizeRow(f.name.c_str(), one);
        }
    for (int k = 0; k < CLASS_COUNT; k++)
        if (classes[k].input > 0) printSizeRow((std::string("[") + CLASSES[k] + "]").c_str(), classes[k]);
    printSizeRow("[total]", all);
}

void printMemory(const std::vector<CorpusFile> &files) {
    std::printf("\nMemory per VorMain job: the most bytes held from the host runtime at once, and the "
                "allocations made (HostAlloc + HostAllocBuffer)\n");
    std::printf("%-34s %12s %12s %12s\n", "", "input bytes", "peak bytes", "allocations");
    for (const CorpusFile &f : files)
        std::printf("%-34s %12s %12s %12s\n", f.name.c_str(), withCommas(f.data.size()).c_str(),
                    withCommas(f.memory.peakBytes).c_str(),
                    withCommas(f.memory.allocCalls[0] + f.memory.allocCalls[1]).c_str());
}

// A smooth RGB raster with a little noise, as a scanner or renderer gives: the
// same bytes for the same size.
Bytes syntheticRaster(size_t size) {
    Bytes out(size);
    std::mt19937 rng(20240601);
    const size_t width = 1024;
    for (size_t i = 0; i < size; i++) {
        const size_t pixel = i / 3, x = pixel % width, y = pixel / width;
        const size_t channel = i % 3;
        out[i] = uint8_t(((x * (channel + 1) + y * 2) / 3 + rng() % 4) & 0xFF);
    }
    return out;
}

Bytes repeatedTo(const Bytes &unit, size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; i += unit.size())
        std::memcpy(out.data() + i, unit.data(), std::min(unit.size(), size - i));
    return out;
}

// The memory of a job must not grow with its input: every buffer is sized by
// the window and the block, never by the stream.
void printScaling(const std::vector<CorpusFile> &files, size_t largeMb) {
    const CorpusFile *photo = nullptr;
    for (const CorpusFile &f : files)
        if (f.klass == 0 && (photo == nullptr || f.data.size() > photo->data.size())) photo = &f;
    struct Source {
        std::string name;
        std::function<Bytes(size_t)> make;
    };
    std::vector<Source> sources;
    if (photo != nullptr)
        sources.push_back({photo->name + " repeated", [photo](size_t n) { return repeatedTo(photo->data, n); }});
    sources.push_back({"synthetic RGB raster", syntheticRaster});

    std::printf("\nMemory against input size, per VorMain job (each stream checked with zlib)\n");
    std::printf("%-34s %12s %12s %12s %10s  %s\n", "", "input bytes", "peak bytes", "allocations", "MB/s",
                "peak");
    ModuleBench module;
    for (const Source &source : sources) {
        uint64_t smallPeak = 0;
        for (size_t mb : {size_t(1), largeMb}) {
            const Bytes input = source.make(mb * 1000000);
            const double seconds = secondsOf([&] { module.compress(input.data(), input.size()); });
            checkInflates(module.stream().data(), module.stream().size(), input.data(), input.size(),
                          source.name);
            const RuntimeStats &s = module.stats();
            const char *verdict = "";
            if (mb == 1)
                smallPeak = s.peakBytes;
            else
                verdict = s.peakBytes == smallPeak ? "the same as for 1 MB" : "NOT THE SAME AS FOR 1 MB";
            std::printf("%-34s %12s %12s %12s %10.1f  %s\n", source.name.c_str(), withCommas(input.size()).c_str(),
                        withCommas(s.peakBytes).c_str(), withCommas(s.allocCalls[0] + s.allocCalls[1]).c_str(),
                        mbPerSecond(double(input.size()), seconds), verdict);
        }
    }
}

void printMachine() {
    std::string cpu = "unknown processor";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    std::printf("imgdefl_bench on %s, %s %s; compiler %s%s; zlib %s, libdeflate %s\n", cpu.c_str(), u.sysname,
                u.release, __VERSION__,
#ifdef NDEBUG
                "",
#else
                " (assertions on: not a release build)",
#endif
                zlibVersion(), LIBDEFLATE_VERSION_STRING);
}

}  // namespace

// One engine job, kept out of line under a plain name so that a profiler can be
// told to collect inside it only.
extern "C" __attribute__((noinline)) size_t profiledEngineJob(const uint8_t *input, size_t size, Bytes *area) {
    return compressEngine(input, size, area);
}

namespace {

int engineOnce(const std::string &path) {
    const Bytes input = readWholeFile(path);
    Bytes area(engineAreaSize(input.size()));
    const size_t size = profiledEngineJob(input.data(), input.size(), &area);
    checkInflates(area.data(), size, input.data(), input.size(), path);
    std::printf("%s: %zu bytes -> %zu bytes\n", path.c_str(), input.size(), size);
    return 0;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: imgdefl_bench [--repeat N] [--scale-mb M] [--no-files] CORPUS_DIR\n"
                 "       imgdefl_bench --engine-once FILE\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    int repeat = 5;
    size_t scaleMb = 100;
    bool perFile = true;
    std::string corpus;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--scale-mb" && i + 1 < argc) {
            scaleMb = size_t(std::max(2, std::atoi(argv[++i])));
        } else if (arg == "--no-files") {
            perFile = false;
        } else if (arg == "--engine-once" && i + 1 < argc) {
            return engineOnce(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-' && corpus.empty()) {
            corpus = arg;
        } else {
            usage();
        }
    }
    if (corpus.empty()) usage();

    std::vector<CorpusFile> files;
    for (int k = 0; k < CLASS_COUNT; k++)
        for (const std::string &name : filesIn(corpus + "/" + CLASSES[k])) {
            CorpusFile f{};
            f.klass = k;
            f.name = std::string(CLASSES[k]) + "/" + name;
            f.data = readWholeFile(corpus + "/" + f.name);
            if (!f.data.empty()) files.push_back(std::move(f));
        }
    if (files.empty()) benchFail("no corpus files under " + corpus + " (make it with bench/make_corpus.sh)");

    printMachine();
    ModuleBench module;
    for (CorpusFile &f : files) {
        Areas areas(f.data.size());
        // Every codec's runs are spread over the whole measurement instead of
        // made back to back, so that a burst of noise spoils one run of each
        // at most.
        for (int r = 0; r < repeat; r++) measureOnce(&f, &areas, &module, r == 0);
    }
    std::printf("%zu files checked: the engine's and VorMain's streams are the same bytes and inflate to the "
                "input; VorMain's pieces are 8192 bytes but the last\n",
                files.size());
    printTables(files, perFile, repeat);
    printMemory(files);
    printScaling(files, scaleMb);
    return 0;
}
