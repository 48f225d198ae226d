// main.cpp: imgdefl, the command-line host. It compresses files through the
// filter module exactly as a host imaging toolkit would drive it, one job and
// one zlib stream per input, with the command-line habits of gzip and zstd:
// FILE becomes FILE.zz beside it, the input is kept, standard input goes to
// standard output, an existing output is replaced only with -f.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/cli/module_host.h"
#include "host/cli/output_file.h"
#include "host/cli/pnm.h"
#include "host/cli/verify.h"
#include "host/runtime/runtime_control.h"

namespace {

constexpr const char *SUFFIX = ".zz";
// Inputs at least this large get a progress line on a terminal.
constexpr size_t PROGRESS_MIN_BYTES = 16u << 20;

struct Options {
    bool toStdout = false;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    bool pnm = false;
    bool verify = false;
    bool hasOutput = false;
    std::string output;
    std::string modulePath;
    unsigned jobs = 1;
    std::vector<std::string> inputs;
};

// One input and where its stream goes.
struct Task {
    std::string input;      // a path, or "-" for standard input
    bool fromStdin = false;
    bool toStdout = false;
    std::string target;     // the output file when not toStdout
    size_t stdoutTurn = 0;  // place among the tasks that write to standard output
};

struct Run {
    Options options;
    LoadedModule module;
    std::vector<Task> tasks;
    mode_t newFileMode = 0644;  // for outputs of standard input: 0666 less the umask
    bool showProgress = false;
    std::atomic<size_t> nextTask{0};
    std::atomic<bool> anyFailed{false};
    std::mutex messageLock;
    // Streams for standard output are written in the order of their inputs.
    std::mutex stdoutLock;
    std::condition_variable stdoutTurnDone;
    size_t stdoutTurn = 0;
};

void message(Run *run, const std::string &text) {
    std::lock_guard<std::mutex> guard(run->messageLock);
    fputs(text.c_str(), stderr);
    fputc('\n', stderr);
}

void usage(FILE *to) {
    fputs("Usage: imgdefl [OPTION]... [FILE]...\n"
          "Compress each FILE into a zlib stream FILE.zz through the imgdefl filter module,\n"
          "keeping FILE. With no FILE, or when FILE is -, read standard input and write\n"
          "standard output.\n"
          "\n"
          "  -c, --stdout        write to standard output, keep the input\n"
          "  -o, --output=OUT    write the stream of the single input to OUT (- = standard output)\n"
          "  -f, --force         overwrite existing outputs; write to a terminal\n"
          "  -k, --keep          keep the input (always done; accepted for habit)\n"
          "      --pnm           the input is a binary netpbm image (P4, P5, P6, P7/PAM, 8 or\n"
          "                      16 bits); compress its raster bytes only\n"
          "      --verify        decode each stream with zlib and compare it with the input\n"
          "  -j, --jobs=N        compress N inputs at a time (0 = one per processor)\n"
          "      --module=PATH   load the filter module PATH (default: libimgdefl.so beside\n"
          "                      this program, or $IMGDEFL_MODULE)\n"
          "  -q, --quiet         no warnings and no progress line\n"
          "  -v, --verbose       print sizes, ratio and speed of each input\n"
          "  -h, --help          show this help and exit\n"
          "  -V, --version       show the module's version and exit\n"
          "\n"
          "Exit status: 0 when every input was compressed, 1 when any failed.\n",
          to);
}

bool parseUnsigned(const char *text, unsigned long limit, unsigned long *value) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long number = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || number > limit) return false;
    *value = number;
    return true;
}

