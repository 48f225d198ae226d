// parallel_job.cpp: the tool's side of the parallel driver: writes of the
// host's size, the sink's pieces counted, failures in the module's terms.
#include "host/cli/parallel_job.h"

#include <chrono>
#include <new>
#include <vector>

#include "filter/imgdefl.h"
#include "parallel/parallel_driver.h"

JobOutcome runParallelJob(const RasterReader &read, unsigned threads, const PieceSink &sink,
                          const JobProgress &progress) {
    JobOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    StreamSink pieces = [&](const uint8_t *bytes, size_t count) {
        outcome.pieces++;
        if (!sink(bytes, uint32_t(count))) {
            outcome.sinkFailed = true;
            return false;
        }
        return true;
    };
    ParallelOptions options;
    options.threads = threads;
    ParallelCompressor job(pieces, options);
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(MAX_WRITE_SIZE);
    } catch (const std::bad_alloc &) {
        outcome.failedMessage = "MSG_START";
        outcome.status = packStatus(ERR_OUT_OF_MEMORY, CLI_FILTER_ID);
        return outcome;
    }
    bool ok = true;
    const char *failedMessage = "MSG_WRITE";
    for (;;) {
        const long n = read(buffer.data(), buffer.size());
        if (n < 0) {
            outcome.readFailed = true;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!job.write(buffer.data(), size_t(n))) {
            ok = false;
            break;
        }
        outcome.rasterBytes += uint64_t(n);
        if (progress) progress(outcome.rasterBytes);
    }
    if (ok) {
        failedMessage = "MSG_FINISH";
        ok = job.finish();
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.compressedBytes = job.result().outputBytes;
    if (ok) {
        outcome.ok = true;
        return outcome;
    }
    outcome.failedMessage = failedMessage;
    outcome.failedAtByte = outcome.rasterBytes;
    // The module answers a failed engine, and a job without a byte, with its
    // compression failure; a refused piece ends its job as cancelled. Packed
    // as VorMain hands failures back.
    outcome.status = packStatus(outcome.sinkFailed ? ERR_CANCELLED : ERR_ZIP_COMPRESSION, CLI_FILTER_ID);
    return outcome;
}
