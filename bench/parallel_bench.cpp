// parallel_bench: one large raster on 1, 2, 4, 8 threads and one per
// processor through the parallel driver, against pigz -6 and zstd -3 on the
// same input and thread counts.
//
//   parallel_bench [--size-mb M] [--repeat N] [--threads LIST] [--no-tools]
//                  [--tsv FILE] CORPUS_DIR
//       the raster files of CORPUS_DIR/{photo,synthetic,bilevel}, in class and
//       name order, joined and repeated into one input of M MB (default 128,
//       10^6 bytes each); each figure the fastest of N rounds (default 3). With
//       --tsv, rows of kind `threads` are appended to FILE (bench/tsv.h).
//       --threads 1,8 measures only those counts (the one-thread runs
//       beside each are made whatever the list); --no-tools leaves pigz and
//       zstd out.
//
// At each N the one-thread runs are repeated beside the N-thread runs, round
// after round, and a speed-up is the fastest of each: see main. Beside them,
// N separate one-thread jobs of ours and N pigz -p 1 processes on shares of
// the input, all at once, show what N coders that share nothing get here.
//
// Before any figure counts, every stream of the driver must be VorMain's
// stream for the input byte for byte; otherwise the run fails with status 1.
// The goals are reported, never enforced. The machine's load is printed at the
// start and the end: other work on the processors lowers the speed-ups.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <thread>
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

// The whole machine's processor time so far, all processors, in seconds
// (/proc/stat's busy jiffies): what the runs' own processor time leaves of
// it is other work on the machine.
double machineBusySeconds() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    if (cpu != "cpu") return 0;
    unsigned long long field[8] = {};
    for (unsigned long long &f : field) in >> f;
    // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
    const unsigned long long busy = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
    return double(busy) / double(sysconf(_SC_CLK_TCK));
}

// One run.
struct Figure {
    double seconds = 0;
    size_t outputBytes = 0;
    uint64_t peakBytes = 0;
    double cpuSeconds = 0;   // the run's processor time, all its threads
    double otherBusy = 0;    // processors that other work kept busy meanwhile, on average
    double sleepsPerBlock = 0;  // the driver: the writing thread's sleeps until blocks were coded, a block
};

