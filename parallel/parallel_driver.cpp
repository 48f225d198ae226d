// parallel_driver.cpp: the parallel job: input cut into blocks in a ring of
// slots, block jobs coded on the pool's threads and on the writing thread, each
// with an engine record of the job's, and the splice of the coded blocks' bits
// in input order.
//
// A block is handed over only when the byte after it has arrived, exactly as
// the filter codes a window only once it holds one byte more than a block: the
// block that the finish finds still filling is the final one (1 to
// MAX_BLOCK_SIZE bytes), every earlier one has MAX_BLOCK_SIZE.
//
// A block handed over waits (READY) until one of the job's records is free;
// with a record it goes to the pool (QUEUED), is coded (CODING, CODED or
// FAILED) and is sent by the writing thread, in order. On a pool shared with
// other work, or one short of threads, the writing thread, when it must wait
// for the oldest block, first takes back and codes the oldest of its blocks
// that no thread has begun: a job never waits on a thread that may be busy
// elsewhere, and a pool whose threads all wait still moves.
#include "parallel/parallel_driver.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "filter/host_runtime.h"
#include "zstream/adler32.h"
#include "zstream/deflate_stream.h"
#include "zstream/engine.h"

namespace {

// RFC 1950 section 2.2, as the filter writes it.
constexpr uint8_t ZLIB_HEADER[2] = {0x78, 0x9C};

// Room for any block's bits: the codes are at most 15 bits long, so a block
// of MAX_BLOCK_SIZE literals takes at most 15 bits a byte (a match of 3 or
// more bytes at most 48 bits), the header at most 19 x 3 + 316 x 14 bits and
// the end-of-block code 15: under 62 KiB. An engine that wrote more would
// meet the area's end and fail the job rather than write past it.
constexpr int32_t OUTPUT_CAPACITY = 64 << 10;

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

// QUEUED: handed to the pool, perhaps already taken by one of its threads;
// CODING: known to be taken (the pool would not give it back), so that it is
// not asked for again. A thread that codes a block takes the job's lock only
// at its end.
enum class SlotState { FREE, FILLING, READY, QUEUED, CODING, CODED, FAILED };

struct Slot {
    PoolTask task;  // first, so that the pool's task is the slot
    ParallelCompressor::Job *job;
    uint64_t block;
    uint64_t stream;  // the stream the block belongs to
    SlotState state;
    uint8_t *input;   // MAX_BLOCK_SIZE bytes, taken on the slot's first use
    uint8_t *output;  // OUTPUT_CAPACITY bytes, taken with the input
    int32_t size;     // input bytes held
    bool last;  // its stream's final block
    DeflateStream *coder;  // QUEUED, CODING: the record it is coded with
    int32_t status;        // FAILED: the engine's status
    // The coded block: whole bytes from bit 0, then tailCount (< 8) bits.
    size_t outputBytes;
    uint32_t tailBits;
    int32_t tailCount;
    uint32_t adler;  // of the block's input alone
    uint64_t engineCalls;
};

// Codes the slot's input as one block. 0, or a negative status.
int32_t codeBlock(DeflateStream *coder, Slot *slot, int32_t areaLimit) {
    slot->adler = updateAdler(1, slot->input, slot->size);
    slot->engineCalls = 0;
    int32_t status = startBlock(coder, slot->input, slot->size, slot->last ? 1 : 0);
    if (status < 0) return status;
    uint8_t *end = slot->output + OUTPUT_CAPACITY;
    uint8_t *at = slot->output;
    for (;;) {
        const int32_t room = int32_t(end - at);
        if (room == 0) return ERR_INVALID_OBJECT;
        setOutputArea(coder, at, areaLimit > 0 && areaLimit < room ? areaLimit : room);
        status = runBlock(coder);
        slot->engineCalls++;
        at = outputEnd(coder);
        if (status == DS_BLOCK_END) break;
        if (status != DS_OUTPUT_FULL) return status < 0 ? status : ERR_INVALID_OBJECT;
    }
    slot->outputBytes = size_t(at - slot->output);
    slot->tailCount = blockTail(coder, &slot->tailBits);
    return 0;
}

void *takeBuffer(size_t size, uint32_t flags) { return HostAllocBuffer(uint32_t(size), flags); }
void giveBack(void *block) {
    if (block != nullptr) (void)HostFreeBuffer(block);
}

}  // namespace

