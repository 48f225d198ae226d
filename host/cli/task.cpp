// task.cpp: one input start to end: open, stream through a job, commit.
#include "host/cli/task.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "host/cli/image/image_input.h"
#include "host/cli/parallel_job.h"
#include "host/cli/terminal_text.h"

namespace {

// Inputs at least this large get a progress line on a terminal.
constexpr uint64_t PROGRESS_MIN_BYTES = 16u << 20;

// The zlib stream of no bytes: header 78 9C, one empty final fixed-code block
// (03 00), and the Adler-32 of nothing, 1. The filter makes no stream of a job
// into which no byte was written, so the tool starts no job for an empty input.
constexpr uint8_t EMPTY_STREAM[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

enum class Outcome { DONE, WARNED, FAILED };

// What the functions of one task share.
struct TaskContext {
    Run *run;
    const Task &task;
    std::string name;  // the input as messages name it
};

Outcome fail(const TaskContext &c, const std::string &why) {
    message(c.run, "imgdefl: " + c.name + ": " + why);
    return Outcome::FAILED;
}

Outcome warn(const TaskContext &c, const std::string &why) {
    if (!c.run->settings.quiet) message(c.run, "imgdefl: " + c.name + ": " + why);
    return Outcome::WARNED;
}

Outcome notOpened(const TaskContext &c, Opened opened, const std::string &why) {
    return opened == Opened::SKIPPED ? warn(c, why) : fail(c, why);
}

// The line shows at the first write, so that a person sees at once that a
// large input is under way, and then at most five times a second: a terminal
// that redraws on every 64 KiB write would slow the job down.
class ProgressLine {
public:
    ProgressLine(Run *run, const std::string &name, uint64_t total)
        : run_(run), name_(escapeForTerminal(name)), total_(total) {}
    void update(uint64_t done) {
        const auto now = std::chrono::steady_clock::now();
        if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        shown_ = true;
        const uint64_t percent = done >= total_ ? 100 : done * 100 / total_;
        std::lock_guard<std::mutex> guard(run_->messageLock);
        fprintf(stderr, "\rimgdefl: %s: %3u%% of %.1f MB ", name_.c_str(), unsigned(percent), double(total_) / 1e6);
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
    uint64_t total_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_;
};

std::string describeFailure(const TaskContext &c, const JobOutcome &outcome, const RasterSource &raster,
                            const TaskSink &sink) {
    if (outcome.readFailed) return raster.error.empty() ? "the input could not be read" : raster.error;
    if (outcome.sinkFailed) return sink.failure;
    if (!outcome.protocolError.empty()) return "the filter broke the hand-over of its pieces: " + outcome.protocolError;
    const std::string failed(outcome.failedMessage);
    std::string text = failed + " failed";
    if (failed == "MSG_WRITE") text += " (write at raster byte " + std::to_string(outcome.failedAtByte) + ")";
    return text + ": " + describeStatus(*c.run->module, outcome.status);
}

JobOutcome writeEmptyStream(TaskSink *sink) {
    JobOutcome outcome;
    outcome.sinkFailed = !sinkPiece(sink, EMPTY_STREAM, sizeof(EMPTY_STREAM));
    outcome.ok = !outcome.sinkFailed;
    outcome.compressedBytes = sizeof(EMPTY_STREAM);
    return outcome;
}

JobOutcome compressRaster(const TaskContext &c, RasterSource *raster, TaskSink *sink) {
    const uint64_t total = rasterSizeHint(*raster);
    ProgressLine line(c.run, c.name, total);
    JobProgress onProgress;
    if (c.run->settings.showProgress && total >= PROGRESS_MIN_BYTES) onProgress = [&](uint64_t done) { line.update(done); };
    // An exception must not leave runJob before its MSG_FINISH.
    const RasterReader read = [&](uint8_t *buffer, size_t capacity) -> long {
        try {
            const long count = pullRaster(raster, buffer, capacity);
            if (count > 0 && sink->verifier != nullptr) verifierExpect(sink->verifier, buffer, size_t(count));
            return count;
        } catch (const std::bad_alloc &) {
            raster->error = "out of memory";
            return -1;
        }
    };
    const PieceSink pieces = [&](const uint8_t *bytes, uint32_t count) { return sinkPiece(sink, bytes, count); };
    // The same bytes either way: one thread goes through the module as a host
    // drives it, more through the parallel driver.
    const unsigned threads = c.run->pool != nullptr ? c.run->settings.threads : 1;
    return runCodingJob(*c.run->module, read, threads, c.run->pool, pieces, onProgress);
}

Opened openTaskOutput(const TaskContext &c, const InputFile &input, OutputFile *file, std::string *why) {
    OutputRequest request;
    request.target = c.task.target;
    request.input = &input.st;
    request.mode = input.isStdin ? c.run->settings.newFileMode : (input.st.st_mode & 0777);
    request.force = c.run->settings.force;
    request.derived = c.task.targetDerived;
    return openOutput(request, file, why);
}

// After the job: the verifier's last word, then the output's close and commit.
bool finishTaskOutput(const TaskContext &c, TaskSink *sink, const InputFile &input, std::string *why) {
    const uint64_t failAt = c.run->outOfMemoryAtFinish;
    if (failAt != 0 && ++c.run->finishesReached == failAt) throw std::bad_alloc();
    if (sink->verifier != nullptr && !verifierFinish(sink->verifier, why)) return false;
    if (sink->stdoutSlot != nullptr) {
        if (stdoutFinish(sink->stdoutSlot)) return true;
        *why = std::string("cannot write standard output: ") + strerror(sink->stdoutSlot->writer.writeErrno);
        return false;
    }
    const struct stat *keep = input.isStdin ? nullptr : &input.st;
    return closeOutput(sink->file, keep, why) && commitOutput(sink->file, c.run->settings.force, why);
}

// An output another job of the run made meanwhile is skipped as one that
// existed before: a warning. Anything else that stops the finish is an error.
Outcome outputNotFinished(const TaskContext &c, const TaskSink &sink, const std::string &why) {
    return sink.file != nullptr && sink.file->taken ? warn(c, why) : fail(c, why);
}

// Every warning makes the run's status 2, as a skipped input does: a person
// who reads only the status learns that something was not as it should be.
Outcome warnTrailing(const TaskContext &c, const RasterSource &raster) {
    if (!raster.pnm || raster.image.trailingBytes == 0) return Outcome::DONE;
    return warn(c, "warning: " + std::to_string(raster.image.trailingBytes) + " bytes after the raster are not compressed");
}

void reportVerbose(const TaskContext &c, const RasterSource &raster, const JobOutcome &outcome) {
    const TaskSettings &settings = c.run->settings;
    std::string line = c.name + ": ";
    if (settings.pnm) {
        const PnmImage &image = raster.image;
        line += std::string("P") + image.format + " " + std::to_string(image.width) + "x" +
                std::to_string(image.height) + "x" + std::to_string(image.depth) + " " +
                std::to_string(pnmSampleBits(image)) + "-bit, raster ";
    }
    const uint64_t size = outcome.rasterBytes;
    char ratio[32], rate[32];
    snprintf(ratio, sizeof(ratio), "%.2f%%", size ? 100.0 * double(outcome.compressedBytes) / double(size) : 0.0);
    if (outcome.seconds > 0) snprintf(rate, sizeof(rate), "%.1f MB/s", double(size) / outcome.seconds / 1e6);
    else snprintf(rate, sizeof(rate), "-- MB/s");
    line += std::to_string(size) + " -> " + std::to_string(outcome.compressedBytes) + " bytes (" + ratio + "), " + rate;
    if (settings.verify) line += ", verified";
    line += " -> " + (c.task.toStdout ? std::string("standard output") : c.task.target);
    message(c.run, line);
}

// An unnamed scratch file of an image task, closed at the end.
struct ScratchFile {
    int fd = -1;
    ScratchFile() = default;
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    ~ScratchFile() {
        if (fd >= 0) close(fd);
    }
};

bool writeAllTo(int fd, const uint8_t *bytes, size_t count) {
    while (count != 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

// --png and --tiff: the input is read a row at a time as the file written
// through the filter takes its rows. A TIFF is written into the temporary file
// itself, its header last once the directory after the strips has its place;
// for standard output or a special target, which cannot seek, into a scratch
// file copied out when complete. With --verify the
// written file (the temporary file, or a scratch copy of what went out) is read
// back from disk with libpng or libtiff a row at a time, beside the input read
// again (a regular file) or against the digest of its rows taken as they were
// read (a pipe).
Outcome processImageTask(const TaskContext &c, InputFile *input, TaskSink *sink) {
    const TaskSettings &settings = c.run->settings;
    const bool tiff = settings.image.kind == ImageFileKind::TIFF_FILE;
    const bool onDisk = sink->file != nullptr && !sink->file->inPlace && !sink->file->tempPath.empty();
    std::string why;
    ScratchFile scratch;
    if (!onDisk && (tiff || settings.verify) && (scratch.fd = openScratchFile(&why)) < 0) return fail(c, why);
    bool scratchFailed = false;
    ImageFileTarget target;
    target.sink = [&](const uint8_t *bytes, size_t count) {
        if (!tiff && scratch.fd >= 0 && !writeAllTo(scratch.fd, bytes, count)) {
            sink->failure = std::string("cannot write a temporary file: ") + strerror(errno);
            scratchFailed = true;
            return false;
        }
        return sinkPiece(sink, bytes, count);
    };
    if (tiff) {
        target.tiffFd = onDisk ? sink->file->writer.fd : scratch.fd;
        target.copyToSink = !onDisk;
    }
    InputFile *readAgain = input->sizeKnown ? input : nullptr;
    RasterDigest digest;
    ImageFileResult image;
    const bool ok = writeImageFile(*c.run->module, settings.image, input, target,
                                   settings.verify && readAgain == nullptr ? &digest : nullptr, &image);
    for (const std::string &warning : image.warnings) warn(c, "warning: " + warning);
    if (!ok) {
        const ImageOutcome &outcome = image.outcome;
        if (!image.error.empty()) return fail(c, image.error);
        if (outcome.sinkFailed || outcome.job.sinkFailed || scratchFailed) return fail(c, sink->failure);
        if (outcome.writeErrno != 0)
            return fail(c, "cannot write " + (onDisk ? sink->file->target : std::string("a temporary file")) + ": " +
                               strerror(outcome.writeErrno));
        if (!outcome.error.empty()) return fail(c, outcome.error);
        const std::string failure = describeFailure(c, outcome.job, RasterSource{}, *sink);
        if (tiff) return fail(c, "strip " + std::to_string(outcome.failedStrip) + ": " + failure);
        return fail(c, failure);
    }
    if (settings.verify) {
        int fd = -1;
        if (onDisk) {
            if (!fdFlush(&sink->file->writer))
                return fail(c, "cannot write " + sink->file->target + ": " + strerror(sink->file->writer.writeErrno));
            fd = open(sink->file->tempPath.c_str(), O_RDONLY | O_CLOEXEC);
        } else {
            fd = fcntl(scratch.fd, F_DUPFD_CLOEXEC, 3);
        }
        if (fd < 0) return fail(c, std::string("verify: the written file cannot be read back: ") + strerror(errno));
        if (!verifyImageFile(fd, image.raster, digest, readAgain, &why, settings.image.memoryLimit)) return fail(c, why);
    }
    if (!finishTaskOutput(c, sink, *input, &why)) return outputNotFinished(c, *sink, why);
    if (settings.verbose)
        message(c.run, c.name + ": " + describeImageFile(*c.run->module, settings.image, image) +
                           (settings.verify ? ", verified" : "") + " -> " +
                           (c.task.toStdout ? std::string("standard output") : c.task.target));
    return image.warnings.empty() ? Outcome::DONE : Outcome::WARNED;
}

// --rm, after the output has been committed: the stream was decoded back to
// the input as it was written (--rm turns --verify on) and is on disk (the
// output is durable). An input on standard output stays, as with zstd; so
// does one whose output went into a special target, which holds nothing that
// can be read back.
Outcome removeTaskInput(const TaskContext &c, const InputFile &input, const OutputFile &file) {
    if (!c.run->settings.removeInputs || input.isStdin || c.task.toStdout) return Outcome::DONE;
    if (file.inPlace) return warn(c, "kept: its output " + file.target + " is no regular file");
    std::string why;
    const Opened removed = removeInput(c.task.input, input, &why);
    return removed == Opened::YES ? Outcome::DONE : notOpened(c, removed, why);
}

// One input, start to end. Every way out leaves no temporary file (the
// OutputFile's destructor) and passes the turn on standard output (the
// StdoutSlot's).
Outcome processTask(Run *run, const Task &task) {
    const TaskSettings &settings = run->settings;
    const TaskContext c{run, task, task.input == "-" ? "standard input" : task.input};
    StdoutSlot slot;
    if (task.toStdout) stdoutJoin(&slot, &run->stdoutOrder, task.stdoutTurn);

    std::string why;
    InputFile input;
    Opened opened = openInput(task.input, settings.force, &input, &why);
    if (opened != Opened::YES) return notOpened(c, opened, why);
    // A pipe named /dev/fd/N gives no name an output could be made from.
    if (input.isStdin && task.input != "-" && task.targetDerived && !task.toStdout)
        return warn(c, "is a pipe; its output has no name of its own (use -c or -o)");
    RasterSource raster;
    const bool imageFile = settings.image.kind != ImageFileKind::NONE;
    if (!imageFile && !startRaster(&raster, &input, settings.pnm, &why)) return fail(c, why);
    OutputFile file;
    if (!task.toStdout && (opened = openTaskOutput(c, input, &file, &why)) != Opened::YES)
        return notOpened(c, opened, why);
    file.durable = settings.removeInputs;

    TaskSink sink;
    sink.file = task.toStdout ? nullptr : &file;
    sink.stdoutSlot = task.toStdout ? &slot : nullptr;
    if (imageFile) return processImageTask(c, &input, &sink);
    StreamVerifier verifier;
    if (settings.verify) {
        if (!verifierStart(&verifier, &why)) return fail(c, why);
        sink.verifier = &verifier;
    }
    // One byte tells: the job's first pull reads the rest of its piece
    // straight into the job's buffer, so that no piece is read ahead, copied
    // and left behind (its 16 pages were about a tenth of the page faults of
    // a run on a small file).
    const bool empty = rasterIsEmpty(&raster, 1);
    if (!raster.error.empty()) return fail(c, raster.error);
    const JobOutcome outcome = empty ? writeEmptyStream(&sink) : compressRaster(c, &raster, &sink);
    if (!outcome.ok) return fail(c, describeFailure(c, outcome, raster, sink));
    if (!finishRaster(&raster, &why)) return fail(c, why);
    if (!finishTaskOutput(c, &sink, input, &why)) return outputNotFinished(c, sink, why);
    const Outcome trailing = warnTrailing(c, raster);
    if (settings.verbose) reportVerbose(c, raster, outcome);
    const Outcome removed = removeTaskInput(c, input, file);
    return removed != Outcome::DONE ? removed : trailing;
}

// A task that runs out of memory in the tool fails alone; unwinding has
// removed its temporary file and passed its turn. Nothing thrown in a task
// leaves its worker: on a thread of the tool that would end the process.
Outcome processTaskSafely(Run *run, const Task &task) {
    const char *why = "out of memory";
    try {
        return processTask(run, task);
    } catch (const std::bad_alloc &) {
    } catch (const std::exception &e) {
        why = e.what();
    } catch (...) {
        why = "failed in the tool";
    }
    std::lock_guard<std::mutex> guard(run->messageLock);
    fprintf(stderr, "imgdefl: %s: %s\n", task.input == "-" ? "standard input" : task.input.c_str(), why);
    return Outcome::FAILED;
}

void worker(Run *run) {
    for (;;) {
        const size_t index = run->nextTask.fetch_add(1);
        if (index >= run->tasks.size()) return;
        const Outcome outcome = processTaskSafely(run, run->tasks[index]);
        if (outcome == Outcome::FAILED) run->anyFailed = true;
        if (outcome == Outcome::WARNED) run->anyWarned = true;
    }
}

}  // namespace

bool sinkPiece(TaskSink *sink, const uint8_t *bytes, size_t count) {
    try {
        if (sink->verifier != nullptr && !verifierTake(sink->verifier, bytes, count)) {
            sink->failure = sink->verifier->error;
            return false;
        }
        if (sink->stdoutSlot != nullptr) {
            if (stdoutWrite(sink->stdoutSlot, bytes, count)) return true;
            sink->failure = std::string("cannot write standard output: ") + strerror(sink->stdoutSlot->writer.writeErrno);
            return false;
        }
        if (writeOutput(sink->file, bytes, count)) return true;
        sink->failure = "cannot write " + sink->file->target + ": " + strerror(sink->file->writer.writeErrno);
        return false;
    } catch (const std::bad_alloc &) {
        sink->failure = "out of memory";
        return false;
    }
}

void message(Run *run, const std::string &text) {
    // Names and the messages of the image libraries may hold any byte.
    const std::string line = escapeForTerminal(text) + "\n";
    std::lock_guard<std::mutex> guard(run->messageLock);
    fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

// One of the run's task loops on a thread of the pool.
struct TaskLoop {
    PoolTask task;  // first, so that the pool's task is this record
    Run *run;
    std::mutex *lock;
    std::condition_variable *done;
    bool ended;  // under *lock
};

void runTaskLoop(PoolTask *task) {
    TaskLoop *loop = reinterpret_cast<TaskLoop *>(task);
    worker(loop->run);
    std::lock_guard<std::mutex> guard(*loop->lock);
    loop->ended = true;
    // Under the lock: once runTasks sees it, the loop's record is gone.
    loop->done->notify_all();
}

}  // namespace

unsigned threadsAhead(const std::vector<Task> &tasks, unsigned workers, unsigned coders) {
    uint64_t blocks = 0;
    for (const Task &task : tasks) {
        if (blocks >= coders) break;
        struct stat st;
        if (task.input == "-" || stat(task.input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            blocks = UINT64_MAX;
            break;
        }
        blocks += blocksOfInput(uint64_t(st.st_size));
    }
    return (workers > 1 ? workers - 1 : 0) + unsigned(std::min<uint64_t>(coders, blocks));
}

void runTasks(Run *run, unsigned workers) {
    // The calling thread is one of the loops; a loop that no thread of the
    // pool takes (it has fewer threads, or they are busy) leaves its share to
    // the others and is taken back once every task has run.
    std::mutex lock;
    std::condition_variable done;
    std::vector<TaskLoop> loops;
    if (run->pool != nullptr && workers > 1) {
        try {
            loops.resize(workers - 1);
        } catch (const std::bad_alloc &) {
            loops.clear();
        }
    }
    for (TaskLoop &loop : loops) {
        loop.task.run = &runTaskLoop;
        loop.run = run;
        loop.lock = &lock;
        loop.done = &done;
        loop.ended = false;
        run->pool->submit(&loop.task);
    }
    worker(run);
    for (TaskLoop &loop : loops) {
        if (run->pool->takeBack(&loop.task)) continue;
        std::unique_lock<std::mutex> guard(lock);
        // Taken by a thread of the pool: wait for its end.
        done.wait(guard, [&] { return loop.ended; });
    }
}