// The fastest of several runs, with that run's processor times.
void keepFastest(Figure *best, const Figure &run, bool first) {
    const uint64_t peak = std::max(best->peakBytes, run.peakBytes);
    if (first || run.seconds < best->seconds) *best = run;
    best->peakBytes = peak;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The driver on threads threads, the whole input written in the host's write
// size, once; the stream is compared with the reference after the clock stops.
Figure runDriver(const Bytes &input, unsigned threads, const Bytes &reference, Bytes *stream) {
    stream->clear();
    runtimeReset();
    ParallelOptions options;
    options.threads = threads;
    StreamSink sink = [&](const uint8_t *bytes, size_t count) {
        stream->insert(stream->end(), bytes, bytes + count);
        return true;
    };
    const double machineStart = machineBusySeconds();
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
    Figure run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpuSeconds = processCpuSeconds() - cpuStart;
    run.otherBusy = std::max(0.0, (machineBusySeconds() - machineStart - run.cpuSeconds) / run.seconds);
    if (result.failure != ParallelFailure::NONE)
        benchFail(std::string("the parallel driver failed: ") + parallelFailureName(result.failure));
    if (*stream != reference)
        benchFail("the parallel driver on " + std::to_string(threads) + " threads wrote other bytes than VorMain");
    RuntimeStats stats;
    runtimeGetStats(&stats);
    if (stats.liveBlocks[0] != 0 || stats.liveBlocks[1] != 0) benchFail("the parallel driver kept runtime memory");
    run.outputBytes = stream->size();
    run.sleepsPerBlock = result.blocks != 0 ? double(result.writerSleeps) / double(result.blocks) : 0;
    // The driver's own buffers come from the runtime too.
    run.peakBytes = stats.peakBytes;
    return run;
}

std::vector<std::string> words(const std::string &command) {
    std::vector<std::string> argv;
    size_t from = 0;
    while (from < command.size()) {
        const size_t to = command.find(' ', from);
        argv.push_back(command.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) break;
        from = to + 1;
    }
    return argv;
}

// N coders that share nothing: the input cut into chunks of a MiB dealt out
// in turn to n one-thread jobs of ours (so that each gets a like share of
// every kind of raster), each job on a thread of its own, all at once; the
// time until the last ends. No hand-over, no splice, nothing shared but the
// machine. Each job's stream is checked with zlib once, on the first round.
const size_t SEPARATE_CHUNK = size_t(1) << 20;

// The bytes that job t of n codes: chunks t, t + n, t + 2n, ... An input of
// less than n MiB is cut into n chunks instead, so that no job is left
// without a byte (a job of nothing makes no stream).
Bytes separateShare(const Bytes &input, unsigned t, unsigned n) {
    const size_t chunk = std::max<size_t>(1, std::min(SEPARATE_CHUNK, (input.size() + n - 1) / n));
    Bytes share;
    for (size_t at = size_t(t) * chunk; at < input.size(); at += size_t(n) * chunk)
        share.insert(share.end(), input.begin() + ptrdiff_t(at),
                     input.begin() + ptrdiff_t(std::min(input.size(), at + chunk)));
    return share;
}

double runSeparateJobs(const std::vector<Bytes> &shares, bool check) {
    const size_t n = shares.size();
    std::vector<Bytes> streams(n);
    std::vector<char> failed(n, 0);
    // Each stream's storage faulted in before the clock starts, as the
    // driver's runs reuse one stream's: page faults of fresh memory on many
    // threads at once queue on the process's page tables, which is no
    // coder's cost.
    for (size_t t = 0; t < n; t++) {
        streams[t].resize(shares[t].size() + shares[t].size() / 8 + 1024);
        streams[t].clear();
    }
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> threads;
        for (size_t t = 0; t < n; t++) {
            threads.emplace_back([&, t] {
                const Bytes &share = shares[t];
                Bytes &stream = streams[t];
                StreamSink sink = [&](const uint8_t *bytes, size_t count) {
                    stream.insert(stream.end(), bytes, bytes + count);
                    return true;
                };
                ParallelOptions options;
                options.threads = 1;
                ParallelCompressor job(sink, options);
                for (size_t at = 0; at < share.size(); at += MAX_WRITE)
                    if (!job.write(share.data() + at, std::min(MAX_WRITE, share.size() - at))) break;
                failed[t] = !job.finish();
            });
        }
        for (std::thread &t : threads) t.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (size_t t = 0; t < n; t++) {
        if (failed[t]) benchFail("a separate job failed");
        if (check) checkInflates(streams[t].data(), streams[t].size(), shares[t].data(), shares[t].size(), "a separate job");
    }
    return seconds;
}

// The machine's own scaling for throughput-bound work, the kind our coder is:
// n copies at once of a small loop of independent integer operations on
// registers alone (no memory, no branch but the loop's), each on
// a thread of its own, every copy the same work; the time until the last
// ends. Against one copy's time in the same round it says what n processors
// give such code here, whatever a driver does.
constexpr uint64_t INTEGER_LOOP_STEPS = 40000000;

// Eight chains of one-cycle operations, so that the loop is held by the
// processor's integer units rather than by any chain's latency; the empty asm
// keeps the chains in registers, one operation at a time, not in vectors.
uint64_t integerLoop(uint64_t steps, uint64_t seed) {
    uint64_t a = seed, b = seed + 1, c = seed + 2, d = seed + 3, e = seed + 4, f = seed + 5, g = seed + 6, h = seed + 7;
    for (uint64_t i = 0; i < steps; i++) {
        a += (a >> 7) ^ i;
        b += (b >> 9) ^ i;
        c += (c >> 11) ^ i;
        d += (d >> 13) ^ i;
        e += (e >> 15) ^ i;
        f += (f >> 17) ^ i;
        g += (g >> 19) ^ i;
        h += (h >> 21) ^ i;
        asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f), "+r"(g), "+r"(h));
    }
    return a ^ b ^ c ^ d ^ e ^ f ^ g ^ h;
}

double runIntegerLoops(unsigned n) {
    std::vector<uint64_t> results(n, 0);
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < n; t++)
            threads.emplace_back([&, t] { results[t] = integerLoop(INTEGER_LOOP_STEPS, t + 1); });
        for (std::thread &t : threads) t.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Used, so that the loops are not optimised away.
    uint64_t all = 0;
    for (uint64_t r : results) all ^= r;
    if (all == 0x5DEECE66Dull) std::printf(" ");
    return seconds;
}