uint64_t blocksOfInput(uint64_t bytes) { return bytes <= MAX_BLOCK_SIZE ? 1 : (bytes + MAX_BLOCK_SIZE - 1) / MAX_BLOCK_SIZE; }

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
    const StreamSink *sink = nullptr;
    StreamSink sinkCopy;
    BlockHook beforeBlock;
    InputProgress progress;
    StreamEnd streamEnd;
    int32_t areaLimit = 0;
    unsigned threads = 1;
    // Blocks coded at a time, each with a record: threads, and on a shared
    // pool with writerCodes one more, for the writing thread.
    unsigned records = 1;
    ParallelResult result;
    bool ended = false;  // finished, or failed: no more writes
    ParallelStep step = ParallelStep::START;

    Slot *slots = nullptr;  // block k lives in slots[k % slotCount]
    size_t slotCount = 0;
    uint64_t batch = 1;     // blocks the writing thread lets be coded before it wakes
    uint64_t filling = 0;   // block being filled by write
    uint64_t sending = 0;   // oldest block not yet sent
    uint64_t dispatched = 0;  // blocks given a record (and to the pool)

    // The streams: the one written to, where it began in the input, and
    // whether write must open a slot for its first block (after endStream).
    uint64_t stream = 0;
    uint64_t streamStart = 0;
    bool slotDue = false;

    // The job's engine records: coders[0, made) taken, idle[0, freeCount) free.
    DeflateStream **coders = nullptr;
    DeflateStream **idle = nullptr;
    unsigned made = 0;
    unsigned freeCount = 0;

    // The splice: bits not yet sent (fewer than 8), the Adler-32 of the
    // stream so far, and whether its header is still to go.
    uint32_t pendingBits = 0;
    int32_t pendingCount = 0;
    uint32_t adler = 1;
    bool headerDue = true;
    uint8_t *shifted = nullptr;  // OUTPUT_CAPACITY + 1 bytes

    WorkerPool *pool = nullptr;    // where blocks are coded besides this thread
    WorkerPool *ownPool = nullptr;  // the job's own, when none was given
    unsigned ownThreads = 0;        // threads the job's own pool may have

    // The lock guards the slots' states, their coders, idle and freeCount,
    // dispatched, stopping and the failure; a slot's other fields belong to
    // whichever side its state gives it to.
    std::mutex lock;
    std::condition_variable blockDone;  // the writing thread waits here
    // The slot whose change of state the writing thread waits for (null: it
    // waits for none), so that a block's thread wakes it only for that one,
    // for a failure or while the job stops, not at every block's end: on
    // many threads those wake-ups were one sleep and one wake of the writing
    // thread per block.
    const Slot *awaited = nullptr;
    bool stopping = false;
    // Block threads between letting the lock go and waking the writing
    // thread: the job's end waits for none to be left, since the wake-up
    // comes after the lock (so that a thread waiting for the lock is not held
    // up by its system call) and touches the job.
    std::atomic<unsigned> waking{0};
    bool blockFailed = false;
    int32_t failedStatus = 0;  // the first failure of a block
    uint64_t failedBlockStream = 0;  // and its stream

    Slot &slot(uint64_t block) { return slots[block % slotCount]; }

    // Whether write, endStream or finish may go on: not once the job has
    // ended, and such a call after a job that ended whole is misuse.
    bool takesCalls() {
        if (!ended) return true;
        if (result.failure == ParallelFailure::NONE) result.failure = ParallelFailure::MISUSE;
        return false;
    }

    bool fail(ParallelFailure failure, int32_t status = 0) {
        if (result.failure == ParallelFailure::NONE) {
            result.failure = failure;
            result.engineStatus = status;
            result.failedStep = step;
            if (step == ParallelStep::WRITE) result.failedAtByte = result.inputBytes - streamStart;
            bool byBlock = false;
            uint64_t blockStream = 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                byBlock = blockFailed;
                blockStream = failedBlockStream;
            }
            result.failedStream = byBlock                                    ? blockStream
                                  : failure == ParallelFailure::SINK_REFUSED ? slot(sending).stream
                                                                             : stream;
        }
        ended = true;
        quiesce();
        return false;
    }

    bool failEngine(int32_t status) {
        return fail(status == ERR_OUT_OF_MEMORY ? ParallelFailure::OUT_OF_MEMORY : ParallelFailure::ENGINE, status);
    }

    // No block of the job queued or being coded, no thread of its own left;
    // the records and the buffers given back. Idempotent.
    void quiesce() {
        std::unique_lock<std::mutex> guard(lock);
        stopping = true;
        for (size_t i = 0; i < slotCount; i++) {
            Slot &s = slots[i];
            if (s.state != SlotState::QUEUED) continue;
            s.state = pool != nullptr && pool->takeBack(&s.task) ? SlotState::READY : SlotState::CODING;
        }
        blockDone.wait(guard, [&] {
            for (size_t i = 0; i < slotCount; i++)
                if (slots[i].state == SlotState::QUEUED || slots[i].state == SlotState::CODING) return false;
            return true;
        });
        guard.unlock();
        // A wake-up on its way is a few instructions from its end.
        while (waking.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        if (ownPool != nullptr) {
            result.threadsStarted = ownPool->threads();
            ownPool->~WorkerPool();
            giveBack(ownPool);
            ownPool = nullptr;
            pool = nullptr;
        }
        for (unsigned i = 0; i < made; i++) releaseStream(coders[i]);
        made = freeCount = 0;
        uint64_t held = shifted != nullptr ? OUTPUT_CAPACITY + 1 : 0;
        for (size_t i = 0; i < slotCount; i++) {
            Slot &s = slots[i];
            if (s.input != nullptr) held += MAX_BLOCK_SIZE + OUTPUT_CAPACITY;
            giveBack(s.input);
            giveBack(s.output);
            s.input = s.output = nullptr;
        }
        if (held > result.bufferBytes) result.bufferBytes = held;
        giveBack(shifted);
        shifted = nullptr;
    }

    // On one of the pool's threads.
    static void runTask(PoolTask *task) {
        Slot *s = reinterpret_cast<Slot *>(task);
        s->job->code(s, true);
    }

    // On whichever thread takes the block: the pool's (onPool) or the writing
    // one.
    void code(Slot *s, bool onPool) {
        if (beforeBlock) beforeBlock(s->block);
        const int32_t status = codeBlock(s->coder, s, areaLimit);
        WorkerPool *queuedOn = nullptr;
        unsigned queued = 0;
        bool wakeWriter = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            s->status = status;
            s->state = status < 0 ? SlotState::FAILED : SlotState::CODED;
            if (status < 0 && !blockFailed) {
                blockFailed = true;
                failedStatus = status;
                failedBlockStream = s->stream;
            }
            idle[freeCount++] = s->coder;
            s->coder = nullptr;
            queued = dispatchLocked();
            queuedOn = pool;
            wakeWriter = awaited == s || stopping || status < 0;
            if (wakeWriter) waking.fetch_add(1, std::memory_order_relaxed);
        }
        // Once the writing thread sees the state it may end the job: from
        // here on only the pool (which outlives the job, or whose thread this
        // is) and the wake-up that the job's end waits for are touched. A
        // pool thread takes the first block it queued itself when it comes
        // back for work, with no wake-up for it.
        for (unsigned i = onPool ? 1 : 0; i < queued; i++) queuedOn->wake();
        if (wakeWriter) {
            blockDone.notify_one();
            waking.fetch_sub(1, std::memory_order_release);
        }
    }

    // Every READY block for which a record is free, in order, to the pool's
    // queue; the count, for the wake-ups once the lock is let go.
    unsigned dispatchLocked() {
        unsigned queued = 0;
        while (!stopping && !blockFailed && dispatched < filling && freeCount > 0) {
            Slot &s = slot(dispatched++);
            s.coder = idle[--freeCount];
            s.state = SlotState::QUEUED;
            pool->enqueue(&s.task);
            queued++;
        }
        return queued;
    }

    bool openSlot() {
        while (filling - sending >= slotCount) {
            if (!sendOldest(true)) return false;
        }
        Slot &s = slot(filling);
        if (s.input == nullptr) {
            s.input = static_cast<uint8_t *>(takeBuffer(MAX_BLOCK_SIZE, HOST_NO_FILL));
            s.output = static_cast<uint8_t *>(takeBuffer(OUTPUT_CAPACITY, HOST_NO_FILL));
            if (s.input == nullptr || s.output == nullptr) return fail(ParallelFailure::OUT_OF_MEMORY);
        }
        s.state = SlotState::FILLING;
        s.block = filling;
        s.stream = stream;
        s.size = 0;
        s.last = false;
        return true;
    }

    bool handOver(bool last) {
        Slot &s = slot(filling);
        s.last = last;
        // One more record (and thread) for each block handed over until all
        // are there: taken on this thread, so that a job takes the same
        // storage whichever thread codes which block.
        if (made < records) {
            DeflateStream *coder = createBlockCoder();
            if (coder == nullptr) return fail(ParallelFailure::OUT_OF_MEMORY, ERR_OUT_OF_MEMORY);
            coders[made++] = coder;
            std::lock_guard<std::mutex> guard(lock);
            idle[freeCount++] = coder;
        }
        if (threads == 1) {
            s.coder = coders[0];
            if (beforeBlock) beforeBlock(filling);
            const int32_t status = codeBlock(s.coder, &s, areaLimit);
            s.coder = nullptr;
            if (status < 0) {
                failedBlockStream = s.stream;
                blockFailed = true;
                return failEngine(status);
            }
            s.state = SlotState::CODED;
            filling++;
            dispatched = filling;
        } else {
            if (ownPool != nullptr && ownPool->threads() < ownThreads) ownPool->startThread();
            unsigned queued = 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                s.state = SlotState::READY;
                filling++;
                queued = dispatchLocked();
            }
            for (; queued > 0; queued--) pool->wake();
        }
        // Whatever is coded already goes out now: the sink sees the stream
        // early and the slots come free.
        while (sending < filling) {
            if (!sendOldest(false)) return !ended;
        }
        return true;
    }

    // Whether the writing thread, before it waits, takes back and codes the
    // blocks that no thread has begun. On a pool shared with other work it
    // must: every thread may be waiting for something else, the pool's other
    // writing threads above all. On the job's own pool with a thread for each
    // of its records it must not: each queued block has a thread that is
    // free or coding one of the job's blocks, and the writing thread that
    // coded one itself would leave one of them idle for a block's time,
    // holding up the blocks it would have read and handed over meanwhile.
    bool takeBackToWait() { return ownPool == nullptr || ownPool->threads() < threads; }

    // Sends the oldest block once it is coded. With wait, waits for it,
    // coding blocks that no thread has begun meanwhile; without, returns false
    // at once if it is not coded yet (the job is then not failed).
    bool sendOldest(bool wait) {
        Slot &s = slot(sending);
        if (threads > 1) {
            std::unique_lock<std::mutex> guard(lock);
            for (;;) {
                if (blockFailed || s.state == SlotState::CODED) break;
                if (!wait) return false;
                Slot *queued = nullptr;
                if (takeBackToWait()) {
                    for (uint64_t b = sending; b < dispatched && queued == nullptr; b++)
                        if (slot(b).state == SlotState::QUEUED) queued = &slot(b);
                }
                if (queued == nullptr) {
                    // Every block from the oldest to the newest dispatched is
                    // being coded or coded (a block not yet dispatched would
                    // have a free record, and a queued one is taken back), so
                    // their ends come. The thread sleeps until the newest of
                    // the next batch that is being coded is done, not the
                    // oldest alone: it then wakes about once a batch instead
                    // of once a block, and the blocks read ahead keep the
                    // threads busy meanwhile.
                    const Slot *target = &s;
                    for (uint64_t b = std::min(dispatched, sending + batch); b-- > sending + 1;) {
                        if (slot(b).state == SlotState::CODING || slot(b).state == SlotState::QUEUED) {
                            target = &slot(b);
                            break;
                        }
                    }
                    awaited = target;
                    result.writerSleeps++;
                    blockDone.wait(guard, [&] { return blockFailed || target->state == SlotState::CODED; });
                    awaited = nullptr;
                    continue;
                }
                guard.unlock();
                const bool mine = pool->takeBack(&queued->task);
                if (mine) code(queued, false);
                guard.lock();
                if (!mine && queued->state == SlotState::QUEUED) queued->state = SlotState::CODING;
            }
            // Any failure ends the job, even one of a block whose turn has
            // not come: a refused allocation is never passed over.
            if (blockFailed) {
                const int32_t status = failedStatus;
                guard.unlock();
                return failEngine(status);
            }
        }
        if (!splice(s)) return ended ? false : fail(ParallelFailure::SINK_REFUSED);
        result.blocks++;
        result.engineCalls += s.engineCalls;
        s.state = SlotState::FREE;
        sending++;
        return true;
    }

    bool emit(const uint8_t *bytes, size_t count) {
        if (count == 0) return true;
        if (!(*sink)(bytes, count)) return false;
        result.outputBytes += count;
        return true;
    }

    // The block's bits behind the bits sent so far; behind a stream's final
    // block its last bits, padded with zero bits, and its trailer.
    bool splice(const Slot &s) {
        if (!spliceBits(s)) return false;
        if (!s.last) return true;
        uint8_t end[5];
        size_t count = 0;
        if (pendingCount > 0) end[count++] = uint8_t(pendingBits);
        for (int shift = 24; shift >= 0; shift -= 8) end[count++] = uint8_t(adler >> shift);
        if (!emit(end, count)) return false;
        pendingBits = 0;
        pendingCount = 0;
        adler = 1;
        headerDue = true;
        result.streams++;
        return !streamEnd || streamEnd(s.stream);
    }

    bool spliceBits(const Slot &s) {
        if (headerDue) {
            if (!emit(ZLIB_HEADER, sizeof ZLIB_HEADER)) return false;
            headerDue = false;
        }
        adler = combineAdler(adler, s.adler, uint64_t(s.size));
        const uint8_t *bytes = s.output;
        const size_t count = s.outputBytes;
        const int32_t k = pendingCount;
        if (k == 0) {
            if (!emit(bytes, count)) return false;
            pendingBits = s.tailBits;
            pendingCount = s.tailCount;
            return true;
        }
        // Every byte moves up by k bits; its top k bits start the next byte.
        uint32_t carry = pendingBits;
        uint8_t *out = shifted;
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

    // The storage of the job's shape, taken at its start.
    bool start(const ParallelOptions &options) {
        threads = resolveThreads(options.threads);
        areaLimit = options.areaLimit;
        const unsigned inFlight = options.blocksInFlight != 0 ? options.blocksInFlight : 4 * threads;
        // The writing thread's record: below as many threads as processors,
        // where the writing thread has a processor of its own to code on.
        const unsigned processors = std::thread::hardware_concurrency();
        records = threads + (options.writerCodes && options.pool != nullptr && threads > 1 && threads < processors ? 1 : 0);
        // At least one block more than records, so that a thread can code
        // while the oldest block is being sent.
        const size_t count = std::max(inFlight, threads == 1 ? 1u : records + 1);
        slots = static_cast<Slot *>(takeBuffer(sizeof(Slot) * count, HOST_ZERO_FILL));
        coders = static_cast<DeflateStream **>(takeBuffer(sizeof(DeflateStream *) * records * 2, HOST_ZERO_FILL));
        shifted = static_cast<uint8_t *>(takeBuffer(OUTPUT_CAPACITY + 1, HOST_NO_FILL));
        if (slots == nullptr || coders == nullptr || shifted == nullptr) return false;
        slotCount = count;
        // A thread's worth of blocks, as long as as many again stay read
        // ahead for the threads while the writing thread sleeps.
        batch = std::max<uint64_t>(1, std::min<uint64_t>(threads, (count - threads) / 2));
        idle = coders + records;
        for (size_t i = 0; i < slotCount; i++) {
            new (&slots[i]) Slot{};
            slots[i].task.run = &Job::runTask;
            slots[i].job = this;
        }
        if (threads > 1) {
            pool = options.pool;
            if (pool == nullptr) {
                void *place = takeBuffer(sizeof(WorkerPool), HOST_NO_FILL);
                if (place == nullptr) return false;
                ownThreads = ownPoolThreads(threads);
                ownPool = new (place) WorkerPool(ownThreads, options.threadsThatStart);
                pool = ownPool;
            }
        }
        return true;
    }

    ~Job() {
        quiesce();
        giveBack(slots);
        giveBack(coders);
    }
};