// Returns -1 to go on, else the exit status.
int parseOptions(int argc, char **argv, Options *options, bool *wantVersion) {
    enum { OPT_PNM = 256, OPT_VERIFY, OPT_MODULE };
    static const option LONG_OPTIONS[] = {
        {"stdout", no_argument, nullptr, 'c'},       {"output", required_argument, nullptr, 'o'},
        {"force", no_argument, nullptr, 'f'},        {"keep", no_argument, nullptr, 'k'},
        {"pnm", no_argument, nullptr, OPT_PNM},      {"verify", no_argument, nullptr, OPT_VERIFY},
        {"jobs", required_argument, nullptr, 'j'},   {"module", required_argument, nullptr, OPT_MODULE},
        {"quiet", no_argument, nullptr, 'q'},        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":co:fkj:qvhV", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
        case 'c': options->toStdout = true; break;
        case 'o':
            options->hasOutput = true;
            options->output = optarg;
            break;
        case 'f': options->force = true; break;
        case 'k': break;
        case OPT_PNM: options->pnm = true; break;
        case OPT_VERIFY: options->verify = true; break;
        case OPT_MODULE: options->modulePath = optarg; break;
        case 'j': {
            unsigned long jobs = 0;
            if (!parseUnsigned(optarg, 4096, &jobs)) {
                fprintf(stderr, "imgdefl: -j needs a number of jobs from 0 to 4096, not '%s'\n", optarg);
                return 1;
            }
            options->jobs = jobs == 0 ? std::max(1u, std::thread::hardware_concurrency()) : unsigned(jobs);
            break;
        }
        case 'q':
            options->quiet = true;
            options->verbose = false;
            break;
        case 'v':
            options->verbose = true;
            options->quiet = false;
            break;
        case 'h': usage(stdout); return 0;
        case 'V': *wantVersion = true; break;
        case ':':
            fprintf(stderr, "imgdefl: option '%s' needs an argument\n", argv[optind - 1]);
            fputs("Try 'imgdefl --help'.\n", stderr);
            return 1;
        default:
            if (optopt != 0)
                fprintf(stderr, "imgdefl: unknown option '-%c'\n", optopt);
            else
                fprintf(stderr, "imgdefl: unknown option '%s'\n", argv[optind - 1]);
            fputs("Try 'imgdefl --help'.\n", stderr);
            return 1;
        }
    }
    for (int i = optind; i < argc; i++) options->inputs.push_back(argv[i]);
    if (options->inputs.empty()) options->inputs.push_back("-");
    if (options->hasOutput && options->inputs.size() != 1) {
        fputs("imgdefl: -o names the output of exactly one input\n", stderr);
        return 1;
    }
    if (options->hasOutput && options->toStdout) {
        fputs("imgdefl: -o and -c exclude each other\n", stderr);
        return 1;
    }
    return -1;
}

// The whole input; false with errno set on a read failure.
bool readAll(int fd, std::vector<uint8_t> *data) {
    struct stat st;
    size_t capacity = 1 << 16;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) capacity = size_t(st.st_size) + 1;
    data->clear();
    data->resize(capacity);
    size_t used = 0;
    for (;;) {
        if (used == data->size()) data->resize(data->size() * 2);
        const ssize_t n = read(fd, data->data() + used, data->size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        used += size_t(n);
    }
    data->resize(used);
    return true;
}