// The same for a tool: a process for each share, all at once, each reading
// its share's file (paths[t]) and writing to /dev/null; the time until the
// last ends.
double runSeparateProcesses(const std::string &command, const std::vector<std::string> &paths) {
    const std::vector<std::string> argv = words(command);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<pid_t> pids;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string &path : paths) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, path.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) benchFail("cannot start " + command);
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
    }
    bool ok = true;
    for (const pid_t pid : pids) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) benchFail("waitpid failed");
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok) benchFail(command + " failed on a share");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Figure runTool(ToolRunner *tools, const std::string &command, const std::string &inputPath) {
    Figure run;
    const double machineStart = machineBusySeconds();
    run.seconds = tools->run(words(command), inputPath, &run.outputBytes);
    run.cpuSeconds = tools->cpuSeconds();
    run.otherBusy = std::max(0.0, (machineBusySeconds() - machineStart - run.cpuSeconds) / run.seconds);
    return run;
}

// The peak resident set of one more run under GNU time, which is small when
// it starts the tool: the benchmark's own rusage of a child would count the
// pages of the benchmark that the child had before its exec. 0 without GNU time.
uint64_t toolPeakBytes(ToolRunner *tools, const std::string &command, const std::string &inputPath) {
    if (access("/usr/bin/time", X_OK) != 0) return 0;
    const std::string report = tools->writeFile("time-report", Bytes{});
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report};
    const std::vector<std::string> argv = words(command);
    timed.insert(timed.end(), argv.begin(), argv.end());
    size_t size = 0;
    (void)tools->run(timed, inputPath, &size);
    std::ifstream in(report);
    uint64_t kib = 0;
    return in >> kib ? kib * 1024 : 0;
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
        std::string command;  // the tools: the command line, " N" added ("" for the driver)
        bool interleaved;     // its one-thread base measured beside every N
        std::vector<Figure> figures;  // the fastest at each N
        std::vector<Figure> bases;    // the fastest one-thread run beside each N
    };
    std::vector<Row> rows;
    rows.push_back({"parallel driver", "parallel", "", false, "", true, {}, {}});
    ToolRunner tools;
    const std::string inputPath = tools.writeFile("raster", input);
    const bool pigz = options.tools && toolInstalled("pigz");
    const bool zstd = options.tools && toolInstalled("zstd");
    if (pigz) rows.push_back({"pigz -6 -p N", "pigz", "6", true, "pigz -6 -c -p ", true, {}, {}});
    if (zstd) rows.push_back({"zstd -3 -T N", "zstd", "3", true, "zstd -3 -q -c -T", false, {}, {}});
    const auto commandFor = [](const Row &row, unsigned n) { return row.command + std::to_string(n); };
    // A tool's output checked once at each N, right after its first run.
    const auto checkTool = [&](const Row &row, unsigned n) {
        const std::string what = label + " (" + commandFor(row, n) + ")";
        if (row.codec == "pigz") checkGunzips(tools.output(), input, what);
        else if (tools.decodeLast({"zstd", "-d", "-q", "-c"}) != input)
            benchFail(what + ": zstd -d does not give the input back");
    };
    // The machine is shared, and its load (and with it a thread's speed)
    // changes from second to second: a speed-up is N threads' time against
    // one thread's measured in the same rounds. At each N every round runs
    // the driver on one thread and on N, then pigz on one and on N (zstd on
    // N), one after another, and each figure is the fastest of its rounds, so
    // that a change of load touches both sides of a ratio and both codecs
    // alike. The column of one thread is the fastest one-thread run of all.
    Bytes stream;
    stream.reserve(reference.size());
    // What N coders that share nothing get from this machine: the input in N
    // shares coded at once, by N one-thread jobs of ours and by N pigz -p 1
    // processes, in the same rounds as the rest. What they lose against N
    // times one thread is the machine's (its shared caches, memory and
    // clock), not a driver's: the driver's speed-up is put beside theirs.
    std::vector<double> separateOurs(counts.size(), 0), separatePigz(counts.size(), 0);
    // The integer loops: n copies at once and, in the same round, one copy.
    std::vector<double> loopsN(counts.size(), 0), loopsOne(counts.size(), 0);
    for (size_t i = 0; i < counts.size(); i++) {
        const unsigned n = counts[i];
        std::vector<Bytes> shares;
        std::vector<std::string> sharePaths;
        for (unsigned t = 0; n != 1 && t < n; t++) {
            shares.push_back(separateShare(input, t, n));
            if (pigz) sharePaths.push_back(tools.writeFile("share-" + std::to_string(t), shares.back()));
        }
        for (Row &row : rows) {
            row.figures.push_back(Figure{});
            row.bases.push_back(Figure{});
        }
        for (int r = 0; r < options.repeat; r++) {
            for (Row &row : rows) {
                const bool withBase = row.interleaved && n != 1;
                const auto measure = [&](unsigned threads) {
                    return row.tool ? runTool(&tools, commandFor(row, threads), inputPath)
                                    : runDriver(input, threads, reference, &stream);
                };
                if (withBase) keepFastest(&row.bases.back(), measure(1), r == 0);
                keepFastest(&row.figures.back(), measure(n), r == 0);
                if (row.tool && r == 0) checkTool(row, n);
            }
            if (n != 1) {
                const double one = runIntegerLoops(1), many = runIntegerLoops(n);
                loopsOne[i] = r == 0 ? one : std::min(loopsOne[i], one);
                loopsN[i] = r == 0 ? many : std::min(loopsN[i], many);
                const double ours = runSeparateJobs(shares, r == 0);
                separateOurs[i] = r == 0 ? ours : std::min(separateOurs[i], ours);
                if (pigz) {
                    const double theirs = runSeparateProcesses("pigz -6 -c -p 1", sharePaths);
                    separatePigz[i] = r == 0 ? theirs : std::min(separatePigz[i], theirs);
                }
            }
        }
        for (Row &row : rows) {
            if (n == 1 || !row.interleaved) row.bases.back() = row.figures.front();
            if (row.tool) row.figures.back().peakBytes = toolPeakBytes(&tools, commandFor(row, n), inputPath);
        }
    }
    // The one-thread column: the fastest one-thread run of all. A codec
    // without bases beside every N has its speed-ups over its first column.
    if (counts[0] == 1) {
        for (Row &row : rows) {
            if (!row.interleaved) continue;
            const uint64_t peak = row.figures[0].peakBytes;
            for (size_t i = 1; i < counts.size(); i++)
                if (row.bases[i].seconds < row.figures[0].seconds) row.figures[0] = row.bases[i];
            row.figures[0].peakBytes = peak;
            row.bases[0] = row.figures[0];
        }
    }
    const std::string loadAfter = loadAverage();
    const auto speedup = [&](const Row &row, size_t i) { return row.bases[i].seconds / row.figures[i].seconds; };

    std::printf("One input on N threads: %s (%zu bytes, the raster files of the corpus joined and repeated), "
                "fastest of %d rounds at each N\n",
                label.c_str(), input.size(), options.repeat);
    std::printf("load average (1, 5, 15 min) before: %s, after: %s; %ld processors\n", loadBefore.c_str(),
                loadAfter.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("VorMain, one thread: %.1f MB/s, %zu bytes; every stream of the driver below is its stream byte "
                "for byte\n\n",
                mbps(input.size(), moduleSeconds), reference.size());
    std::printf("%-26s", "MB/s (speed-up)");
    for (unsigned n : counts) std::printf("  %17u", n);
    std::printf("\n");
    for (const Row &row : rows) {
        std::printf("%-26s", row.name.c_str());
        for (size_t i = 0; i < counts.size(); i++)
            std::printf("  %8.1f (%5.2fx)", mbps(input.size(), row.figures[i].seconds), speedup(row, i));
        std::printf("\n");
        if (!row.interleaved) continue;
        std::printf("%-26s", "  one thread beside N");
        for (size_t i = 0; i < counts.size(); i++) {
            if (counts[i] == 1) std::printf("  %17s", "");
            else std::printf("  %17.1f", mbps(input.size(), row.bases[i].seconds));
        }
        std::printf("\n");
    }
    std::printf("(speed-up: against the one-thread run beside N, measured in the same rounds%s)\n",
                zstd ? "; zstd's against its own column of one thread" : "");
    std::printf("\n%-26s", "N separate jobs, no driver");
    for (size_t i = 0; i < counts.size(); i++) {
        if (counts[i] == 1) std::printf("  %17s", "");
        else std::printf("  %8.1f (%5.2fx)", mbps(input.size(), separateOurs[i]), rows[0].bases[i].seconds / separateOurs[i]);
    }
    std::printf("\n");
    if (pigz) {
        std::printf("%-26s", "N pigz -6 -p 1 at once");
        for (size_t i = 0; i < counts.size(); i++) {
            if (counts[i] == 1) std::printf("  %17s", "");
            else std::printf("  %8.1f (%5.2fx)", mbps(input.size(), separatePigz[i]), rows[1].bases[i].seconds / separatePigz[i]);
        }
        std::printf("\n");
    }
    std::printf("(the input dealt out in chunks of a MiB to N shares, each coded at once by a one-thread job of ours on "
                "a thread of its own, or by a pigz -p 1 process of its own: what N coders that share nothing get from "
                "this machine, against the same one-thread runs as the speed-ups above)\n");
    std::printf("%-26s", "N integer loops at once");
    for (size_t i = 0; i < counts.size(); i++) {
        if (counts[i] == 1) std::printf("  %17s", "");
        else std::printf("  %7.3fs (%5.2fx)", loopsN[i], counts[i] * loopsOne[i] / loopsN[i]);
    }
    std::printf("\n(the machine's own scaling for throughput-bound code: N copies of a loop of independent integer "
                "operations on registers, each on a thread of its own; N x one copy's time, in the same rounds, over "
                "the time until the last copy ends)\n");
    std::printf("\n%-26s", "busy processors");
    for (unsigned n : counts) std::printf("  %17u", n);
    std::printf("\n");
    for (const Row &row : rows) {
        if (!row.interleaved) continue;
        std::printf("%-26s", row.name.c_str());
        for (const Figure &f : row.figures) std::printf("  %17.2f", f.cpuSeconds / f.seconds);
        std::printf("\n%-26s", "  each, x its one thread");
        // Input per processor-second, against the one-thread run's: below 1
        // when a thread, while it runs, codes slower than one thread alone.
        for (size_t i = 0; i < counts.size(); i++)
            std::printf("  %17.2f", row.bases[i].cpuSeconds / row.figures[i].cpuSeconds);
        std::printf("\n");
    }
    std::printf("%-26s", "writer sleeps a block");
    for (size_t i = 0; i < counts.size(); i++) std::printf("  %17.2f", rows[0].figures[i].sleepsPerBlock);
    std::printf("\n%-26s", "other work");
    for (size_t i = 0; i < counts.size(); i++) std::printf("  %17.1f", rows[0].figures[i].otherBusy);
    std::printf("\n(processor time over wall time of the fastest run; writer sleeps: the times the driver's writing "
                "thread slept until blocks were coded, over the blocks; other work: the processors that the rest of "
                "the machine kept busy meanwhile, from /proc/stat, during the driver's fastest run)\n");
    std::printf("\n%-26s", "peak memory MiB");
    for (unsigned n : counts) std::printf("  %17u", n);
    std::printf("\n");
    for (const Row &row : rows) {
        std::printf("%-26s", row.name.c_str());
        for (const Figure &f : row.figures) std::printf("  %17.1f", double(f.peakBytes) / (1 << 20));
        std::printf("\n");
    }
    std::printf("(the driver: host-runtime blocks and its own buffers at their peak, the input and the stream "
                "kept by the benchmark left out; the tools: the process's peak resident set)\n");
    std::printf("\n%-26s", "output bytes");
    for (const Row &row : rows) std::printf("  %s %zu", row.codec.c_str(), row.figures[0].outputBytes);
    std::printf("\n\nGoal: N threads at least 0.8 x N the one-thread throughput (required up to 8), and at "
                "least pigz -6 -p N's speed-up in the same run\n");
    for (size_t i = 0; i < counts.size(); i++) {
        const unsigned n = counts[i];
        if (n == 1) continue;
        const double ours = speedup(rows[0], i);
        std::printf("  %u threads: %.2fx = %.2f x N: %s", n, ours, ours / n, ours >= 0.8 * n ? "met" : "NOT MET");
        if (pigz) {
            const double theirs = speedup(rows[1], i);
            std::printf("; pigz %.2fx: %s", theirs, ours >= theirs ? "met" : "NOT MET");
        }
        std::printf("\n");
    }
    std::printf("The driver's speed-up over that of N separate jobs");
    if (pigz) std::printf(", pigz's over that of N pigz -p 1 at once");
    std::printf(" (1 or more: nothing lost to the hand-overs that N coders sharing nothing would not lose too):\n");
    for (size_t i = 0; i < counts.size(); i++) {
        if (counts[i] == 1) continue;
        std::printf("  %u threads: %.2f", counts[i], separateOurs[i] / rows[0].figures[i].seconds);
        if (pigz) std::printf("; pigz %.2f", separatePigz[i] / rows[1].figures[i].seconds);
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
