// parallel_driver.h: one zlib stream coded on several threads, the very bytes
// that the filter writes for the same input. Every block but the last codes
// exactly the next MAX_BLOCK_SIZE input bytes with a match index of its own and
// codes of its own, so a block's bits depend on its bytes alone and only its
// first bit's position depends on the blocks before it: blocks are coded by
// encodeBlock on any thread, each from bit 0 of an area of its own, and the
// bits are spliced in order behind the zlib header, then padded and followed by
// the Adler-32 of the input.
//
// Not part of the module, which stays single-threaded: the tool, the tests and
// the benchmark link this with the engine's objects.
#ifndef IMGDEFL_PARALLEL_DRIVER_H
#define IMGDEFL_PARALLEL_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>

// Receives the stream's bytes in order, in pieces of any size, on the thread
// that calls write or finish. false refuses them: the job fails and nothing
// more is sent.
using StreamSink = std::function<bool(const uint8_t *bytes, size_t count)>;

// A testing aid: runs on the coding thread just before it codes block number
// block (0 for the first), so that tests can vary the threads' timing.
using BlockHook = std::function<void(uint64_t block)>;

struct ParallelOptions {
    // Coding threads; 0 = one per processor. With 1 every block is coded on the
    // thread that calls write and finish, and no thread is started.
    unsigned threads = 1;
    // Blocks read ahead of the oldest block not yet sent: each holds its input
    // and, once coded, its bits until they are sent. 0 = twice the threads.
    unsigned blocksInFlight = 0;
    // Largest output area handed to encodeBlock at a time; 0 = all the room the
    // block's output has. Small areas make the engine stop and go on often,
    // which changes no bit: a testing aid.
    int32_t areaLimit = 0;
    BlockHook beforeBlock;
};

enum class ParallelFailure {
    NONE,
    EMPTY_INPUT,    // finish without a byte written: the filter makes no stream of nothing
    ENGINE,         // encodeBlock, or the set-up of a coding record, failed: see engineStatus
    OUT_OF_MEMORY,  // the driver's own storage or a thread could not be had
    SINK_REFUSED,   // the sink returned false
    READ_FAILED,    // compressParallel's reader reported a failure
    MISUSE,         // write or finish after the job ended
};

struct ParallelResult {
    ParallelFailure failure = ParallelFailure::NONE;
    int32_t engineStatus = 0;  // ENGINE: the negative status, as runStream would return it
    uint64_t inputBytes = 0;   // bytes taken by write
    uint64_t outputBytes = 0;  // bytes handed to the sink
    uint64_t blocks = 0;       // blocks coded
    unsigned threadsStarted = 0;
    // The driver's own buffers (blocks' input and output), at their largest,
    // once the job has ended; the engine records come from the host runtime.
    uint64_t bufferBytes = 0;
};

// Readable name of a failure, for messages.
const char *parallelFailureName(ParallelFailure failure);

// One job: write any number of times, then finish once. Memory stays bounded
// whatever the input size: blocksInFlight blocks of input and output, and one
// engine record (about 1 MB) per coding thread. Everything taken from the host
// runtime is given back by the time finish returns or the job is destroyed,
// whether it succeeded or failed.
class ParallelCompressor {
public:
    ParallelCompressor(const StreamSink &sink, const ParallelOptions &options);
    ~ParallelCompressor();
    ParallelCompressor(const ParallelCompressor &) = delete;
    ParallelCompressor &operator=(const ParallelCompressor &) = delete;

    // Takes count bytes. May wait for coded blocks and send them to the sink.
    // false once the job has failed.
    bool write(const uint8_t *bytes, size_t count);
    // The rest of the input becomes the final block; every block is sent, then
    // the padding and the trailer. false when the job failed.
    bool finish();
    const ParallelResult &result() const;

private:
    struct Job;
    std::unique_ptr<Job> job_;
};

// Reads into at most capacity bytes; returns the count, 0 at the end of the
// input, or a negative number on failure.
using StreamReader = std::function<ptrdiff_t(uint8_t *into, size_t capacity)>;

// The whole job over what read gives, until it ends.
ParallelResult compressParallel(const StreamReader &read, const StreamSink &sink, const ParallelOptions &options);

#endif