ParallelCompressor::ParallelCompressor(const StreamSink &sink, const ParallelOptions &options) {
    void *place = HostAlloc(sizeof(Job), HOST_NO_FILL);
    if (place == nullptr) return;
    // The callables are copied inside a try: a copy that needs the heap and
    // finds none fails the job like any refused storage.
    Job *job = nullptr;
    try {
        job = new (place) Job;
        job->sinkCopy = sink;
        job->beforeBlock = options.beforeBlock;
        job->progress = options.progress;
        job->streamEnd = options.streamEnd;
    } catch (...) {
        if (job != nullptr) job->~Job();
        (void)HostFree(place);
        return;
    }
    job->sink = &job->sinkCopy;
    job_ = job;
    if (!job->start(options)) {
        job->fail(ParallelFailure::OUT_OF_MEMORY);
        return;
    }
    job->step = ParallelStep::WRITE;
    (void)job->openSlot();
}

ParallelCompressor::~ParallelCompressor() {
    if (job_ == nullptr) return;
    job_->~Job();
    (void)HostFree(job_);
}

bool ParallelCompressor::write(const uint8_t *bytes, size_t count) {
    if (job_ == nullptr || !job_->takesCalls()) return false;
    Job &job = *job_;
    job.step = ParallelStep::WRITE;
    const uint64_t writeStart = job.result.inputBytes - job.streamStart;
    if (count > 0 && job.slotDue) {
        if (!job.openSlot()) {
            job.result.failedAtByte = writeStart;
            return false;
        }
        job.slotDue = false;
    }
    while (count > 0) {
        Slot *s = &job.slot(job.filling);
        if (s->size == MAX_BLOCK_SIZE) {
            // A byte follows a full block: the block is not the last.
            if (!job.handOver(false) || !job.openSlot()) {
                job.result.failedAtByte = writeStart;
                return false;
            }
            s = &job.slot(job.filling);
        }
        const size_t n = std::min(count, size_t(MAX_BLOCK_SIZE - s->size));
        memcpy(s->input + s->size, bytes, n);
        s->size += int32_t(n);
        bytes += n;
        count -= n;
        job.result.inputBytes += n;
    }
    if (job.progress) job.progress(job.result.inputBytes);
    return true;
}

