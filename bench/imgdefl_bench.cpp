// imgdefl_bench: compression speed, size and memory of our engine and module
// against zlib and libdeflate over a corpus folder (bench/make_corpus.sh).
//
//   imgdefl_bench [--repeat N] [--scale-mb M] [--no-files] [--quick]
//                 [--codecs LIST] CORPUS_DIR
//       every file of CORPUS_DIR/{photo,synthetic,bilevel,context}, each codec
//       N times (default 5), the fastest run counted; then memory per job and
//       the memory of jobs of 1 MB and M MB (default 100). --quick is
//       --repeat 2 --scale-mb 20 --no-files (later options still count).
//       LIST: some of engine,VorMain,zlib-1,zlib-6,libdeflate-6 (default all).
//   imgdefl_bench --engine-once FILE
//       one engine job over FILE and nothing else worth measuring: for a
//       profiler (bench.sh --callgrind collects inside profiledEngineJob only).
//
// Single-threaded throughout. Before any figure is printed, each file's engine
// stream and module stream must be the same bytes and inflate to the input
// with zlib and with libdeflate; otherwise the run fails with status 1. The
// goals are reported, never enforced: a slow run is still a run.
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
#include <sstream>
#include <string>
#include <vector>

#include "bench/codecs.h"

namespace {

// The codecs, in the order of the table's columns.
enum Codec { ENGINE, MODULE, ZLIB1, ZLIB6, LIBDEFLATE6, CODEC_COUNT };
const char *const CODEC_NAMES[CODEC_COUNT] = {"engine", "VorMain", "zlib-1", "zlib-6", "libdeflate-6"};

// The classes, by folder. The first three are rasters, which the goals are
// about; context holds the yardsticks (text, an executable, random bytes) and
// stays out of the raster total.
enum Class { PHOTO, SYNTHETIC, BILEVEL, CONTEXT, CLASS_COUNT };
const char *const CLASSES[CLASS_COUNT] = {"photo", "synthetic", "bilevel", "context"};

// Peak memory bound per job in the 64-bit build.
constexpr uint64_t PEAK_BOUND = 1u << 20;

struct Options {
    int repeat = 5;
    size_t scaleMb = 100;
    bool perFile = true;
    bool enabled[CODEC_COUNT] = {true, true, true, true, true};
};
Options options;

bool on(int codec) { return options.enabled[codec]; }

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

// Output areas sized once for the largest file, outside the timed jobs, as a
// host's buffers are; the vectors are zero-filled, so no first touch of a page
// lands in a timed job either.
struct Areas {
    Bytes engine, zlib, libdeflate;
    explicit Areas(size_t inputSize)
        : engine(engineAreaSize(inputSize)), zlib(zlibAreaSize(inputSize)), libdeflate(libdeflateAreaSize(inputSize)) {}
};

// Both decoders must give the input back from the stream: zlib stops at the
// trailer and checks the Adler-32, libdeflate is strict about the codes.
void checkStream(const uint8_t *stream, size_t size, const CorpusFile &file, const char *whose) {
    checkInflates(stream, size, file.data.data(), file.data.size(), file.name + " (" + whose + ")");
    checkLibdeflateInflates(stream, size, file.data.data(), file.data.size(), file.name + " (" + whose + ")");
}

// Runs each chosen codec once over the file, in column order, keeping the
// fastest time. The first run of a file checks the streams instead of
// comparing with an earlier run.
void measureOnce(CorpusFile *file, Areas *areas, ModuleBench *module, bool first) {
    const uint8_t *in = file->data.data();
    const size_t n = file->data.size();
    size_t sizes[CODEC_COUNT] = {};
    double t[CODEC_COUNT] = {};
    if (on(ENGINE)) t[ENGINE] = secondsOf([&] { sizes[ENGINE] = compressEngine(in, n, &areas->engine); });
    if (on(MODULE)) {
        t[MODULE] = secondsOf([&] { module->compress(in, n); });
        sizes[MODULE] = module->stream().size();
    }
    if (on(ZLIB1)) t[ZLIB1] = secondsOf([&] { sizes[ZLIB1] = compressZlib(in, n, 1, &areas->zlib); });
    if (on(ZLIB6)) t[ZLIB6] = secondsOf([&] { sizes[ZLIB6] = compressZlib(in, n, 6, &areas->zlib); });
    if (on(LIBDEFLATE6))
        t[LIBDEFLATE6] = secondsOf([&] { sizes[LIBDEFLATE6] = compressLibdeflate(in, n, 6, &areas->libdeflate); });
    if (first) {
        if (on(ENGINE) && on(MODULE) &&
            (sizes[ENGINE] != sizes[MODULE] ||
             std::memcmp(areas->engine.data(), module->stream().data(), sizes[ENGINE]) != 0))
            benchFail(file->name + ": the engine's stream (" + std::to_string(sizes[ENGINE]) +
                      " bytes) and VorMain's (" + std::to_string(sizes[MODULE]) + " bytes) differ");
        if (on(ENGINE)) checkStream(areas->engine.data(), sizes[ENGINE], *file, "engine");
        if (on(MODULE)) {
            if (!on(ENGINE)) checkStream(module->stream().data(), sizes[MODULE], *file, "VorMain");
            file->memory = module->stats();
        }
        std::copy(sizes, sizes + CODEC_COUNT, file->size);
        std::copy(t, t + CODEC_COUNT, file->seconds);
        return;
    }
    for (int c = 0; c < CODEC_COUNT; c++) {
        if (!on(c)) continue;
        if (sizes[c] != file->size[c])
            benchFail(file->name + ": " + CODEC_NAMES[c] + " gave another size on another run");
        file->seconds[c] = std::min(file->seconds[c], t[c]);
    }
    if (on(MODULE) && (module->stats().peakBytes != file->memory.peakBytes ||
                       module->stats().allocCalls[0] != file->memory.allocCalls[0] ||
                       module->stats().allocCalls[1] != file->memory.allocCalls[1]))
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
    int files = 0;
    double input = 0;
    double seconds[CODEC_COUNT] = {};
    double size[CODEC_COUNT] = {};
    uint64_t leastPeak = UINT64_MAX, mostPeak = 0, allocations = 0;
    void add(const CorpusFile &f) {
        files++;
        input += double(f.data.size());
        for (int c = 0; c < CODEC_COUNT; c++) {
            seconds[c] += f.seconds[c];
            size[c] += double(f.size[c]);
        }
        leastPeak = std::min(leastPeak, f.memory.peakBytes);
        mostPeak = std::max(mostPeak, f.memory.peakBytes);
        allocations += f.memory.allocCalls[0] + f.memory.allocCalls[1];
    }
    // Time as a multiple of zlib-6's time over the same bytes; 0 when unknown.
    double timeRatio(int c) const { return on(c) && on(ZLIB6) && seconds[ZLIB6] > 0 ? seconds[c] / seconds[ZLIB6] : 0; }
    // How much longer VorMain took than the engine, in percent.
    double moduleOverEngine() const { return 100.0 * (seconds[MODULE] / seconds[ENGINE] - 1); }
};

// The table's rows: per file (optional), per raster class, the raster total,
// then the context files one by one (always: they are few and each stands for
// something else), the context class and every file together.
struct Row {
    std::string label;
    Totals totals;
};

std::vector<Row> tableRows(const std::vector<CorpusFile> &files) {
    std::vector<Row> rows;
    Totals classes[CLASS_COUNT], rasters, all;
    for (const CorpusFile &f : files) {
        classes[f.klass].add(f);
        if (f.klass != CONTEXT) rasters.add(f);
        all.add(f);
    }
    auto one = [](const CorpusFile &f) {
        Row r{f.name, {}};
        r.totals.add(f);
        return r;
    };
    if (options.perFile)
        for (const CorpusFile &f : files)
            if (f.klass != CONTEXT) rows.push_back(one(f));
    for (int k = 0; k < CONTEXT; k++)
        if (classes[k].files > 0) rows.push_back({std::string("[") + CLASSES[k] + "]", classes[k]});
    if (rasters.files > 0) rows.push_back({"[raster total]", rasters});
    for (const CorpusFile &f : files)
        if (f.klass == CONTEXT) rows.push_back(one(f));
    if (classes[CONTEXT].files > 0) rows.push_back({"[context]", classes[CONTEXT]});
    rows.push_back({"[all files]", all});
    return rows;
}

constexpr int LABEL = 36;

void printSpeed(const std::vector<Row> &rows) {
    std::printf("\nSpeed: MB/s = 10^6 input bytes per second, fastest of %d run%s per file, one thread;\n"
                "t/z6 = the codec's time / zlib-6's time over the same bytes (below 1 = faster than zlib-6)\n",
                options.repeat, options.repeat == 1 ? "" : "s");
    if (on(ENGINE) && on(MODULE))
        std::printf("VorMain-engine = how much longer VorMain with its 8192-byte pieces took than the engine "
                    "with one large output area\n");
    std::printf("%-*s %8s", LABEL, "", "input MB");
    for (int c = 0; c < CODEC_COUNT; c++)
        if (on(c)) std::printf("  %-13s", CODEC_NAMES[c]);
    if (on(ENGINE) && on(MODULE)) std::printf("  %s", "VorMain-engine");
    std::printf("\n%-*s %8s", LABEL, "", "");
    for (int c = 0; c < CODEC_COUNT; c++)
        if (on(c)) std::printf("  %6s %6s", "MB/s", "t/z6");
    std::printf("\n");
    for (const Row &row : rows) {
        const Totals &t = row.totals;
        std::printf("%-*s %8.2f", LABEL, row.label.c_str(), t.input / 1e6);
        for (int c = 0; c < CODEC_COUNT; c++) {
            if (!on(c)) continue;
            std::printf("  %6.1f", mbPerSecond(t.input, t.seconds[c]));
            if (on(ZLIB6))
                std::printf(" %6.2f", t.timeRatio(c));
            else
                std::printf(" %6s", "-");
        }
        if (on(ENGINE) && on(MODULE)) std::printf("  %+13.1f%%", t.moduleOverEngine());
        std::printf("\n");
    }
}

void printSizes(const std::vector<Row> &rows) {
    const bool ours = on(ENGINE) || on(MODULE);
    const int oursColumn = on(ENGINE) ? ENGINE : MODULE;
    std::printf("\nCompressed size: bytes, and percent of the input%s\n",
                ours && on(ZLIB6) ? "; last column: our size / zlib-6's size" : "");
    std::printf("%-*s %12s", LABEL, "", "input bytes");
    for (int c = 0; c < CODEC_COUNT; c++) {
        if (!on(c) || (c == MODULE && on(ENGINE))) continue;
        std::printf("  %-19s", c == oursColumn && on(ENGINE) && on(MODULE) ? "engine = VorMain" : CODEC_NAMES[c]);
    }
    if (ours && on(ZLIB6)) std::printf("  %s", "ours/zlib-6");
    std::printf("\n");
    for (const Row &row : rows) {
        const Totals &t = row.totals;
        std::printf("%-*s %12s", LABEL, row.label.c_str(), withCommas(uint64_t(t.input)).c_str());
        for (int c = 0; c < CODEC_COUNT; c++) {
            if (!on(c) || (c == MODULE && on(ENGINE))) continue;  // the same bytes as the engine's, checked
            std::printf("  %12s %5.1f%%", withCommas(uint64_t(t.size[c])).c_str(), 100.0 * t.size[c] / t.input);
        }
        if (ours && on(ZLIB6)) std::printf("  %11.3f", t.size[oursColumn] / t.size[ZLIB6]);
        std::printf("\n");
    }
}

void printMemory(const std::vector<Row> &rows) {
    std::printf("\nMemory per VorMain job: the most bytes held from the host runtime at once (least and most "
                "over the jobs of the row),\nand the allocations made (HostAlloc + HostAllocBuffer), all and per "
                "10^6 input bytes\n");
    std::printf("%-*s %5s %12s %10s %10s %12s %8s\n", LABEL, "", "jobs", "input bytes", "least peak", "most peak",
                "allocations", "per MB");
    for (const Row &row : rows) {
        const Totals &t = row.totals;
        std::printf("%-*s %5d %12s %10s %10s %12s %8.0f\n", LABEL, row.label.c_str(), t.files,
                    withCommas(uint64_t(t.input)).c_str(), withCommas(t.leastPeak).c_str(),
                    withCommas(t.mostPeak).c_str(), withCommas(t.allocations).c_str(),
                    double(t.allocations) / (t.input / 1e6));
    }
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

struct Scaling {
    bool run = false;
    bool same = true;      // every large job's peak equals its small job's
    uint64_t mostPeak = 0; // over every scaling job
};

// The memory of a job must not grow with its input: every buffer is sized by
// the window and the block, never by the stream.
Scaling printScaling(const std::vector<CorpusFile> &files, ModuleBench *module) {
    Scaling result;
    if (!on(MODULE)) return result;
    result.run = true;
    const CorpusFile *photo = nullptr;
    for (const CorpusFile &f : files)
        if (f.klass == PHOTO && (photo == nullptr || f.data.size() > photo->data.size())) photo = &f;
    struct Source {
        std::string name;
        std::function<Bytes(size_t)> make;
    };
    std::vector<Source> sources;
    if (photo != nullptr)
        sources.push_back({photo->name + " repeated", [photo](size_t n) { return repeatedTo(photo->data, n); }});
    sources.push_back({"synthetic RGB raster", syntheticRaster});

    std::printf("\nMemory against input size, per VorMain job in writes of %zu bytes (each stream checked "
                "with zlib)\n",
                MAX_WRITE);
    std::printf("%-*s %12s %10s %12s %8s  %s\n", LABEL, "", "input bytes", "peak", "allocations", "MB/s",
                "peak against 1 MB");
    for (const Source &source : sources) {
        uint64_t smallPeak = 0;
        for (size_t mb : {size_t(1), options.scaleMb}) {
            const Bytes input = source.make(mb * 1000000);
            module->reserve(input.size());
            const double seconds = secondsOf([&] { module->compress(input.data(), input.size()); });
            checkInflates(module->stream().data(), module->stream().size(), input.data(), input.size(),
                          source.name);
            const RuntimeStats &s = module->stats();
            result.mostPeak = std::max(result.mostPeak, s.peakBytes);
            const char *verdict = "";
            if (mb == 1) {
                smallPeak = s.peakBytes;
            } else {
                result.same = result.same && s.peakBytes == smallPeak;
                verdict = s.peakBytes == smallPeak ? "the same" : "NOT THE SAME";
            }
            std::printf("%-*s %12s %10s %12s %8.1f  %s\n", LABEL, source.name.c_str(),
                        withCommas(input.size()).c_str(), withCommas(s.peakBytes).c_str(),
                        withCommas(s.allocCalls[0] + s.allocCalls[1]).c_str(),
                        mbPerSecond(double(input.size()), seconds), verdict);
        }
    }
    return result;
}

// The goals, each with this run's figure and whether it was reached.
void printGoals(const std::vector<CorpusFile> &files, const Scaling &scaling) {
    Totals rasters, all;
    for (const CorpusFile &f : files) {
        if (f.klass != CONTEXT) rasters.add(f);
        all.add(f);
    }
    auto verdict = [](bool met) { return met ? "met" : "NOT MET"; };
    std::printf("\nGoals, on the raster total of this run (photo + synthetic + bilevel, %d files, %.2f MB)\n",
                rasters.files, rasters.input / 1e6);
    const char *const line = "  %-40s %12s  %s\n";
    char figure[64], goal[200];
    if (on(MODULE) && on(ZLIB6)) {
        const double speedup = rasters.seconds[ZLIB6] / rasters.seconds[MODULE];
        std::snprintf(figure, sizeof figure, "%.2fx", speedup);
        std::snprintf(goal, sizeof goal, "at least 1.5x: %s", verdict(speedup >= 1.5));
        std::printf(line, "VorMain's throughput / zlib-6's", figure, goal);
        if (on(LIBDEFLATE6)) {
            const double peer = rasters.seconds[ZLIB6] / rasters.seconds[LIBDEFLATE6];
            std::snprintf(figure, sizeof figure, "%.2fx", peer);
            std::snprintf(goal, sizeof goal, "aim: VorMain at 2.5x and ahead of it: %s",
                          verdict(speedup >= 2.5 && speedup > peer));
            std::printf(line, "libdeflate-6's throughput / zlib-6's", figure, goal);
        }
    }
    if (on(ENGINE) && on(MODULE)) {
        const double over = rasters.moduleOverEngine();
        std::snprintf(figure, sizeof figure, "%+.1f%%", over);
        std::snprintf(goal, sizeof goal, "within 5%%: %s", verdict(over <= 5.0));
        std::printf(line, "VorMain's time over the engine's", figure, goal);
        std::snprintf(figure, sizeof figure, "%d files", all.files);
        std::printf(line, "engine and VorMain: the same bytes", figure,
                    "each stream inflates to its input (zlib, libdeflate)");
    }
    if (on(MODULE)) {
        const uint64_t most = std::max(all.mostPeak, scaling.mostPeak);
        std::snprintf(goal, sizeof goal, "bytes; at most %s (1 MiB)%s: %s", withCommas(PEAK_BOUND).c_str(),
                      sizeof(void *) == 8 ? " in the 64-bit build" : ", a bound of the 64-bit build",
                      verdict(most <= PEAK_BOUND));
        std::printf(line, "peak held per job, most of any job", withCommas(most).c_str(), goal);
        if (scaling.run) {
            std::snprintf(figure, sizeof figure, "1 and %zu MB", options.scaleMb);
            std::printf(line, "peak against input size", figure,
                        scaling.same ? "the same: met" : "NOT THE SAME: NOT MET");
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
    std::printf("imgdefl_bench on %s, %s %s, %zu-bit; compiler %s%s; zlib %s, libdeflate %s\n", cpu.c_str(),
                u.sysname, u.release, sizeof(void *) * 8, __VERSION__,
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
                 "usage: imgdefl_bench [--repeat N] [--scale-mb M] [--no-files] [--quick] [--codecs LIST] "
                 "CORPUS_DIR\n"
                 "       imgdefl_bench --engine-once FILE\n"
                 "LIST: comma-separated, some of engine,VorMain,zlib-1,zlib-6,libdeflate-6\n");
    std::exit(2);
}

void chooseCodecs(const std::string &list) {
    std::fill(options.enabled, options.enabled + CODEC_COUNT, false);
    std::stringstream names(list);
    for (std::string name; std::getline(names, name, ',');) {
        int found = -1;
        for (int c = 0; c < CODEC_COUNT; c++)
            if (name == CODEC_NAMES[c]) found = c;
        if (found < 0) {
            std::fprintf(stderr, "imgdefl_bench: unknown codec %s\n", name.c_str());
            usage();
        }
        options.enabled[found] = true;
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string corpus;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc) {
            options.repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--scale-mb" && i + 1 < argc) {
            options.scaleMb = size_t(std::max(2, std::atoi(argv[++i])));
        } else if (arg == "--no-files") {
            options.perFile = false;
        } else if (arg == "--quick") {
            options.repeat = 2;
            options.scaleMb = 20;
            options.perFile = false;
        } else if (arg == "--codecs" && i + 1 < argc) {
            chooseCodecs(argv[++i]);
        } else if (arg == "--engine-once" && i + 1 < argc) {
            runtimeSetPoison(0);
            return engineOnce(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-' && corpus.empty()) {
            corpus = arg;
        } else {
            usage();
        }
    }
    if (corpus.empty()) usage();
    // The stand-in fills every block taken without zero fill with a pattern, to
    // catch readers of stale bytes in the tests; a real host runtime does not,
    // and the pattern would be counted as our time.
    runtimeSetPoison(0);

    std::vector<CorpusFile> files;
    size_t largest = 0;
    for (int k = 0; k < CLASS_COUNT; k++)
        for (const std::string &name : filesIn(corpus + "/" + CLASSES[k])) {
            CorpusFile f{};
            f.klass = k;
            f.name = std::string(CLASSES[k]) + "/" + name;
            f.data = readWholeFile(corpus + "/" + f.name);
            largest = std::max(largest, f.data.size());
            if (!f.data.empty()) files.push_back(std::move(f));
        }
    if (files.empty()) benchFail("no corpus files under " + corpus + " (make it with bench/make_corpus.sh)");

    printMachine();
    ModuleBench module;
    module.reserve(largest);
    Areas areas(largest);
    // A run is one pass over every file with every codec; the runs of one file
    // lie a whole pass apart, so that a burst of noise (another build on the
    // machine) spoils one run of a file at most, and the fastest is kept.
    for (int r = 0; r < options.repeat; r++)
        for (CorpusFile &f : files) measureOnce(&f, &areas, &module, r == 0);
    if (on(ENGINE) && on(MODULE))
        std::printf("%zu files checked: the engine's and VorMain's streams are the same bytes and inflate to the "
                    "input (zlib, libdeflate);\nVorMain's pieces are 8192 bytes but the last, which is shorter\n",
                    files.size());
    const std::vector<Row> rows = tableRows(files);
    printSpeed(rows);
    printSizes(rows);
    if (on(MODULE)) printMemory(rows);
    const Scaling scaling = printScaling(files, &module);
    printGoals(files, scaling);
    return 0;
}
