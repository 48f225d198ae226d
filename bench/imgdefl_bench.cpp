// imgdefl_bench: compression speed, size and memory of our engine and module
// against zlib, libdeflate and the command-line compressors a user would pick
// over a corpus folder (bench/make_corpus.sh).
//
//   imgdefl_bench [--repeat N] [--scale-mb M] [--no-files] [--quick]
//                 [--codecs LIST] [--no-tools] [--no-threads] [--tsv FILE]
//                 CORPUS_DIR
//       every file of CORPUS_DIR/{photo,synthetic,bilevel,context}, each codec
//       N times (default 5), the fastest run counted; then memory per job and
//       the memory of jobs of 1, M/10 and M MB (default 100); then, with
//       VorMain and imgdefl among the codecs, the raster files joined into
//       one input of at least 16 MiB through both (processor time); then pigz and
//       zstd on 1, 2, 4, 8 threads and one per processor over the rasters
//       joined into one input (--no-threads leaves that out). --quick is
//       --repeat 2 --scale-mb 20 --no-files (later options still count).
//       LIST: some of the names in CODECS below (default: every library codec
//       and every tool that is installed; --no-tools: the library codecs only).
//       --tsv FILE appends one row per figure to FILE (schema in bench/tsv.h),
//       writing the machine's description and the header first when FILE is
//       new.
//   imgdefl_bench --engine-once FILE
//       one engine job over FILE and nothing else worth measuring: for a
//       profiler (bench.sh --callgrind collects inside profiledEngineJob only).
//
// Single-threaded throughout. Before any figure is printed, each file's engine
// stream and module stream must be the same bytes and inflate to the input
// with zlib and with libdeflate; otherwise the run fails with status 1. The
// goals are reported, never enforced: a slow run is still a run. The tools run
// as processes and are not single-threaded inside unless told (pigz -p 1,
// zstd -T1); their gzip streams are checked with zlib, zstd's with zstd -d.
// Two of them are ours: the command-line host (imgdefl -c, whose stream must
// equal VorMain's) and zlib level 6 as a filter process (zlib6_filter), its
// peer as a whole process; both are found on PATH (bench.sh adds the build's).
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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
#include "bench/tools.h"
#include "bench/tsv.h"