bool ParallelCompressor::endStream() {
    if (job_ == nullptr || !job_->takesCalls()) return false;
    Job &job = *job_;
    job.step = ParallelStep::FINISH;
    // The filter makes no stream of nothing.
    if (job.slotDue || job.result.inputBytes == job.streamStart) return job.fail(ParallelFailure::EMPTY_INPUT);
    // The stream's trailer goes out with its final block (splice).
    if (!job.handOver(true)) return false;
    job.stream++;
    job.streamStart = job.result.inputBytes;
    job.slotDue = true;
    return true;
}

bool ParallelCompressor::finish() {
    if (job_ == nullptr || !job_->takesCalls()) return false;
    Job &job = *job_;
    // The last stream ends here, unless an endStream with no write since has
    // ended it; a job without input fails there as an empty stream does.
    if (!job.slotDue && !endStream()) return false;
    job.step = ParallelStep::FINISH;
    while (job.sending < job.filling) {
        if (!job.sendOldest(true)) return false;
    }
    job.ended = true;
    job.quiesce();
    return true;
}

const ParallelResult &ParallelCompressor::result() const {
    static const ParallelResult noJob{ParallelFailure::OUT_OF_MEMORY, 0, ParallelStep::START, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return job_ != nullptr ? job_->result : noJob;
}

ParallelResult compressParallel(const StreamReader &read, const StreamSink &sink, const ParallelOptions &options,
                                size_t readSize) {
    ParallelCompressor job(sink, options);
    if (readSize == 0) readSize = size_t(MAX_BLOCK_SIZE) * 2;
    uint8_t *buffer = static_cast<uint8_t *>(takeBuffer(readSize, HOST_NO_FILL));
    if (buffer == nullptr) {
        ParallelResult result = job.result();
        result.failure = ParallelFailure::OUT_OF_MEMORY;
        result.failedStep = ParallelStep::START;
        return result;
    }
    bool ok = true;
    for (;;) {
        const ptrdiff_t n = read(buffer, readSize);
        if (n < 0) {
            ParallelResult result = job.result();
            if (result.failure == ParallelFailure::NONE) {
                result.failure = ParallelFailure::READ_FAILED;
                result.failedStep = ParallelStep::WRITE;
                result.failedAtByte = result.inputBytes;
            }
            giveBack(buffer);
            return result;
        }
        if (n == 0) break;
        if (!job.write(buffer, size_t(n))) {
            ok = false;
            break;
        }
    }
    giveBack(buffer);
    if (ok) job.finish();
    return job.result();
}