bool writeAll(int fd, const uint8_t *bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

std::string formatRate(double bytes, double seconds) {
    char text[32];
    if (seconds <= 0) return "-- MB/s";
    snprintf(text, sizeof(text), "%.1f MB/s", bytes / seconds / 1e6);
    return text;
}

// Takes this task's turn at standard output: waits for every earlier stream,
// writes this one unless it failed, and lets the next go.
bool takeStdoutTurn(Run *run, const Task &task, const std::vector<uint8_t> *stream, int *writeErrno) {
    std::unique_lock<std::mutex> lock(run->stdoutLock);
    run->stdoutTurnDone.wait(lock, [&] { return run->stdoutTurn == task.stdoutTurn; });
    bool ok = true;
    if (stream != nullptr && !writeAll(STDOUT_FILENO, stream->data(), stream->size())) {
        *writeErrno = errno;
        ok = false;
    }
    run->stdoutTurn++;
    run->stdoutTurnDone.notify_all();
    return ok;
}

// The line shows at the first write, so that a person sees at once that a
// large input is under way, and then at most five times a second: a terminal
// that redraws on every 64 KiB write would slow the job down.
class ProgressLine {
public:
    ProgressLine(Run *run, const std::string &name, size_t total)
        : run_(run), name_(name), total_(total), shown_(false) {}
    void update(uint64_t done) {
        const auto now = std::chrono::steady_clock::now();
        if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        shown_ = true;
        std::lock_guard<std::mutex> guard(run_->messageLock);
        fprintf(stderr, "\rimgdefl: %s: %3u%% of %.1f MB ", name_.c_str(), unsigned(done * 100 / total_),
                double(total_) / 1e6);
        fflush(stderr);
    }
    ~ProgressLine() {
        if (!shown_) return;
        std::lock_guard<std::mutex> guard(run_->messageLock);
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }

private:
    Run *run_;
    std::string name_;
    size_t total_;
    bool shown_;
    std::chrono::steady_clock::time_point last_;
};

std::string describeFailure(const Run &run, const JobOutcome &outcome, const Task &task, size_t rasterSize,
                            int writeErrno) {
    if (outcome.sinkFailed) return "cannot write " + task.target + ": " + strerror(writeErrno ? writeErrno : EIO);
    if (!outcome.protocolError.empty()) return "the filter broke the hand-over of its pieces: " + outcome.protocolError;
    const std::string failed(outcome.failedMessage);
    std::string text = failed + " failed";
    if (failed == "MSG_WRITE") text += " (write at raster byte " + std::to_string(outcome.failedAtByte) + ")";
    text += ": " + describeStatus(run.module, outcome.status);
    // The filter ends no stream into which no byte was written; without this a
    // person would look for a fault in the module.
    if (failed == "MSG_FINISH" && rasterSize == 0)
        text += "; the input is empty, and the filter makes no stream of nothing";
    return text;
}

// One input, start to end. Returns false when it failed; the reason has been
// printed, naming the input.
bool processTask(Run *run, const Task &task) {
    const Options &options = run->options;
    const std::string name = task.fromStdin ? "standard input" : task.input;
    auto fail = [&](const std::string &why) {
        message(run, "imgdefl: " + name + ": " + why);
        return false;
    };
    bool turnTaken = !task.toStdout;
    auto failAndPass = [&](const std::string &why) {
        fail(why);
        if (!turnTaken) {
            int ignored = 0;
            takeStdoutTurn(run, task, nullptr, &ignored);
            turnTaken = true;
        }
        return false;
    };

    struct stat inputStat {};
    int fd = STDIN_FILENO;
    if (!task.fromStdin) {
        fd = open(task.input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return failAndPass(strerror(errno));
    }
    if (fstat(fd, &inputStat) != 0) {
        const int error = errno;
        if (!task.fromStdin) close(fd);
        return failAndPass(strerror(error));
    }
    if (!task.fromStdin && !S_ISREG(inputStat.st_mode)) {
        close(fd);
        return failAndPass(S_ISDIR(inputStat.st_mode) ? "is a directory" : "not a regular file");
    }

    OutputFile out;
    if (!task.toStdout) {
        struct stat targetStat;
        if (lstat(task.target.c_str(), &targetStat) == 0) {
            std::string why;
            if (targetStat.st_dev == inputStat.st_dev && targetStat.st_ino == inputStat.st_ino)
                why = "the output " + task.target + " is the input itself";
            else if (S_ISDIR(targetStat.st_mode))
                why = "the output " + task.target + " is a directory";
            else if (!options.force)
                why = task.target + " already exists; not overwritten (use -f)";
            if (!why.empty()) {
                if (!task.fromStdin) close(fd);
                return fail(why);
            }
        }
        const mode_t mode = task.fromStdin ? run->newFileMode : (inputStat.st_mode & 0777);
        std::string why;
        if (!createOutput(task.target, mode, &out, &why)) {
            if (!task.fromStdin) close(fd);
            return fail(why);
        }
    }
    // From here on every failure removes the temporary output.
    auto discard = [&](const std::string &why) {
        discardOutput(&out);
        return failAndPass(why);
    };

    std::vector<uint8_t> data;
    const bool readOk = readAll(fd, &data);
    const int readErrno = errno;
    if (!task.fromStdin) close(fd);
    if (!readOk) return discard(std::string("read failed: ") + strerror(readErrno));

    const uint8_t *raster = data.data();
    size_t rasterSize = data.size();
    PnmImage image;
    if (options.pnm) {
        std::string why;
        if (!parsePnm(data.data(), data.size(), &image, &why)) return discard("bad netpbm image: " + why);
        raster = data.data() + image.rasterOffset;
        rasterSize = image.rasterSize;
        if (image.trailingBytes != 0 && !options.quiet)
            message(run, "imgdefl: " + name + ": warning: " + std::to_string(image.trailingBytes) +
                             " bytes after the raster are not compressed");
    }

    std::vector<uint8_t> memoryStream;
    PieceSink sink;
    if (task.toStdout)
        sink = [&](const uint8_t *bytes, uint32_t count) {
            memoryStream.insert(memoryStream.end(), bytes, bytes + count);
            return true;
        };
    else
        sink = [&](const uint8_t *bytes, uint32_t count) { return writeOutput(&out, bytes, count); };

    JobOutcome outcome;
    {
        const bool progress = run->showProgress && rasterSize >= PROGRESS_MIN_BYTES;
        ProgressLine line(run, name, rasterSize);
        JobProgress onProgress;
        if (progress) onProgress = [&](uint64_t done) { line.update(done); };
        outcome = runJob(run->module, raster, rasterSize, sink, onProgress);
    }
    if (!outcome.ok) return discard(describeFailure(*run, outcome, task, rasterSize, out.writeErrno));

    std::string why;
    if (task.toStdout) {
        if (options.verify && !verifyStream(memoryStream.data(), memoryStream.size(), raster, rasterSize, &why))
            return failAndPass(why);
        int writeErrno = 0;
        turnTaken = true;
        if (!takeStdoutTurn(run, task, &memoryStream, &writeErrno))
            return fail(std::string("cannot write standard output: ") + strerror(writeErrno));
    } else {
        if (!closeOutput(&out, &why)) return discard(why);
        if (options.verify && !verifyFile(out.tempPath, raster, rasterSize, &why)) return discard(why);
        if (!commitOutput(&out, options.force, &why)) return discard(why);
    }

    if (options.verbose) {
        std::string line = name + ": ";
        if (options.pnm) {
            line += std::string("P") + image.format + " " + std::to_string(image.width) + "x" +
                    std::to_string(image.height) + "x" + std::to_string(image.depth) + " " +
                    std::to_string(pnmSampleBits(image)) + "-bit, raster ";
        }
        char ratio[32];
        snprintf(ratio, sizeof(ratio), "%.2f%%", rasterSize ? 100.0 * double(outcome.compressedBytes) / double(rasterSize) : 0.0);
        line += std::to_string(rasterSize) + " -> " + std::to_string(outcome.compressedBytes) + " bytes (" + ratio +
                "), " + formatRate(double(rasterSize), outcome.seconds);
        if (options.verify) line += ", verified";
        line += " -> " + (task.toStdout ? std::string("standard output") : task.target);
        message(run, line);
    }
    return true;
}

void worker(Run *run) {
    for (;;) {
        const size_t index = run->nextTask.fetch_add(1);
        if (index >= run->tasks.size()) return;
        if (!processTask(run, run->tasks[index])) run->anyFailed = true;
    }
}

// IMGDEFL_TEST_FAIL_ALLOCATION=k (or k+): a testing aid that makes the runtime
// refuse its k-th allocation (and, with +, every later one), counted over all
// jobs of the run, so that tests can watch the tool report a failing job.
bool applyTestControls(std::string *error) {
    const char *text = getenv("IMGDEFL_TEST_FAIL_ALLOCATION");
    if (text == nullptr || *text == '\0') return true;
    std::string value(text);
    const bool everyLater = value.back() == '+';
    if (everyLater) value.pop_back();
    unsigned long k = 0;
    if (!parseUnsigned(value.c_str(), 0xFFFFFFFFul, &k)) {
        *error = "IMGDEFL_TEST_FAIL_ALLOCATION must be a number, optionally followed by +";
        return false;
    }
    runtimeFailAllocation(k, everyLater ? 1 : 0);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Run run;
    bool wantVersion = false;
    const int parsed = parseOptions(argc, argv, &run.options, &wantVersion);
    if (parsed >= 0) return parsed;
    Options &options = run.options;

    std::string modulePath = options.modulePath;
    if (modulePath.empty()) {
        const char *fromEnvironment = getenv("IMGDEFL_MODULE");
        modulePath = fromEnvironment && *fromEnvironment ? fromEnvironment : defaultModulePath();
    }
    std::string error;
    if (!loadModule(modulePath, &run.module, &error)) {
        fprintf(stderr, "imgdefl: %s\n", error.c_str());
        return 1;
    }
    if (wantVersion) {
        const ModuleResources *resources = run.module.resources;
        if (resources == nullptr) {
            fprintf(stderr, "imgdefl: module %s carries no version data\n", modulePath.c_str());
            return 1;
        }
        printf("imgdefl %s (%s)\n", resources->versionString, resources->fileDescription);
        return 0;
    }
    if (!applyTestControls(&error)) {
        fprintf(stderr, "imgdefl: %s\n", error.c_str());
        return 1;
    }

    const mode_t mask = umask(0);
    umask(mask);
    run.newFileMode = 0666 & ~mask;

    size_t stdoutTasks = 0;
    for (const std::string &input : options.inputs) {
        Task task;
        task.input = input;
        task.fromStdin = input == "-";
        if (options.hasOutput) {
            task.toStdout = options.output == "-";
            task.target = options.output;
        } else {
            task.toStdout = options.toStdout || task.fromStdin;
            task.target = input + SUFFIX;
        }
        if (task.toStdout) task.stdoutTurn = stdoutTasks++;
        run.tasks.push_back(task);
    }
    if (stdoutTasks != 0 && !options.force && isatty(STDOUT_FILENO)) {
        fputs("imgdefl: compressed data is not written to a terminal; redirect it, or use -o or -f\n", stderr);
        return 1;
    }

    // A closed pipe on standard output, or an output beyond the file size limit
    // (ulimit -f), is a write error to report, not a death that would leave a
    // temporary file behind.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    installInterruptCleanup();

    const unsigned workers = unsigned(std::min<size_t>(options.jobs, run.tasks.size()));
    run.showProgress = workers == 1 && !options.quiet && isatty(STDERR_FILENO);
    if (workers <= 1) {
        worker(&run);
    } else {
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < workers; i++) threads.emplace_back(worker, &run);
        for (std::thread &thread : threads) thread.join();
    }

    // Every job's finish must have returned all its memory to the runtime.
    RuntimeStats stats;
    runtimeGetStats(&stats);
    if (stats.liveBlocks[RUNTIME_PAIR_ALLOC] != 0 || stats.liveBlocks[RUNTIME_PAIR_BUFFER] != 0 ||
        stats.wrongPairReleases != 0 || stats.doubleReleases != 0) {
        fprintf(stderr,
                "imgdefl: the module mismanaged runtime memory: %lld + %lld blocks still held, %llu wrong-pair and "
                "%llu repeated releases\n",
                (long long)stats.liveBlocks[RUNTIME_PAIR_ALLOC], (long long)stats.liveBlocks[RUNTIME_PAIR_BUFFER],
                (unsigned long long)stats.wrongPairReleases, (unsigned long long)stats.doubleReleases);
        return 1;
    }
    return run.anyFailed ? 1 : 0;
}