namespace {

// The codecs, in the order of the tables' columns: the library codecs, run in
// this process, then the tools, run as processes.
enum Codec {
    ENGINE, MODULE, ZLIB1, ZLIB6, ZLIB9, LIBDEFLATE1, LIBDEFLATE6, LIBDEFLATE9,
    IGZIP1, IGZIP3, PIGZ6, ZSTD1, ZSTD3, ZSTD9, CLI, ZLIB6_PROCESS, CODEC_COUNT
};
constexpr int FIRST_TOOL = IGZIP1;
bool isTool(int codec) { return codec >= FIRST_TOOL; }

struct CodecInfo {
    const char *name;    // in the tables and in --codecs
    const char *family;  // the TSV's codec column
    const char *param;   // the TSV's param column: the level
    const char *argv;    // a tool's command, stdin to stdout; empty for the others
};
const CodecInfo CODECS[CODEC_COUNT] = {
    {"engine", "engine", "", ""},
    {"VorMain", "VorMain", "", ""},
    {"zlib-1", "zlib", "1", ""},
    {"zlib-6", "zlib", "6", ""},
    {"zlib-9", "zlib", "9", ""},
    {"libdeflate-1", "libdeflate", "1", ""},
    {"libdeflate-6", "libdeflate", "6", ""},
    {"libdeflate-9", "libdeflate", "9", ""},
    {"igzip-1", "igzip", "1", "igzip -1 -c"},
    {"igzip-3", "igzip", "3", "igzip -3 -c"},
    {"pigz-6", "pigz", "6", "pigz -6 -p 1 -c"},
    {"zstd-1", "zstd", "1", "zstd -1 -T1 -q -c"},
    {"zstd-3", "zstd", "3", "zstd -3 -T1 -q -c"},
    {"zstd-9", "zstd", "9", "zstd -9 -T1 -q -c"},
    // The command-line host as a user runs it, and its peer: zlib level 6 as
    // a plain filter process (bench/zlib6_filter.c). Both write zlib streams;
    // bench.sh puts the build's folders on PATH.
    {"imgdefl", "imgdefl-cli", "", "imgdefl -c"},
    {"zlib-6-process", "zlib-process", "6", "zlib6_filter"},
};
const char *const ZSTD_DECODE = "zstd -d -q -c";

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string program(int codec) { return words(CODECS[codec].argv)[0]; }

// The classes, by folder. The first three are rasters, which the goals are
// about; context holds the yardsticks (text, an executable, random bytes) and
// stays out of the raster total.
enum Class { PHOTO, SYNTHETIC, BILEVEL, CONTEXT, CLASS_COUNT };
const char *const CLASSES[CLASS_COUNT] = {"photo", "synthetic", "bilevel", "context"};

// Peak memory bound per job in the 64-bit build: what a job held once the
// match index became arrays of 16-bit links; no later change of the engine's
// storage may raise it.
constexpr uint64_t PEAK_BOUND = 314327;

struct Options {
    int repeat = 5;
    size_t scaleMb = 100;
    bool perFile = true;
    bool enabled[CODEC_COUNT] = {};
    bool codecsChosen = false;  // --codecs given: the tools are not added by themselves
    bool tools = true;          // the installed tools join the default codecs
    bool threads = true;        // the threads table of pigz and zstd
    std::string tsvPath;
};
Options options;

bool on(int codec) { return options.enabled[codec]; }

struct CorpusFile {
    int klass;
    std::string name;  // class/file
    std::string path;  // for the tools, which read it themselves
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
void measureOnce(CorpusFile *file, Areas *areas, ModuleBench *module, ToolRunner *tools, bool first) {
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
    if (on(ZLIB9)) t[ZLIB9] = secondsOf([&] { sizes[ZLIB9] = compressZlib(in, n, 9, &areas->zlib); });
    for (const auto &codec : {std::pair<int, int>{LIBDEFLATE1, 1}, {LIBDEFLATE6, 6}, {LIBDEFLATE9, 9}}) {
        const int c = codec.first, level = codec.second;
        if (on(c)) t[c] = secondsOf([&] { sizes[c] = compressLibdeflate(in, n, level, &areas->libdeflate); });
    }
    for (int c = FIRST_TOOL; c < CODEC_COUNT; c++) {
        if (!on(c)) continue;
        t[c] = tools->run(words(CODECS[c].argv), file->path, &sizes[c]);
        // Ours are timed by their processor time, start-up included, as a
        // user's shell would report it.
        if (c == CLI || c == ZLIB6_PROCESS) t[c] = tools->cpuSeconds();
        if (!first) continue;
        const std::string what = file->name + " (" + CODECS[c].name + ")";
        if (c == CLI || c == ZLIB6_PROCESS) {
            const Bytes stream = tools->output();
            checkInflates(stream.data(), stream.size(), in, n, what);
            if (c == CLI && on(MODULE) && stream != module->stream())
                benchFail(what + ": the tool's stream differs from VorMain's");
        } else if (c >= ZSTD1) {
            if (tools->decodeLast(words(ZSTD_DECODE)) != file->data)
                benchFail(what + ": zstd -d does not give the input back");
        } else {
            checkGunzips(tools->output(), file->data, what);
        }
    }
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
            benchFail(file->name + ": " + CODECS[c].name + " gave another size on another run");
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
    std::string klass;  // the TSV's class for the rows of a class or a total; empty for one file
};

// The rows of the TSV (when --tsv is given), opened once by main.
FILE *tsv = nullptr;

// One speed row per codec for every class and total.
void writeSpeedRows(const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        if (row.klass.empty()) continue;
        const Totals &t = row.totals;
        for (int c = 0; c < CODEC_COUNT; c++)
            if (on(c))
                writeTsvRow(tsv, {"speed", row.klass, CODECS[c].family, CODECS[c].param, 1, uint64_t(t.input),
                                  uint64_t(t.size[c]), t.seconds[c], c == MODULE ? int64_t(t.mostPeak) : -1,
                                  isTool(c)});
    }
}

// The peak of each corpus file's VorMain job, against its size.
void writeFileMemoryRows(const std::vector<CorpusFile> &files) {
    for (const CorpusFile &f : files)
        writeTsvRow(tsv, {"memory", f.name, "VorMain", "file", 1, f.data.size(), f.size[MODULE], f.seconds[MODULE],
                          int64_t(f.memory.peakBytes), false});
}

std::vector<Row> tableRows(const std::vector<CorpusFile> &files) {
    std::vector<Row> rows;
    Totals classes[CLASS_COUNT], rasters, all;
    for (const CorpusFile &f : files) {
        classes[f.klass].add(f);
        if (f.klass != CONTEXT) rasters.add(f);
        all.add(f);
    }
    auto one = [](const CorpusFile &f) {
        Row r{f.name, {}, ""};
        r.totals.add(f);
        return r;
    };
    if (options.perFile)
        for (const CorpusFile &f : files)
            if (f.klass != CONTEXT) rows.push_back(one(f));
    for (int k = 0; k < CONTEXT; k++)
        if (classes[k].files > 0) rows.push_back({std::string("[") + CLASSES[k] + "]", classes[k], CLASSES[k]});
    if (rasters.files > 0) rows.push_back({"[raster total]", rasters, "raster total"});
    for (const CorpusFile &f : files)
        if (f.klass == CONTEXT) rows.push_back(one(f));
    if (classes[CONTEXT].files > 0) rows.push_back({"[context]", classes[CONTEXT], "context"});
    rows.push_back({"[all files]", all, "all files"});
    return rows;
}

constexpr int LABEL = 36;

// The tables come in two groups: the library codecs, run in this process, and
// the tools, run as processes.
bool inGroup(int codec, bool tools) { return on(codec) && isTool(codec) == tools; }

bool anyInGroup(bool tools) {
    for (int c = 0; c < CODEC_COUNT; c++)
        if (inGroup(c, tools)) return true;
    return false;
}

void printToolsHeading(const char *what) {
    std::printf("\n%s of the tools, each run as a process (start-up included) reading the file on stdin; gzip or "
                "zstd format,\nso their sizes are not comparable byte for byte with the zlib streams above\n",
                what);
}

void printSpeed(const std::vector<Row> &rows, bool tools) {
    if (!anyInGroup(tools)) return;
    if (tools) {
        printToolsHeading("Speed");
    } else {
        std::printf("\nSpeed: MB/s = 10^6 input bytes per second, fastest of %d run%s per file, one thread;\n"
                    "t/z6 = the codec's time / zlib-6's time over the same bytes (below 1 = faster than zlib-6)\n",
                    options.repeat, options.repeat == 1 ? "" : "s");
        if (on(ENGINE) && on(MODULE))
            std::printf("VorMain-engine = how much longer VorMain with its 8192-byte pieces took than the engine "
                        "with one large output area\n");
    }
    const bool both = !tools && on(ENGINE) && on(MODULE);
    std::printf("%-*s %8s", LABEL, "", "input MB");
    for (int c = 0; c < CODEC_COUNT; c++)
        if (inGroup(c, tools)) std::printf("  %-13s", CODECS[c].name);
    if (both) std::printf("  %s", "VorMain-engine");
    std::printf("\n%-*s %8s", LABEL, "", "");
    for (int c = 0; c < CODEC_COUNT; c++)
        if (inGroup(c, tools)) std::printf("  %6s %6s", "MB/s", "t/z6");
    std::printf("\n");
    for (const Row &row : rows) {
        const Totals &t = row.totals;
        std::printf("%-*s %8.2f", LABEL, row.label.c_str(), t.input / 1e6);
        for (int c = 0; c < CODEC_COUNT; c++) {
            if (!inGroup(c, tools)) continue;
            std::printf("  %6.1f", mbPerSecond(t.input, t.seconds[c]));
            if (on(ZLIB6))
                std::printf(" %6.2f", t.timeRatio(c));
            else
                std::printf(" %6s", "-");
        }
        if (both) std::printf("  %+13.1f%%", t.moduleOverEngine());
        std::printf("\n");
    }
}

void printSizes(const std::vector<Row> &rows, bool tools) {
    if (!anyInGroup(tools)) return;
    const bool ours = !tools && (on(ENGINE) || on(MODULE));
    const int oursColumn = on(ENGINE) ? ENGINE : MODULE;
    if (tools)
        printToolsHeading("Compressed size");
    else
        std::printf("\nCompressed size: bytes, and percent of the input%s\n",
                    ours && on(ZLIB6) ? "; last column: our size / zlib-6's size" : "");
    // VorMain's bytes are the engine's, checked: one column serves both.
    auto shown = [tools](int c) { return inGroup(c, tools) && !(c == MODULE && on(ENGINE)); };
    std::printf("%-*s %12s", LABEL, "", "input bytes");
    for (int c = 0; c < CODEC_COUNT; c++)
        if (shown(c))
            std::printf("  %-19s", c == oursColumn && on(ENGINE) && on(MODULE) ? "engine = VorMain" : CODECS[c].name);
    if (ours && on(ZLIB6)) std::printf("  %s", "ours/zlib-6");
    std::printf("\n");
    for (const Row &row : rows) {
        const Totals &t = row.totals;
        std::printf("%-*s %12s", LABEL, row.label.c_str(), withCommas(uint64_t(t.input)).c_str());
        for (int c = 0; c < CODEC_COUNT; c++)
            if (shown(c))
                std::printf("  %12s %5.1f%%", withCommas(uint64_t(t.size[c])).c_str(), 100.0 * t.size[c] / t.input);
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
        // Three sizes a decade or so apart (1, 10 and 100 MB by default).
        std::vector<size_t> sizes = {1};
        if (options.scaleMb / 10 > 1) sizes.push_back(options.scaleMb / 10);
        sizes.push_back(options.scaleMb);
        for (size_t mb : sizes) {
            const Bytes input = source.make(mb * 1000000);
            module->reserve(input.size());
            const double seconds = secondsOf([&] { module->compress(input.data(), input.size()); });
            checkInflates(module->stream().data(), module->stream().size(), input.data(), input.size(),
                          source.name);
            const RuntimeStats &s = module->stats();
            if (tsv != nullptr)
                writeTsvRow(tsv, {"memory", source.name, "VorMain", "scaled", 1, input.size(), module->stream().size(),
                                  seconds, int64_t(s.peakBytes), false});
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

// The raster files of the corpus joined into one input, in corpus order: the
// classes in the proportions of the corpus, as one large job.
Bytes joinedRasters(const std::vector<CorpusFile> &files) {
    Bytes joined;
    for (const CorpusFile &f : files)
        if (f.klass != CONTEXT) joined.insert(joined.end(), f.data.begin(), f.data.end());
    return joined;
}

// Inputs at least this large hide the fixed cost of a process (exec, loading,
// the first touch of the job's memory): there the tool must keep within 5% of
// VorMain's own job.
constexpr size_t LARGE_INPUT = 16u << 20;

struct LargeInput {
    bool run = false;
    size_t bytes = 0;
    double moduleSeconds = 0;  // processor time of the VorMain job, fastest run
    double toolSeconds = 0;    // processor time of the imgdefl -c process, start-up included
};

// The joined rasters, grown to LARGE_INPUT by repeating them when the corpus
// is smaller, through VorMain in this process and through the tool as a
// process, the runs of the two interleaved so that a change of the machine's
// load touches both alike. Both are timed by processor time, which leaves out
// the waits of a shared machine in the same way for each; the tool's stream
// must be VorMain's.
LargeInput measureLargeInput(const std::vector<CorpusFile> &files, ModuleBench *module, ToolRunner *tools) {
    LargeInput result;
    if (!on(MODULE) || !on(CLI)) return result;
    Bytes joined = joinedRasters(files);
    if (joined.empty()) return result;
    const bool repeated = joined.size() < LARGE_INPUT;
    if (repeated) joined = repeatedTo(joined, LARGE_INPUT);
    const std::string path = tools->writeFile("large-input", joined);
    module->reserve(joined.size());
    result.run = true;
    result.bytes = joined.size();
    // As many runs as a corpus file gets: a figure of a few runs of 0.3 s
    // each moves by several percent with the machine's load.
    const int runs = std::max(2, options.repeat);
    for (int r = 0; r < runs; r++) {
        timespec start{}, end{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        module->compress(joined.data(), joined.size());
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
        const double moduleSeconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
        size_t size = 0;
        tools->run(words(CODECS[CLI].argv), path, &size);
        if (r == 0) {
            checkInflates(module->stream().data(), module->stream().size(), joined.data(), joined.size(),
                          "large input (VorMain)");
            if (tools->output() != module->stream()) benchFail("large input: the tool's stream differs from VorMain's");
        }
        result.moduleSeconds = r == 0 ? moduleSeconds : std::min(result.moduleSeconds, moduleSeconds);
        result.toolSeconds = r == 0 ? tools->cpuSeconds() : std::min(result.toolSeconds, tools->cpuSeconds());
    }
    std::printf("\nLarge input: the raster files joined%s (%.2f MB), VorMain's job and imgdefl -c as a process, "
                "processor time,\nfastest of %d interleaved runs; the tool's stream is VorMain's\n",
                repeated ? " and repeated" : "", double(joined.size()) / 1e6, runs);
    std::printf("%-*s %8s %8s\n", LABEL, "", "MB/s", "seconds");
    std::printf("%-*s %8.1f %8.3f\n", LABEL, "VorMain (job)", mbPerSecond(double(joined.size()), result.moduleSeconds),
                result.moduleSeconds);
    std::printf("%-*s %8.1f %8.3f\n", LABEL, "imgdefl -c (process)",
                mbPerSecond(double(joined.size()), result.toolSeconds), result.toolSeconds);
    if (tsv != nullptr) {
        writeTsvRow(tsv, {"speed", "large input", CODECS[MODULE].family, CODECS[MODULE].param, 1, joined.size(),
                          module->stream().size(), result.moduleSeconds, -1, false});
        writeTsvRow(tsv, {"speed", "large input", CODECS[CLI].family, CODECS[CLI].param, 1, joined.size(),
                          module->stream().size(), result.toolSeconds, -1, true});
    }
    return result;
}

// pigz and zstd over the rasters joined into one input, on 1, 2, 4, 8 threads
// and one per processor: the peers of a parallel driver, whose rows its own
// benchmark appends to the same TSV under the same class.
void printThreads(const std::vector<CorpusFile> &files, ToolRunner *tools) {
    struct Peer {
        int codec;
        const char *command;  // the thread count is appended to its last word
    };
    std::vector<Peer> peers;
    if (on(PIGZ6)) peers.push_back({PIGZ6, "pigz -6 -c -p "});
    if (on(ZSTD3)) peers.push_back({ZSTD3, "zstd -3 -q -c -T"});
    if (!options.threads || peers.empty()) return;
    const Bytes joined = joinedRasters(files);
    if (joined.empty()) return;
    const std::string input = tools->writeFile("raster-total", joined);
    std::vector<int> counts = {1, 2, 4, 8, int(sysconf(_SC_NPROCESSORS_ONLN))};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    const int runs = std::min(options.repeat, 3);

    std::printf("\nThreads: the tools over the raster files joined into one input (%.2f MB), fastest of %d run%s; "
                "MB/s, and in brackets the speed-up over one thread\n%-*s",
                double(joined.size()) / 1e6, runs, runs == 1 ? "" : "s", LABEL, "threads");
    for (int n : counts) std::printf("  %15d", n);
    std::printf("\n");
    for (const Peer &peer : peers) {
        std::printf("%-*s", LABEL, (std::string(peer.command) + "N").c_str());
        double one = 0;
        for (int n : counts) {
            const std::vector<std::string> argv = words(peer.command + std::to_string(n));
            double best = 0;
            size_t size = 0;
            for (int r = 0; r < runs; r++) {
                const double t = tools->run(argv, input, &size);
                best = r == 0 ? t : std::min(best, t);
            }
            if (peer.codec == ZSTD3) {
                if (tools->decodeLast(words(ZSTD_DECODE)) != joined)
                    benchFail("raster total (zstd -T" + std::to_string(n) + "): zstd -d does not give the input back");
            } else {
                checkGunzips(tools->output(), joined, "raster total (pigz -p " + std::to_string(n) + ")");
            }
            const double mbps = mbPerSecond(double(joined.size()), best);
            if (n == 1) one = mbps;
            std::printf("  %7.1f (%4.1fx)", mbps, one > 0 ? mbps / one : 0);
            if (tsv != nullptr)
                writeTsvRow(tsv, {"threads", "raster total", CODECS[peer.codec].family, CODECS[peer.codec].param, n,
                                  joined.size(), size, best, -1, true});
        }
        std::printf("\n");
    }
}

// The goals, each with this run's figure and whether it was reached.
void printGoals(const std::vector<CorpusFile> &files, const Scaling &scaling, const LargeInput &large) {
    Totals classes[CLASS_COUNT], rasters, all;
    for (const CorpusFile &f : files) {
        classes[f.klass].add(f);
        if (f.klass != CONTEXT) rasters.add(f);
        all.add(f);
    }
    auto verdict = [](bool met) { return met ? "met" : "NOT MET"; };
    std::printf("\nGoals, on the raster total of this run (photo + synthetic + bilevel, %d files, %.2f MB)\n",
                rasters.files, rasters.input / 1e6);
    const char *const line = "  %-50s %12s  %s\n";
    char figure[64], goal[200], label[80];
    if (on(MODULE) && on(ZLIB6)) {
        const double speedup = rasters.seconds[ZLIB6] / rasters.seconds[MODULE];
        std::snprintf(figure, sizeof figure, "%.2fx", speedup);
        std::snprintf(goal, sizeof goal, "at least 2.7x: %s", verdict(speedup >= 2.7));
        std::printf(line, "VorMain's throughput / zlib-6's", figure, goal);
    }
    if (on(MODULE) && on(LIBDEFLATE6)) {
        // Ahead in every raster class, not only on the total, which the
        // largest class would carry.
        for (int k = 0; k < CONTEXT; k++) {
            if (classes[k].files == 0) continue;
            const double ahead = classes[k].seconds[LIBDEFLATE6] / classes[k].seconds[MODULE];
            std::snprintf(label, sizeof label, "%s: VorMain's throughput / libdeflate-6's", CLASSES[k]);
            std::snprintf(figure, sizeof figure, "%.2fx", ahead);
            std::snprintf(goal, sizeof goal, "above 1.0x: %s", verdict(ahead > 1.0));
            std::printf(line, label, figure, goal);
        }
    }
    if (on(CLI) && on(ZLIB6_PROCESS)) {
        const double speedup = rasters.seconds[ZLIB6_PROCESS] / rasters.seconds[CLI];
        std::snprintf(figure, sizeof figure, "%.2fx", speedup);
        std::snprintf(goal, sizeof goal, "at least 2.5x: %s", verdict(speedup >= 2.5));
        std::printf(line, "imgdefl process / zlib-6 process", figure, goal);
    }
    if (on(CLI) && on(MODULE)) {
        // Each small file pays a process's start-up, which no job can hide: a
        // figure to watch, with no goal of its own.
        const double over = 100.0 * (rasters.seconds[CLI] / rasters.seconds[MODULE] - 1);
        std::snprintf(figure, sizeof figure, "%+.1f%%", over);
        std::printf(line, "imgdefl process's time over VorMain's", figure, "start-up included; no goal");
    }
    if (large.run) {
        const double over = 100.0 * (large.toolSeconds / large.moduleSeconds - 1);
        std::snprintf(label, sizeof label, "imgdefl process's time over VorMain's, %.0f MB", double(large.bytes) / 1e6);
        std::snprintf(figure, sizeof figure, "%+.1f%%", over);
        std::snprintf(goal, sizeof goal, "within 5%% from 16 MiB on: %s", verdict(over <= 5.0));
        std::printf(line, label, figure, goal);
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
        std::snprintf(goal, sizeof goal, "bytes; at most %s%s: %s", withCommas(PEAK_BOUND).c_str(),
                      sizeof(void *) == 8 ? " in the 64-bit build" : ", a bound of the 64-bit build",
                      verdict(most <= PEAK_BOUND));
        std::printf(line, "peak held per job, most of any job", withCommas(most).c_str(), goal);
        if (scaling.run) {
            std::snprintf(figure, sizeof figure, "1 to %zu MB", options.scaleMb);
            std::printf(line, "peak against input size", figure,
                        scaling.same ? "the same: met" : "NOT THE SAME: NOT MET");
        }
    }
}

void printMachine(const std::vector<std::pair<std::string, std::string>> &metadata) {
    std::printf("imgdefl_bench, %zu-bit", sizeof(void *) * 8);
    for (const auto &[key, value] : metadata)
        if (key != "date") std::printf("; %s %s", key.c_str(), value.c_str());
    std::printf("\n");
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
                 "[--no-tools] [--no-threads] [--tsv FILE] CORPUS_DIR\n"
                 "       imgdefl_bench --engine-once FILE\n"
                 "LIST: comma-separated, some of");
    for (int c = 0; c < CODEC_COUNT; c++) std::fprintf(stderr, "%s%s", c == 0 ? " " : ",", CODECS[c].name);
    std::fprintf(stderr, "\n");
    std::exit(2);
}

void chooseCodecs(const std::string &list) {
    std::fill(options.enabled, options.enabled + CODEC_COUNT, false);
    options.codecsChosen = true;
    std::stringstream names(list);
    for (std::string name; std::getline(names, name, ',');) {
        int found = -1;
        for (int c = 0; c < CODEC_COUNT; c++)
            if (name == CODECS[c].name) found = c;
        if (found < 0) {
            std::fprintf(stderr, "imgdefl_bench: unknown codec %s\n", name.c_str());
            usage();
        }
        if (isTool(found) && !toolInstalled(program(found))) benchFail(program(found) + " is not installed");
        options.enabled[found] = true;
    }
}

// Without --codecs: every library codec, and the tools that are installed
// unless --no-tools.
void defaultCodecs() {
    for (int c = 0; c < CODEC_COUNT; c++)
        options.enabled[c] = !isTool(c) || (options.tools && toolInstalled(program(c)));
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
        } else if (arg == "--no-tools") {
            options.tools = false;
        } else if (arg == "--no-threads") {
            options.threads = false;
        } else if (arg == "--tsv" && i + 1 < argc) {
            options.tsvPath = argv[++i];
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
    if (!options.codecsChosen) defaultCodecs();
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
            f.path = corpus + "/" + f.name;
            f.data = readWholeFile(f.path);
            largest = std::max(largest, f.data.size());
            if (!f.data.empty()) files.push_back(std::move(f));
        }
    if (files.empty()) benchFail("no corpus files under " + corpus + " (make it with bench/make_corpus.sh)");

    std::vector<std::pair<std::string, std::string>> metadata = machineMetadata();
    std::string lastTool;
    for (int c = FIRST_TOOL; c < CODEC_COUNT; c++)
        if (on(c) && program(c) != lastTool) {
            lastTool = program(c);
            const std::string version = toolVersion(lastTool);
            if (!version.empty()) metadata.push_back({lastTool, version});
        }
    printMachine(metadata);
    if (!options.tsvPath.empty()) {
        uint64_t bytes = 0;
        for (const CorpusFile &f : files) bytes += f.data.size();
        metadata.push_back({"corpus", corpus + ", " + std::to_string(files.size()) + " files, " +
                                          std::to_string(bytes) + " bytes"});
        metadata.push_back({"runs", "fastest of " + std::to_string(options.repeat) + " per file"});
        tsv = openTsv(options.tsvPath, metadata);
        if (tsv == nullptr) benchFail("cannot write " + options.tsvPath);
    }
    ToolRunner tools;
    ModuleBench module;
    module.reserve(largest);
    Areas areas(largest);
    // A run is one pass over every file with every codec; the runs of one file
    // lie a whole pass apart, so that a burst of noise (another build on the
    // machine) spoils one run of a file at most, and the fastest is kept.
    for (int r = 0; r < options.repeat; r++)
        for (CorpusFile &f : files) measureOnce(&f, &areas, &module, &tools, r == 0);
    if (on(ENGINE) && on(MODULE))
        std::printf("%zu files checked: the engine's and VorMain's streams are the same bytes and inflate to the "
                    "input (zlib, libdeflate);\nVorMain's pieces are 8192 bytes but the last, which is shorter\n",
                    files.size());
    const std::vector<Row> rows = tableRows(files);
    printSpeed(rows, false);
    printSpeed(rows, true);
    printSizes(rows, false);
    printSizes(rows, true);
    if (tsv != nullptr) writeSpeedRows(rows);
    if (on(MODULE)) {
        printMemory(rows);
        if (tsv != nullptr) writeFileMemoryRows(files);
    }
    const Scaling scaling = printScaling(files, &module);
    const LargeInput large = measureLargeInput(files, &module, &tools);
    printThreads(files, &tools);
    printGoals(files, scaling, large);
    if (tsv != nullptr) std::fclose(tsv);
    return 0;
}
