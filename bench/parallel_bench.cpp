// parallel_bench: one large raster on 1, 2, 4, 8 threads and one per
// processor through the parallel driver, against pigz -6 and zstd -3 on the
// same input and thread counts.
//
//   parallel_bench [--size-mb M] [--repeat N] [--threads LIST] [--no-tools]
//                  [--tsv FILE] CORPUS_DIR
//       the raster files of CORPUS_DIR/{photo,synthetic,bilevel}, in class and
//       name order, joined and repeated into one input of M MB (default 128,
//       10^6 bytes each); each figure the fastest of N runs (default 3). With
//       --tsv, rows of kind `threads` are appended to FILE (bench/tsv.h).
//       --threads 1,8 measures only those counts (speed-ups are over the
//       first); --no-tools leaves pigz and zstd out.
//
// Before any figure counts, every stream of the driver must be VorMain's
// stream for the input byte for byte; otherwise the run fails with status 1.
// The goals are reported, never enforced. The machine's load is printed at the
// start and the end: other work on the processors lowers the speed-ups.
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/codecs.h"
#include "bench/tools.h"
#include "bench/tsv.h"
#include "host/runtime/runtime_control.h"
#include "parallel/parallel_driver.h"

namespace {

const char *const RASTER_CLASSES[] = {"photo", "synthetic", "bilevel"};

struct Options {
    size_t sizeMb = 128;
    int repeat = 3;
    std::string tsvPath;
    std::string corpus;
    std::vector<unsigned> threads;  // empty: 1, 2, 4, 8 and one per processor
    bool tools = true;
};

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

Bytes readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) benchFail("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The raster files joined, then repeated and cut to size bytes.
Bytes makeInput(const std::string &corpus, size_t size) {
    Bytes joined;
    for (const char *klass : RASTER_CLASSES) {
        const std::string dir = corpus + "/" + klass;
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const Bytes data = readWhole(dir + "/" + name);
            joined.insert(joined.end(), data.begin(), data.end());
        }
    }
    if (joined.empty()) benchFail("no raster files in " + corpus);
    Bytes input;
    input.reserve(size);
    while (input.size() < size) {
        const size_t n = std::min(joined.size(), size - input.size());
        input.insert(input.end(), joined.begin(), joined.begin() + ptrdiff_t(n));
    }
    return input;
}

struct Figure {
    double seconds = 0;
    size_t outputBytes = 0;
    uint64_t peakBytes = 0;
    double cpuSeconds = 0;  // the driver: processor time of the fastest run, all threads
};

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The driver on threads threads, the whole input written in the host's write
// size; the stream is compared with the reference after the clock stops.
Figure runDriver(const Bytes &input, unsigned threads, const Bytes &reference, int repeat) {
    Figure best;
    Bytes stream;
    stream.reserve(reference.size());
    for (int r = 0; r < repeat; r++) {
        stream.clear();
        runtimeReset();
        ParallelOptions options;
        options.threads = threads;
        StreamSink sink = [&](const uint8_t *bytes, size_t count) {
            stream.insert(stream.end(), bytes, bytes + count);
            return true;
        };
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = processCpuSeconds();
        ParallelResult result;
        {
            ParallelCompressor job(sink, options);
            for (size_t at = 0; at < input.size(); at += MAX_WRITE)
                if (!job.write(input.data() + at, std::min(MAX_WRITE, input.size() - at))) break;
            job.finish();
            result = job.result();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpuSeconds = processCpuSeconds() - cpuStart;
        if (result.failure != ParallelFailure::NONE)
            benchFail(std::string("the parallel driver failed: ") + parallelFailureName(result.failure));
        if (stream != reference)
            benchFail("the parallel driver on " + std::to_string(threads) + " threads wrote other bytes than VorMain");
        const RuntimeStats stats = [] {
            RuntimeStats s;
            runtimeGetStats(&s);
            return s;
        }();
        if (stats.liveBlocks[0] != 0 || stats.liveBlocks[1] != 0) benchFail("the parallel driver kept runtime memory");
        if (r == 0 || seconds < best.seconds) {
            best.seconds = seconds;
            best.cpuSeconds = cpuSeconds;
        }
        best.outputBytes = stream.size();
        // The driver's own buffers come from the runtime too.
        best.peakBytes = std::max(best.peakBytes, stats.peakBytes);
    }
    return best;
}

Figure runTool(ToolRunner *tools, const std::string &command, const std::string &inputPath, int repeat) {
    Figure best;
    std::vector<std::string> argv;
    size_t from = 0;
    while (from < command.size()) {
        const size_t to = command.find(' ', from);
        argv.push_back(command.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) break;
        from = to + 1;
    }
    size_t size = 0;
    for (int r = 0; r < repeat; r++) {
        const double seconds = tools->run(argv, inputPath, &size);
        if (r == 0 || seconds < best.seconds) best.seconds = seconds;
        best.outputBytes = size;
    }
    // The peak resident set from one more run under GNU time, which is small
    // when it starts the tool: the benchmark's own rusage of a child would
    // count the pages of the benchmark that the child had before its exec.
    if (access("/usr/bin/time", X_OK) == 0) {
        const std::string report = tools->writeFile("time-report", Bytes{});
        std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report};
        timed.insert(timed.end(), argv.begin(), argv.end());
        (void)tools->run(timed, inputPath, &size);
        std::ifstream in(report);
        uint64_t kib = 0;
        if (in >> kib) best.peakBytes = kib * 1024;
    }
    return best;
}

