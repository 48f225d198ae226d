// parallel_driver.h: one zlib stream coded on several threads, the very bytes
// that the filter writes for the same input. Every block but the last codes
// exactly the next MAX_BLOCK_SIZE input bytes with a match index of its own and
// codes of its own, so a block's bits depend on its bytes alone and only its
// first bit's position depends on the blocks before it: blocks are coded as
// the engine's block jobs on any thread, each from bit 0 of an area of its
// own, and the bits are spliced in order behind the zlib header, then padded
// and followed by the Adler-32 of the input.
//
// Not part of the module, which stays single-threaded: the tool, the tests and
// the benchmark link this with the engine's library.
#ifndef IMGDEFL_PARALLEL_DRIVER_H
#define IMGDEFL_PARALLEL_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "parallel/worker_pool.h"

// Receives the stream's bytes in order, in pieces of any size, on the thread
// that calls write or finish. false refuses them: the job fails and nothing
// more is sent.
using StreamSink = std::function<bool(const uint8_t *bytes, size_t count)>;

// A testing aid: runs on the coding thread just before it codes block number
// block (0 for the first), so that tests can vary the threads' timing.
using BlockHook = std::function<void(uint64_t block)>;

// After every write that was taken whole: the input bytes taken so far.
using InputProgress = std::function<void(uint64_t taken)>;

// On the thread that calls write, endStream or finish, once the last byte of
// stream number stream (0 for the first) has reached the sink. false fails
// the job as a refused piece does.
using StreamEnd = std::function<bool(uint64_t stream)>;

struct ParallelOptions {
    // Blocks coded at a time (one more with writerCodes), each with an engine
    // record of its own; resolveThreads' rule (0 = one per processor). With 1 every block is
    // coded on the thread that calls write and finish, and no thread is
    // started.
    unsigned threads = 1;
    // The threads to code on, shared with other work (the tool's pool); null:
    // the job starts threads of its own (the thread that writes, which on a
    // shared pool codes what no other thread has begun when it must wait, is
    // not counted, as a compressor's reading and writing thread is not), one
    // more for each block handed over until all run, so that a small input
    // starts no more threads than it has blocks; on as many threads as
    // processors or more, one fewer than the processors (ownPoolThreads), the
    // writing thread coding what they leave.
    WorkerPool *pool = nullptr;
    // On a shared pool: one block more at a time than threads, with a record
    // of its own (299 KiB at a block's peak), which the writing thread codes
    // when it must wait and no thread of the pool has begun it. Once the
    // input is read the writing thread only waits, while the pool's threads
    // code the last blocks: the tool's --png -T 4 of a 1.1 MB photograph
    // spent its last 3 ms so, on four processors with a fifth idle, and took
    // 0.93 of the time once its writing thread coded too (--tiff -T 4: 0.93).
    // Not on as many threads as processors or more, where
    // the writing thread would wait for a processor (ownPoolThreads' rule).
    bool writerCodes = false;
    // A testing aid for the job's own threads: a thread beyond this many is
    // taken as one the system refused. The job goes on with those it has (the
    // writing thread codes whatever no other thread takes).
    unsigned threadsThatStart = ~0u;
    // Blocks read ahead of the oldest block not yet sent: each holds its input
    // and, once coded, its bits until they are sent. 0 = four times the
    // threads: blocks coded while an older one is held up (its thread
    // preempted, its bytes slow to code) keep the other threads busy.
    unsigned blocksInFlight = 0;
    // Largest output area handed to the engine at a time; 0 = all the room the
    // block's output has. Small areas make the engine stop and go on often,
    // which changes no bit: a testing aid.
    int32_t areaLimit = 0;
    BlockHook beforeBlock;
    InputProgress progress;
    StreamEnd streamEnd;
};

