// parallel_driver.cpp: the parallel job: input cut into blocks in a ring of
// slots, coding threads that each code whole blocks with a stream record of
// their own, and the splice of the coded blocks' bits in input order.
//
// A block is handed over only when the byte after it has arrived, exactly as
// the filter codes a window only once it holds one byte more than a block: the
// block that the finish finds still filling is the final one (1 to
// MAX_BLOCK_SIZE bytes), every earlier one has MAX_BLOCK_SIZE.
#include "parallel/parallel_driver.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "deflate/block_encoder.h"
#include "filter/host_runtime.h"
#include "zstream/adler32.h"
#include "zstream/bit_writer.h"
#include "zstream/deflate_stream.h"
#include "zstream/engine.h"

namespace {

// RFC 1950 section 2.2, as the filter writes it.
constexpr uint8_t ZLIB_HEADER[2] = {0x78, 0x9C};

// A block's first output area: more than any block of the corpus needs, so
// that the area rarely grows.
constexpr size_t FIRST_OUTPUT_CAPACITY = 40 << 10;

// The Adler-32 of a followed by b, given the checksums of both (each computed
// from the start value 1) and the length n of b: s1 gains b's byte sum (b's s1
// less its start 1); s2 gains b's s2 with, for each of b's n sums, a's s1 in
// place of the start 1 that b's own sums began from.
uint32_t combineAdler(uint32_t a, uint32_t b, uint64_t bLength) {
    const uint64_t n = bLength % ADLER_MODULUS;
    const uint64_t a1 = a & 0xFFFF, a2 = a >> 16;
    const uint64_t b1 = b & 0xFFFF, b2 = b >> 16;
    const uint64_t s1 = (a1 + b1 + ADLER_MODULUS - 1) % ADLER_MODULUS;
    const uint64_t s2 = (a2 + b2 + n * ((a1 + ADLER_MODULUS - 1) % ADLER_MODULUS)) % ADLER_MODULUS;
    return uint32_t(s2 << 16 | s1);
}

// Where a slot is in its round: filled by the writing thread, queued, coded by
// a coding thread, sent by the writing thread, free again.
enum class SlotState { FREE, FILLING, QUEUED, CODING, CODED, FAILED };

struct Slot {
    SlotState state = SlotState::FREE;
    std::unique_ptr<uint8_t[]> input;  // MAX_BLOCK_SIZE bytes, taken on the slot's first use
    int32_t size = 0;                  // input bytes held
    bool last = false;
    // The coded block: whole bytes from bit 0, then tailCount (< 8) bits.
    std::vector<uint8_t> output;
    size_t outputBytes = 0;
    uint32_t tailBits = 0;
    int32_t tailCount = 0;
    uint32_t adler = 1;  // of the block's input alone
};

// A coding thread's engine record, set up at its first block and kept for the
// rest of the job: the record, its window and its symbol buffer.
struct Coder {
    DeflateStream *stream = nullptr;
};

void releaseCoder(Coder *coder) {
    if (coder->stream == nullptr) return;
    releaseStream(coder->stream);
    coder->stream = nullptr;
}

// The record zero-filled, as a job's first runStream finds it, with the window
// the stream driver takes at its start and the symbol buffer the first block
// would take. Taking the symbol buffer here rather than at the first block
// makes a job's allocations the same whichever thread codes which block: a
// thread that happens to code none still takes its share.
int32_t setUpCoder(Coder *coder) {
    if (coder->stream != nullptr) return 0;
    auto *stream = static_cast<DeflateStream *>(HostAlloc(sizeof(DeflateStream), HOST_ZERO_FILL));
    if (stream == nullptr) return ERR_OUT_OF_MEMORY;
    void *window = HostAllocBuffer(WINDOW_SIZE, HOST_ZERO_FILL);
    if (window == nullptr) {
        (void)HostFree(stream);
        return ERR_OUT_OF_MEMORY;
    }
    void *symbols = HostAllocBuffer(SYMBOL_CAPACITY * sizeof(uint16_t), HOST_NO_FILL);
    if (symbols == nullptr) {
        (void)HostFreeBuffer(window);
        (void)HostFree(stream);
        return ERR_OUT_OF_MEMORY;
    }
    stream->windowSize = WINDOW_SIZE;
    stream->windowBlock = window;
    stream->window = static_cast<uint8_t *>(window);
    stream->symbolCapacity = SYMBOL_CAPACITY;
    stream->symbolBlock = symbols;
    stream->symbols = static_cast<uint16_t *>(symbols);
    stream->adler = 1;
    coder->stream = stream;
    return 0;
}

// The next output area: at most limit bytes of the room left in the slot's
// output, which doubles when it is full. false when it cannot grow.
bool nextArea(DeflateStream *stream, Slot *slot, int32_t limit) {
    const size_t used = size_t(stream->nextOut - slot->output.data());
    if (used == slot->output.size()) {
        try {
            slot->output.resize(std::max(FIRST_OUTPUT_CAPACITY, slot->output.size() * 2));
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    size_t room = slot->output.size() - used;
    if (limit > 0 && room > size_t(limit)) room = size_t(limit);
    stream->nextOut = slot->output.data() + used;
    stream->availOut = int32_t(room);
    stream->outputSize = int32_t(room);
    return true;
}

// Whole bytes still pending after a put that filled the area go out before the
// engine goes on, as runStream stores them at the start of every call; the
// area is fresh (availOut > 0) and grows while bytes remain.
bool storePendingInSlot(DeflateStream *stream, Slot *slot, int32_t limit) {
    while (storePendingBytes(stream)) {
        if (stream->bitCount < 8) break;
        if (!nextArea(stream, slot, limit)) return false;
    }
    return true;
}

// Codes the slot's input as one block from bit 0. 0, or a negative status.
int32_t codeBlock(Coder *coder, Slot *slot, int32_t areaLimit) {
    int32_t status = setUpCoder(coder);
    if (status < 0) return status;
    DeflateStream *stream = coder->stream;
    // The window as the stream driver hands it to encodeBlock: the block's
    // bytes from offset 0, the block state at its start, no bit pending.
    memcpy(stream->window, slot->input.get(), size_t(slot->size));
    stream->windowBytes = slot->size;
    stream->windowFill = 0;
    stream->lastBlock = slot->last ? 1 : 0;
    stream->state = STREAM_BLOCK;
    stream->blockState = BLOCK_SETUP;
    stream->bitBuffer = 0;
    stream->bitCount = 0;
    stream->nextIn = nullptr;
    stream->availIn = 0;
    stream->needInputPending = 0;
    slot->adler = updateAdler(1, slot->input.get(), slot->size);

    if (slot->output.empty()) {
        try {
            slot->output.resize(FIRST_OUTPUT_CAPACITY);
        } catch (const std::bad_alloc &) {
            return ERR_OUT_OF_MEMORY;
        }
    }
    stream->nextOut = slot->output.data();
    if (!nextArea(stream, slot, areaLimit)) return ERR_OUT_OF_MEMORY;
    for (;;) {
        status = encodeBlock(stream);
        if (status == DS_OUTPUT_FULL) {
            if (!nextArea(stream, slot, areaLimit) || !storePendingInSlot(stream, slot, areaLimit))
                return ERR_OUT_OF_MEMORY;
            // The completion sets the next stream state before its last put:
            // a full area outside STREAM_BLOCK means the block is complete.
            if (stream->state != STREAM_BLOCK) break;
            continue;
        }
        if (status == DS_BLOCK_DONE || status == DS_NEED_INPUT) break;
        releaseBlockStorage(stream);
        return status < 0 ? status : ERR_INVALID_OBJECT;
    }
    slot->outputBytes = size_t(stream->nextOut - slot->output.data());
    slot->tailBits = stream->bitBuffer & ((1u << stream->bitCount) - 1);
    slot->tailCount = stream->bitCount;
    return 0;
}

}  // namespace

const char *parallelFailureName(ParallelFailure failure) {
    switch (failure) {
    case ParallelFailure::NONE: return "no failure";
    case ParallelFailure::EMPTY_INPUT: return "the input is empty";
    case ParallelFailure::ENGINE: return "the engine failed";
    case ParallelFailure::OUT_OF_MEMORY: return "out of memory";
    case ParallelFailure::SINK_REFUSED: return "the output refused the stream";
    case ParallelFailure::READ_FAILED: return "the input could not be read";
    case ParallelFailure::MISUSE: return "the job has ended";
    }
    return "unknown failure";
}

struct ParallelCompressor::Job {
    StreamSink sink;
    ParallelOptions options;
    unsigned threads = 1;
    ParallelResult result;
    bool ended = false;  // finished, or failed: no more writes

    std::vector<Slot> slots;  // block k lives in slots[k % slots.size()]
    uint64_t filling = 0;     // block being filled by write
    uint64_t sending = 0;     // oldest block not yet sent

    // The splice: bits not yet sent (fewer than 8), the Adler-32 so far.
    uint32_t pendingBits = 0;
    int32_t pendingCount = 0;
    uint32_t adler = 1;
    std::vector<uint8_t> shifted;

    // Coding threads (threads > 1). The lock guards the slots' states, queued,
    // nextToCode, stopping and failedStatus; a slot's other fields belong to
    // whichever side its state gives it to.
    std::mutex lock;
    std::condition_variable workReady;  // coding threads wait here for queued blocks
    std::condition_variable blockDone;  // the writing thread waits here for coded blocks
    uint64_t queued = 0;                // blocks handed to the coding threads
    uint64_t nextToCode = 0;
    bool stopping = false;
    bool workerFailed = false;
    int32_t failedStatus = 0;           // the first failure of a coding thread

    // Under the lock, on a coding thread.
    void noteFailure(int32_t status) {
        if (!workerFailed) failedStatus = status;
        workerFailed = true;
        blockDone.notify_all();
    }
    std::vector<std::thread> workers;
    bool threadsRefused = false;        // the system gave no more threads
    Coder inlineCoder;                  // threads == 1: the writing thread's own

    Slot &slot(uint64_t block) { return slots[block % slots.size()]; }

    bool fail(ParallelFailure failure, int32_t status = 0) {
        if (result.failure == ParallelFailure::NONE) {
            result.failure = failure;
            result.engineStatus = status;
        }
        ended = true;
        stopWorkers();
        return false;
    }

    void stopWorkers() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        workReady.notify_all();
        for (std::thread &worker : workers) worker.join();
        workers.clear();
        releaseCoder(&inlineCoder);
        uint64_t held = shifted.capacity();
        for (const Slot &s : slots) held += (s.input ? MAX_BLOCK_SIZE : 0) + s.output.capacity();
        result.bufferBytes = held;
    }

    void workerLoop() {
        // The record is set up before the first block, so that a job takes
        // the same allocations whichever thread codes which block.
        Coder coder;
        const int32_t setUp = setUpCoder(&coder);
        std::unique_lock<std::mutex> guard(lock);
        if (setUp < 0) {
            noteFailure(setUp);
            return;
        }
        for (;;) {
            workReady.wait(guard, [&] { return stopping || nextToCode < queued; });
            if (stopping) break;
            const uint64_t block = nextToCode++;
            Slot &s = slot(block);
            s.state = SlotState::CODING;
            guard.unlock();
            if (options.beforeBlock) options.beforeBlock(block);
            const int32_t status = codeBlock(&coder, &s, options.areaLimit);
            guard.lock();
            s.state = status < 0 ? SlotState::FAILED : SlotState::CODED;
            if (status < 0) noteFailure(status);
            blockDone.notify_all();
        }
        guard.unlock();
        releaseCoder(&coder);
    }

    // The slot for the block after the one just handed over; waits for the
    // oldest block and sends it while the ring is full.
    bool openSlot() {
        while (filling - sending >= slots.size()) {
            if (!sendOldest(true)) return false;
        }
        Slot &s = slot(filling);
        if (!s.input) {
            s.input.reset(new (std::nothrow) uint8_t[MAX_BLOCK_SIZE]);
            if (!s.input) return fail(ParallelFailure::OUT_OF_MEMORY);
        }
        s.state = SlotState::FILLING;
        s.size = 0;
        s.last = false;
        return true;
    }

    bool handOver(bool last) {
        Slot &s = slot(filling);
        s.last = last;
        if (threads == 1) {
            if (options.beforeBlock) options.beforeBlock(filling);
            const int32_t status = codeBlock(&inlineCoder, &s, options.areaLimit);
            if (status < 0) return fail(ParallelFailure::ENGINE, status);
            s.state = SlotState::CODED;
        } else {
            if (!threadsRefused && workers.size() < threads) {
                // One more thread for each block handed over until all run:
                // a small input starts no more threads than it has blocks.
                try {
                    workers.emplace_back(&Job::workerLoop, this);
                } catch (const std::system_error &) {
                    if (workers.empty()) return fail(ParallelFailure::OUT_OF_MEMORY);
                    threadsRefused = true;  // go on with those that run
                }
                result.threadsStarted = unsigned(workers.size());
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                s.state = SlotState::QUEUED;
                queued = filling + 1;
            }
            workReady.notify_one();
        }
        filling++;
        // Whatever is coded already goes out now: the sink sees the stream
        // early and the slots come free.
        while (sending < filling) {
            if (!sendOldest(false)) return !ended;
        }
        return true;
    }

    // Sends the oldest block once it is coded. With wait, waits for it; without,
    // returns false at once if it is not coded yet (the job is then not failed).
    bool sendOldest(bool wait) {
        Slot &s = slot(sending);
        if (threads > 1) {
            std::unique_lock<std::mutex> guard(lock);
            auto settled = [&] { return workerFailed || s.state == SlotState::CODED || s.state == SlotState::FAILED; };
            if (!wait && !settled()) return false;
            blockDone.wait(guard, settled);
            // Any failure ends the job, even one on a thread whose share the
            // others could take: a refused allocation is never passed over.
            if (workerFailed) {
                const int32_t status = failedStatus;
                guard.unlock();
                return fail(ParallelFailure::ENGINE, status);
            }
        }
        if (!splice(s)) return fail(ParallelFailure::SINK_REFUSED);
        result.blocks++;
        s.state = SlotState::FREE;
        sending++;
        return true;
    }

    bool emit(const uint8_t *bytes, size_t count) {
        if (count == 0) return true;
        if (!sink(bytes, count)) return false;
        result.outputBytes += count;
        return true;
    }

    // The block's bits behind the bits sent so far.
    bool splice(const Slot &s) {
        if (sending == 0 && !emit(ZLIB_HEADER, sizeof ZLIB_HEADER)) return false;
        adler = combineAdler(adler, s.adler, uint64_t(s.size));
        const uint8_t *bytes = s.output.data();
        const size_t count = s.outputBytes;
        const int32_t k = pendingCount;
        if (k == 0) {
            if (!emit(bytes, count)) return false;
            pendingBits = s.tailBits;
            pendingCount = s.tailCount;
            return true;
        }
        // Every byte moves up by k bits; its top k bits start the next byte.
        try {
            shifted.resize(count + 1);
        } catch (const std::bad_alloc &) {
            return fail(ParallelFailure::OUT_OF_MEMORY);
        }
        uint32_t carry = pendingBits;
        uint8_t *out = shifted.data();
        size_t i = 0;
        for (; i + 8 <= count; i += 8) {
            uint64_t word;
            memcpy(&word, bytes + i, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            word = __builtin_bswap64(word);
#endif
            uint64_t moved = word << k | carry;
            carry = uint32_t(word >> (64 - k));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            moved = __builtin_bswap64(moved);
#endif
            memcpy(out + i, &moved, 8);
        }
        for (; i < count; i++) {
            const uint32_t value = uint32_t(bytes[i]) << k | carry;
            out[i] = uint8_t(value);
            carry = value >> 8;
        }
        size_t total = count;
        uint32_t bits = carry | s.tailBits << k;
        int32_t bitCount = k + s.tailCount;
        if (bitCount >= 8) {
            out[total++] = uint8_t(bits);
            bits >>= 8;
            bitCount -= 8;
        }
        pendingBits = bits;
        pendingCount = bitCount;
        return emit(out, total);
    }
};

ParallelCompressor::ParallelCompressor(const StreamSink &sink, const ParallelOptions &options)
    : job_(new (std::nothrow) Job) {
    if (!job_) return;
    job_->sink = sink;
    job_->options = options;
    unsigned threads = options.threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    job_->threads = threads;
    const unsigned inFlight = options.blocksInFlight != 0 ? options.blocksInFlight : 2 * threads;
    try {
        // At least one block more than threads, so that a thread can code while
        // the oldest block is being sent.
        job_->slots.resize(std::max(inFlight, threads == 1 ? 1u : threads + 1));
        job_->workers.reserve(threads);
    } catch (const std::bad_alloc &) {
        job_->fail(ParallelFailure::OUT_OF_MEMORY);
        return;
    }
    if (!job_->openSlot()) return;
}

ParallelCompressor::~ParallelCompressor() {
    if (job_) job_->stopWorkers();
}

bool ParallelCompressor::write(const uint8_t *bytes, size_t count) {
    if (!job_) return false;
    Job &job = *job_;
    if (job.ended) {
        if (job.result.failure == ParallelFailure::NONE) job.result.failure = ParallelFailure::MISUSE;
        return false;
    }
    while (count > 0) {
        Slot *s = &job.slot(job.filling);
        if (s->size == MAX_BLOCK_SIZE) {
            // A byte follows a full block: the block is not the last.
            if (!job.handOver(false) || !job.openSlot()) return false;
            s = &job.slot(job.filling);
        }
        const size_t n = std::min(count, size_t(MAX_BLOCK_SIZE - s->size));
        memcpy(s->input.get() + s->size, bytes, n);
        s->size += int32_t(n);
        bytes += n;
        count -= n;
        job.result.inputBytes += n;
    }
    return true;
}

bool ParallelCompressor::finish() {
    if (!job_) return false;
    Job &job = *job_;
    if (job.ended) {
        if (job.result.failure == ParallelFailure::NONE) job.result.failure = ParallelFailure::MISUSE;
        return false;
    }
    if (job.result.inputBytes == 0) return job.fail(ParallelFailure::EMPTY_INPUT);
    if (!job.handOver(true)) return false;
    while (job.sending < job.filling) {
        if (!job.sendOldest(true)) return false;
    }
    // Every thread has ended before the trailer, so that a failure of one
    // that had no block left to code still fails the job.
    job.stopWorkers();
    if (job.workerFailed) return job.fail(ParallelFailure::ENGINE, job.failedStatus);
    // The final block's last bits, padded with zero bits, and the trailer.
    uint8_t end[5];
    size_t count = 0;
    if (job.pendingCount > 0) end[count++] = uint8_t(job.pendingBits);
    for (int shift = 24; shift >= 0; shift -= 8) end[count++] = uint8_t(job.adler >> shift);
    if (!job.emit(end, count)) return job.fail(ParallelFailure::SINK_REFUSED);
    job.ended = true;
    return true;
}

const ParallelResult &ParallelCompressor::result() const {
    static const ParallelResult noJob{ParallelFailure::OUT_OF_MEMORY, 0, 0, 0, 0, 0};
    return job_ ? job_->result : noJob;
}

ParallelResult compressParallel(const StreamReader &read, const StreamSink &sink, const ParallelOptions &options) {
    ParallelCompressor job(sink, options);
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(size_t(MAX_BLOCK_SIZE) * 2);
    } catch (const std::bad_alloc &) {
        ParallelResult result = job.result();
        result.failure = ParallelFailure::OUT_OF_MEMORY;
        return result;
    }
    for (;;) {
        const ptrdiff_t n = read(buffer.data(), buffer.size());
        if (n < 0) {
            ParallelResult result = job.result();
            if (result.failure == ParallelFailure::NONE) result.failure = ParallelFailure::READ_FAILED;
            return result;
        }
        if (n == 0) break;
        if (!job.write(buffer.data(), size_t(n))) return job.result();
    }
    job.finish();
    return job.result();
}