double mbps(size_t bytes, double seconds) { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }

int usage() {
    std::fprintf(stderr, "usage: parallel_bench [--size-mb M] [--repeat N] [--threads LIST] [--no-tools] [--tsv FILE] "
                         "CORPUS_DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // The heap as the tool sets it up: the blocks the engine takes and gives
    // back for every block stay in each thread's arena, rather than going back
    // to the system to be mapped and faulted in again, which on many threads
    // also queues them all on the process's one memory-map lock.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    Options options;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--size-mb") {
            const char *v = value();
            if (v == nullptr || std::atoi(v) < 1) return usage();
            options.sizeMb = size_t(std::atoi(v));
        } else if (arg == "--repeat") {
            const char *v = value();
            if (v == nullptr || std::atoi(v) < 1) return usage();
            options.repeat = std::atoi(v);
        } else if (arg == "--threads") {
            const char *v = value();
            if (v == nullptr) return usage();
            for (const char *p = v; *p != '\0';) {
                char *end = nullptr;
                const long n = std::strtol(p, &end, 10);
                if (end == p || n < 1 || n > 1024) return usage();
                options.threads.push_back(unsigned(n));
                p = *end == ',' ? end + 1 : end;
                if (*end != ',' && *end != '\0') return usage();
            }
        } else if (arg == "--no-tools") {
            options.tools = false;
        } else if (arg == "--tsv") {
            const char *v = value();
            if (v == nullptr) return usage();
            options.tsvPath = v;
        } else if (arg[0] == '-' || !options.corpus.empty()) {
            return usage();
        } else {
            options.corpus = arg;
        }
    }
    if (options.corpus.empty()) return usage();
    runtimeSetPoison(0);  // a real host runtime does not fill its blocks

    const std::string loadBefore = loadAverage();
    const Bytes input = makeInput(options.corpus, options.sizeMb * 1000000);
    const std::string label = "raster " + std::to_string(options.sizeMb) + " MB";

    // The reference: VorMain's stream, one thread, as a host drives it.
    ModuleBench module;
    module.reserve(input.size());
    const auto start = std::chrono::steady_clock::now();
    module.compress(input.data(), input.size());
    const double moduleSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Bytes reference = module.stream();
    checkInflates(reference.data(), reference.size(), input.data(), input.size(), label + " (VorMain)");

    std::vector<unsigned> counts = {1, 2, 4, 8, unsigned(sysconf(_SC_NPROCESSORS_ONLN))};
    if (!options.threads.empty()) counts = options.threads;
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

    struct Row {
        std::string name, codec, param;
        bool tool;
        std::vector<Figure> figures;
    };
    std::vector<Row> rows;
    rows.push_back({"parallel driver", "parallel", "", false, {}});
    ToolRunner tools;
    const std::string inputPath = tools.writeFile("raster", input);
    const bool pigz = options.tools && toolInstalled("pigz");
    const bool zstd = options.tools && toolInstalled("zstd");
    if (pigz) rows.push_back({"pigz -6 -p N", "pigz", "6", true, {}});
    if (zstd) rows.push_back({"zstd -3 -T N", "zstd", "3", true, {}});
    // Each thread count for the driver and the tools one after another, so
    // that a change in the machine's load between counts touches them alike.
    for (unsigned n : counts) {
        size_t row = 0;
        rows[row++].figures.push_back(runDriver(input, n, reference, options.repeat));
        if (pigz) {
            rows[row++].figures.push_back(
                runTool(&tools, "pigz -6 -c -p " + std::to_string(n), inputPath, options.repeat));
            checkGunzips(tools.output(), input, label + " (pigz -p " + std::to_string(n) + ")");
        }
        if (zstd) {
            rows[row++].figures.push_back(
                runTool(&tools, "zstd -3 -q -c -T" + std::to_string(n), inputPath, options.repeat));
            if (tools.decodeLast({"zstd", "-d", "-q", "-c"}) != input)
                benchFail(label + " (zstd -T" + std::to_string(n) + "): zstd -d does not give the input back");
        }
    }
    const std::string loadAfter = loadAverage();

    std::printf("One input on N threads: %s (%zu bytes, the raster files of the corpus joined and repeated), "
                "fastest of %d runs\n",
                label.c_str(), input.size(), options.repeat);
    std::printf("load average (1, 5, 15 min) before: %s, after: %s; %ld processors\n", loadBefore.c_str(),
                loadAfter.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("VorMain, one thread: %.1f MB/s, %zu bytes; every stream of the driver below is its stream byte "
                "for byte\n\n",
                mbps(input.size(), moduleSeconds), reference.size());
    std::printf("%-18s", "MB/s (speed-up)");
    for (unsigned n : counts) std::printf("  %17u", n);
    std::printf("\n");
    for (const Row &row : rows) {
        std::printf("%-18s", row.name.c_str());
        for (const Figure &f : row.figures)
            std::printf("  %8.1f (%5.2fx)", mbps(input.size(), f.seconds), row.figures[0].seconds / f.seconds);
        std::printf("\n");
    }
    std::printf("%-18s", "busy processors");
    for (const Figure &f : rows[0].figures) std::printf("  %17.2f", f.cpuSeconds / f.seconds);
    std::printf("\n(the driver's processor time over its wall time: below N when its threads wait for a "
                "processor that other work holds, or for one another)\n");
    std::printf("\n%-18s", "peak memory MiB");
    for (unsigned n : counts) std::printf("  %17u", n);
    std::printf("\n");
    for (const Row &row : rows) {
        std::printf("%-18s", row.name.c_str());
        for (const Figure &f : row.figures) std::printf("  %17.1f", double(f.peakBytes) / (1 << 20));
        std::printf("\n");
    }
    std::printf("(the driver: host-runtime blocks and its own buffers at their peak, the input and the stream "
                "kept by the benchmark left out; the tools: the process's peak resident set)\n");
    std::printf("\n%-18s", "output bytes");
    for (const Row &row : rows) std::printf("  %s %zu", row.codec.c_str(), row.figures[0].outputBytes);
    std::printf("\n\nGoal: N threads at least 0.8 x N the one-thread throughput (required up to 8), and at "
                "least pigz -6 -p N's speed-up in the same run\n");
    for (size_t i = 0; i < counts.size(); i++) {
        const unsigned n = counts[i];
        if (n == 1) continue;
        const double speedup = rows[0].figures[0].seconds / rows[0].figures[i].seconds;
        std::printf("  %u threads: %.2fx = %.2f x N: %s", n, speedup, speedup / n, speedup >= 0.8 * n ? "met" : "NOT MET");
        if (pigz) {
            const double pigzSpeedup = rows[1].figures[0].seconds / rows[1].figures[i].seconds;
            std::printf("; pigz %.2fx: %s", pigzSpeedup, speedup >= pigzSpeedup ? "met" : "NOT MET");
        }
        std::printf("\n");
    }

    if (!options.tsvPath.empty()) {
        std::vector<std::pair<std::string, std::string>> metadata = machineMetadata();
        metadata.push_back({"corpus", options.corpus});
        metadata.push_back({"runs", std::to_string(options.repeat)});
        FILE *tsv = openTsv(options.tsvPath, metadata);
        if (tsv == nullptr) return 1;
        // The one-thread reference as a host drives it, then the rows.
        writeTsvRow(tsv, {"threads", label, "VorMain", "", 1, input.size(), reference.size(), moduleSeconds, -1, false});
        for (const Row &row : rows)
            for (size_t i = 0; i < counts.size(); i++)
                writeTsvRow(tsv, {"threads", label, row.codec, row.param, int(counts[i]), input.size(),
                                  row.figures[i].outputBytes, row.figures[i].seconds,
                                  int64_t(row.figures[i].peakBytes), row.tool});
        std::fclose(tsv);
    }
    return 0;
}