enum class ParallelFailure {
    NONE,
    EMPTY_INPUT,    // finish without a byte written: the filter makes no stream of nothing
    ENGINE,         // the engine failed other than for memory: see engineStatus
    OUT_OF_MEMORY,  // storage refused, the driver's own or the engine's (engineStatus ERR_OUT_OF_MEMORY)
    SINK_REFUSED,   // the sink returned false
    READ_FAILED,    // compressParallel's reader reported a failure
    MISUSE,         // write or finish after the job ended
};

// Where a job failed, in the terms of a host's calls.
enum class ParallelStep { NONE, START, WRITE, FINISH };

struct ParallelResult {
    ParallelFailure failure = ParallelFailure::NONE;
    int32_t engineStatus = 0;  // ENGINE, OUT_OF_MEMORY: the engine's negative status, if it failed
    ParallelStep failedStep = ParallelStep::NONE;
    uint64_t failedAtByte = 0;  // WRITE: the offset, in its stream, of the write that failed
    // The stream the failure belongs to: that of the block that failed, else
    // the one being sent or written.
    uint64_t failedStream = 0;
    uint64_t inputBytes = 0;    // bytes taken by write
    uint64_t outputBytes = 0;   // bytes handed to the sink
    uint64_t blocks = 0;        // blocks sent
    uint64_t streams = 0;       // streams whose every byte was sent
    uint64_t engineCalls = 0;   // runBlock calls of the blocks sent
    unsigned threadsStarted = 0;  // the job's own threads
    uint64_t writerSleeps = 0;    // times the writing thread slept until blocks were coded
    // The driver's own buffers (the blocks' input and output), at their
    // largest, once the job has ended; the engine records are apart.
    uint64_t bufferBytes = 0;
};

// The blocks that a stream of bytes input bytes is coded in (each but the last
// holds MAX_BLOCK_SIZE), and so the most that can be coded at once: 1 for
// none, which the filter does not make a stream of.
uint64_t blocksOfInput(uint64_t bytes);

// Readable name of a failure, for messages.
const char *parallelFailureName(ParallelFailure failure);

// One job: write any number of times, then finish once. endStream between
// writes ends one stream and begins the next: each is the filter's stream of
// the bytes written to it alone, and their blocks are coded side by side, so
// that many short streams (a TIFF's strips) keep the threads as busy as one
// long one, with one set of records and buffers. Memory stays bounded
// whatever the input size: blocksInFlight blocks of input and output, and one
// engine record per block coded at a time (its window, symbol buffer and a
// block's working storage: 299 KiB at a block's peak). Every byte of it comes
// from the host runtime, and is given back by the time finish returns or the
// job is destroyed, whether it succeeded or failed.
class ParallelCompressor {
public:
    ParallelCompressor(const StreamSink &sink, const ParallelOptions &options);
    ~ParallelCompressor();
    ParallelCompressor(const ParallelCompressor &) = delete;
    ParallelCompressor &operator=(const ParallelCompressor &) = delete;

    // Takes count bytes. May wait for coded blocks and send them to the sink.
    // false once the job has failed.
    bool write(const uint8_t *bytes, size_t count);
    // The bytes written since the job's start or the last endStream become a
    // stream of their own; the next write begins another. Does not wait for
    // the stream's blocks, only, like write, for room in the ring. A stream of
    // no bytes fails the job (EMPTY_INPUT), as finish does.
    bool endStream();
    // The rest of the input becomes the final block; every block is sent, then
    // the padding and the trailer. After an endStream with no write since,
    // it only sends what is left. false when the job failed.
    bool finish();
    const ParallelResult &result() const;

    struct Job;

private:
    Job *job_ = nullptr;
};

// Reads into at most capacity bytes; returns the count, 0 at the end of the
// input, or a negative number on failure.
using StreamReader = std::function<ptrdiff_t(uint8_t *into, size_t capacity)>;

// The whole job over what read gives, in reads of at most readSize bytes
// (0: two blocks), until it ends.
ParallelResult compressParallel(const StreamReader &read, const StreamSink &sink, const ParallelOptions &options,
                                size_t readSize = 0);

#endif
