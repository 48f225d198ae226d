// parallel_job.cpp: the tool's side of the parallel driver: reads of the
// host's write size, the driver's bytes cut into the module's pieces, failures
// in the module's terms.
#include "host/cli/parallel_job.h"

#include <string.h>

#include <chrono>
#include <new>

#include "filter/imgdefl.h"
#include "parallel/parallel_driver.h"

namespace {

// The driver hands on its bytes in pieces of any size; the module's pieces are
// OUTPUT_PIECE_SIZE bytes and one shorter (possibly empty) last one, which an
// image file's chunks follow. The bytes are gathered into pieces of that size.
struct Pieces {
    const PieceSink *sink;
    JobOutcome *outcome;
    uint8_t piece[OUTPUT_PIECE_SIZE];
    uint32_t held = 0;

    bool handOn(const uint8_t *bytes, uint32_t count) {
        outcome->pieces++;
        if ((*sink)(bytes, count)) return true;
        outcome->sinkFailed = true;
        return false;
    }
    bool take(const uint8_t *bytes, size_t count) {
        while (count > 0) {
            if (held == 0 && count >= OUTPUT_PIECE_SIZE) {
                if (!handOn(bytes, OUTPUT_PIECE_SIZE)) return false;
                bytes += OUTPUT_PIECE_SIZE;
                count -= OUTPUT_PIECE_SIZE;
                continue;
            }
            const uint32_t n = uint32_t(count < OUTPUT_PIECE_SIZE - held ? count : OUTPUT_PIECE_SIZE - held);
            memcpy(piece + held, bytes, n);
            held += n;
            bytes += n;
            count -= n;
            if (held == OUTPUT_PIECE_SIZE) {
                held = 0;
                if (!handOn(piece, OUTPUT_PIECE_SIZE)) return false;
            }
        }
        return true;
    }
};

const char *messageOf(ParallelStep step) {
    switch (step) {
    case ParallelStep::START: return "MSG_START";
    case ParallelStep::FINISH: return "MSG_FINISH";
    default: return "MSG_WRITE";
    }
}

}  // namespace

JobOutcome runParallelJob(const RasterReader &read, unsigned threads, WorkerPool *pool, const PieceSink &sink,
                          const JobProgress &progress) {
    JobOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    Pieces *pieces = new (std::nothrow) Pieces;
    if (pieces == nullptr) {
        outcome.failedMessage = "MSG_START";
        outcome.status = packStatus(ERR_OUT_OF_MEMORY, CLI_FILTER_ID);
        return outcome;
    }
    pieces->sink = &sink;
    pieces->outcome = &outcome;
    const StreamSink toPieces = [pieces](const uint8_t *bytes, size_t count) { return pieces->take(bytes, count); };
    const StreamReader reader = [&](uint8_t *into, size_t capacity) -> ptrdiff_t {
        long count = -1;
        try {
            count = read(into, capacity);
        } catch (...) {
        }
        if (count < 0) outcome.readFailed = true;
        return ptrdiff_t(count);
    };
    ParallelOptions options;
    options.threads = threads;
    options.pool = pool;
    // The input's own thread codes too, what the pool has not begun when it
    // must wait (the pool's threads are the -T count).
    options.writerCodes = true;
    if (progress) options.progress = [&](uint64_t taken) { progress(taken); };
    const ParallelResult result = compressParallel(reader, toPieces, options, MAX_WRITE_SIZE);
    // The last piece, shorter than the others, as the module hands it on.
    if (result.failure == ParallelFailure::NONE && !pieces->handOn(pieces->piece, pieces->held))
        outcome.sinkFailed = true;
    delete pieces;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tellParallelResult(result, &outcome);
    return outcome;
}

void tellParallelResult(const ParallelResult &result, JobOutcome *outcome) {
    outcome->rasterBytes = result.inputBytes;
    outcome->compressedBytes = result.outputBytes;
    if (result.failure == ParallelFailure::SINK_REFUSED) outcome->sinkFailed = true;
    if (result.failure == ParallelFailure::NONE && !outcome->sinkFailed) {
        outcome->ok = true;
        return;
    }
    if (outcome->readFailed || outcome->sinkFailed) return;
    outcome->failedMessage = messageOf(result.failedStep);
    outcome->failedAtByte = result.failedAtByte;
    // The module answers a failed engine, and a job without a byte, with its
    // compression failure; a refused piece ends its job as cancelled. Packed
    // as VorMain hands failures back.
    outcome->status = packStatus(ERR_ZIP_COMPRESSION, CLI_FILTER_ID);
}

JobOutcome runCodingJob(const LoadedModule &module, const RasterReader &read, unsigned threads, WorkerPool *pool,
                        const PieceSink &sink, const JobProgress &progress) {
    if (threads > 1) return runParallelJob(read, threads, pool, sink, progress);
    return runJob(module, read, sink, progress);
}
