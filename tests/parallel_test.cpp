// parallel_test.cpp: the parallel driver against the filter itself. For every
// input, thread count, write size, output-area size and thread timing, the
// stream must be VorMain's stream byte for byte; a refused allocation or a
// refused piece on any thread must end the job cleanly, with everything given
// back and no trailer written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "parallel/parallel_driver.h"
#include "tests/support/test_support.h"
#include "zstream/deflate_stream.h"

namespace {

struct Sample {
    std::string name;
    Bytes data;
};

// The block boundaries, multiples of a block and one past them, random sizes
// up to a few MB, and the real photographs whole.
std::vector<Sample> samples() {
    std::vector<Sample> s;
    const size_t B = size_t(MAX_BLOCK_SIZE);
    for (size_t n : {size_t(1), size_t(2), B - 1, B, B + 1, 2 * B - 1, 2 * B, 2 * B + 1, 5 * B, 5 * B + 1,
                     17 * B, 17 * B + 1})
        s.push_back({"raster " + std::to_string(n), rasterBytes(n, uint32_t(n))});
    s.push_back({"random 3B+1", randomBytes(3 * B + 1, 7)});
    s.push_back({"zeros 9B", Bytes(9 * B, 0)});
    s.push_back({"text 4B-1", textBytes(4 * B - 1)});
    std::mt19937 rng(2026);
    for (int i = 0; i < 3; i++) {
        const size_t n = 100000 + rng() % 3000000;
        s.push_back({"raster random size " + std::to_string(n), rasterBytes(n, rng())});
    }
    for (const std::string &path : rasterCorpus()) s.push_back({"photo " + path, readFile(path)});
    return s;
}

// A thread-safe timing disturbance from a seed: each block sleeps, yields or
// runs at once, by a hash of its number, so that blocks finish out of order.
BlockHook jitter(uint32_t seed) {
    return [seed](uint64_t block) {
        const uint32_t h = uint32_t((block + 1) * 0x9E3779B97F4A7C15ull >> 32) ^ seed;
        switch (h % 4) {
        case 0: std::this_thread::sleep_for(std::chrono::microseconds(h % 2000)); break;
        case 1: std::this_thread::yield(); break;
        default: break;
        }
    };
}

struct Collected {
    Bytes stream;
    size_t calls = 0;
};

StreamSink collectInto(Collected *out) {
    return [out](const uint8_t *bytes, size_t count) {
        out->stream.insert(out->stream.end(), bytes, bytes + count);
        out->calls++;
        return true;
    };
}

// The job through write, in pieces of writeSizes() bytes, then finish.
ParallelResult runParallel(const Bytes &input, const ParallelOptions &options, const WriteSizes &writeSizes,
                           Collected *out) {
    ParallelCompressor job(collectInto(out), options);
    size_t at = 0;
    bool ok = true;
    while (ok && at < input.size()) {
        const size_t n = std::min<size_t>(writeSizes(), input.size() - at);
        ok = job.write(input.data() + at, n);
        at += n;
    }
    if (ok) job.finish();
    return job.result();
}

TEST(Parallel, SameBytesAsTheFilterForEveryThreadCount) {
    for (const Sample &sample : samples()) {
        SCOPED_TRACE(sample.name);
        const ModuleRun reference = compressWithModule(sample.data);
        ASSERT_EQ(reference.finishStatus, 0);
        struct Case {
            unsigned threads;
            WriteSizes writes;
            BlockHook hook;
        };
        const Case cases[] = {
            {1, fixedSize(65535), nullptr},
            {2, randomSizes(11, 1, 100000), jitter(1)},
            {3, fixedSize(32768), jitter(2)},
            {3, randomSizes(12, 1, 5000), nullptr},
            {8, fixedSize(65535), jitter(3)},
            {8, randomSizes(13, 30000, 40000), nullptr},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE("threads " + std::to_string(c.threads));
            ParallelOptions options;
            options.threads = c.threads;
            options.beforeBlock = c.hook;
            Collected out;
            const ParallelResult result = runParallel(sample.data, options, c.writes, &out);
            ASSERT_EQ(result.failure, ParallelFailure::NONE);
            ASSERT_EQ(out.stream, reference.stream);
            EXPECT_EQ(result.outputBytes, reference.stream.size());
            EXPECT_EQ(result.inputBytes, sample.data.size());
            EXPECT_EQ(result.blocks, (sample.data.size() - 1) / MAX_BLOCK_SIZE + 1);
            // No more threads than asked, and none beyond the blocks there are.
            EXPECT_LE(result.threadsStarted, c.threads == 1 ? 0u : std::min<uint64_t>(c.threads, result.blocks));
            EXPECT_TRUE(runtimeClean());
        }
    }
}

// Tiny output areas make the engine stop inside every item, the end-of-block
// code included: each engine call has room for at most areaLimit bytes, so a
// job whose blocks hold B bytes must take at least B / areaLimit calls (a
// driver that called the engine without room, or let it write past an area,
// takes fewer). A small ring makes the writer wait for the oldest block.
TEST(Parallel, SameBytesWhateverTheAreasAndTheRing) {
    const Bytes inputs[] = {rasterBytes(4 * MAX_BLOCK_SIZE + 3, 5), randomBytes(2 * MAX_BLOCK_SIZE, 6),
                            textBytes(3 * MAX_BLOCK_SIZE + 100)};
    for (const Bytes &input : inputs) {
        const Bytes reference = compressWithModule(input).stream;
        struct Case {
            unsigned threads, inFlight;
            int32_t areaLimit;
        };
        for (const Case c : {Case{1, 0, 1}, Case{3, 0, 1}, Case{2, 1, 7}, Case{8, 64, 2}, Case{3, 4, 8192},
                             Case{1, 0, 3}, Case{2, 0, 1}}) {
            SCOPED_TRACE("threads " + std::to_string(c.threads) + " ring " + std::to_string(c.inFlight) +
                         " area " + std::to_string(c.areaLimit));
            ParallelOptions options;
            options.threads = c.threads;
            options.blocksInFlight = c.inFlight;
            options.areaLimit = c.areaLimit;
            options.beforeBlock = jitter(c.threads);
            Collected out;
            const ParallelResult result = runParallel(input, options, randomSizes(4, 1, 70000), &out);
            ASSERT_EQ(result.failure, ParallelFailure::NONE);
            EXPECT_EQ(out.stream, reference);
            // The blocks' bytes: all but the header, the trailer and at most
            // one padded byte of the final block's last bits.
            const uint64_t blockBytes = reference.size() - 2 - 4 - 1;
            EXPECT_GE(result.engineCalls * uint64_t(c.areaLimit), blockBytes);
            EXPECT_TRUE(runtimeClean());
        }
    }
}

TEST(Parallel, PullFormReadsUntilTheEnd) {
    const Bytes input = rasterBytes(7 * MAX_BLOCK_SIZE + 11, 9);
    const Bytes reference = compressWithModule(input).stream;
    for (unsigned threads : {1u, 3u}) {
        size_t at = 0;
        auto sizes = randomSizes(5, 1, 40000);
        // A pipe gives what it has: short reads of any size.
        StreamReader read = [&](uint8_t *into, size_t capacity) -> ptrdiff_t {
            const size_t n = std::min({capacity, size_t(sizes()), input.size() - at});
            memcpy(into, input.data() + at, n);
            at += n;
            return ptrdiff_t(n);
        };
        Collected out;
        ParallelOptions options;
        options.threads = threads;
        const ParallelResult result = compressParallel(read, collectInto(&out), options);
        ASSERT_EQ(result.failure, ParallelFailure::NONE);
        EXPECT_EQ(out.stream, reference);
        EXPECT_TRUE(runtimeClean());
    }
}

TEST(Parallel, EmptyInputMisuseAndAFailedReadEndCleanly) {
    {
        Collected out;
        ParallelOptions options;
        options.threads = 3;
        ParallelCompressor job(collectInto(&out), options);
        EXPECT_FALSE(job.finish());
        EXPECT_EQ(job.result().failure, ParallelFailure::EMPTY_INPUT);
        EXPECT_EQ(out.calls, 0u);
        const uint8_t byte = 1;
        EXPECT_FALSE(job.write(&byte, 1));
    }
    {
        Collected out;
        ParallelCompressor job(collectInto(&out), ParallelOptions{});
        const uint8_t byte = 1;
        ASSERT_TRUE(job.write(&byte, 1));
        ASSERT_TRUE(job.finish());
        EXPECT_EQ(out.stream, compressWithModule(Bytes{1}).stream);
        EXPECT_FALSE(job.write(&byte, 1));
        EXPECT_EQ(job.result().failure, ParallelFailure::MISUSE);
    }
    {
        const Bytes input = rasterBytes(10 * MAX_BLOCK_SIZE, 3);
        size_t at = 0;
        StreamReader read = [&](uint8_t *into, size_t capacity) -> ptrdiff_t {
            if (at >= 6 * size_t(MAX_BLOCK_SIZE)) return -1;
            const size_t n = std::min(capacity, size_t(10000));
            memcpy(into, input.data() + at, n);
            at += n;
            return ptrdiff_t(n);
        };
        Collected out;
        ParallelOptions options;
        options.threads = 4;
        const ParallelResult result = compressParallel(read, collectInto(&out), options);
        EXPECT_EQ(result.failure, ParallelFailure::READ_FAILED);
    }
    {
        // A job given up half way, without a finish.
        Collected out;
        ParallelOptions options;
        options.threads = 8;
        options.beforeBlock = jitter(5);
        const Bytes input = rasterBytes(20 * MAX_BLOCK_SIZE, 4);
        ParallelCompressor job(collectInto(&out), options);
        ASSERT_TRUE(job.write(input.data(), input.size()));
    }
    EXPECT_TRUE(runtimeClean());
}

// Streams one after another in one job (a TIFF's strips): each is the
// filter's stream of its own bytes, whole before the next begins, and told
// ended once its last byte has gone to the sink, in order; their blocks are
// coded side by side, whatever the threads, the write sizes and the timing.
// Lengths straddle the block size, so that a stream's final block is short,
// exactly full, or one byte, and a stream ends as the ring is full.
TEST(Parallel, StreamsOfOneJobAreEachTheFilterStreamOfTheirBytes) {
    const size_t B = size_t(MAX_BLOCK_SIZE);
    const size_t lengths[] = {1, B, B + 1, 3 * B - 7, 2, 8 * B, 5 * B + 1, B - 1, 17 * B + 3};
    std::vector<Bytes> parts;
    std::vector<Bytes> references;
    for (size_t i = 0; i < std::size(lengths); i++) {
        parts.push_back(i % 3 == 2 ? randomBytes(lengths[i], uint32_t(i)) : rasterBytes(lengths[i], uint32_t(60 + i)));
        references.push_back(compressWithModule(parts.back()).stream);
    }
    struct Case {
        unsigned threads, inFlight;
        bool endWithFinish;  // the last stream ended by finish, not endStream
    };
    for (const Case c : {Case{1, 0, true}, Case{2, 0, false}, Case{3, 4, true}, Case{8, 0, false}, Case{8, 64, true}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + " ring " + std::to_string(c.inFlight));
        Collected out;
        std::vector<size_t> ends;  // where the sink stood as each stream was told ended
        std::vector<uint64_t> told;
        ParallelOptions options;
        options.threads = c.threads;
        options.blocksInFlight = c.inFlight;
        options.beforeBlock = jitter(c.threads + c.inFlight);
        options.streamEnd = [&](uint64_t stream) {
            told.push_back(stream);
            ends.push_back(out.stream.size());
            return true;
        };
        ParallelCompressor job(collectInto(&out), options);
        const WriteSizes writes = randomSizes(c.threads, 1, 70000);
        for (size_t i = 0; i < parts.size(); i++) {
            for (size_t at = 0; at < parts[i].size();) {
                const size_t n = std::min<size_t>(writes(), parts[i].size() - at);
                ASSERT_TRUE(job.write(parts[i].data() + at, n));
                at += n;
            }
            if (i + 1 < parts.size() || !c.endWithFinish) {
                ASSERT_TRUE(job.endStream());
            }
        }
        ASSERT_TRUE(job.finish());
        ASSERT_EQ(told.size(), parts.size());
        size_t start = 0;
        for (size_t i = 0; i < parts.size(); i++) {
            SCOPED_TRACE("stream " + std::to_string(i));
            EXPECT_EQ(told[i], i);
            ASSERT_LE(start, ends[i]);
            ASSERT_LE(ends[i], out.stream.size());
            EXPECT_TRUE(Bytes(out.stream.begin() + long(start), out.stream.begin() + long(ends[i])) == references[i]);
            start = ends[i];
        }
        EXPECT_EQ(start, out.stream.size());
        EXPECT_EQ(job.result().streams, parts.size());
        EXPECT_EQ(job.result().outputBytes, out.stream.size());
    }
    EXPECT_TRUE(runtimeClean());
}

// A stream of no bytes is refused as an empty job is; an end refused by the
// caller fails the job at once, and nothing more reaches the sink.
TEST(Parallel, AnEmptyStreamOrARefusedEndFailsTheJob) {
    const Bytes part = rasterBytes(3 * MAX_BLOCK_SIZE + 5, 21);
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        for (int emptyAt = 0; emptyAt < 2; emptyAt++) {
            Collected out;
            ParallelOptions options;
            options.threads = threads;
            ParallelCompressor job(collectInto(&out), options);
            if (emptyAt == 1) {
                ASSERT_TRUE(job.write(part.data(), part.size()));
                ASSERT_TRUE(job.endStream());
            }
            EXPECT_FALSE(job.endStream());
            EXPECT_EQ(job.result().failure, ParallelFailure::EMPTY_INPUT);
            EXPECT_EQ(job.result().failedStream, uint64_t(emptyAt));
        }
        Collected out;
        size_t calls = 0, callsAtRefusal = 0;
        ParallelOptions options;
        options.threads = threads;
        options.streamEnd = [&](uint64_t stream) {
            callsAtRefusal = out.calls;
            return stream < 1;
        };
        {
            ParallelCompressor job(collectInto(&out), options);
            bool ok = true;
            for (int i = 0; ok && i < 4; i++) ok = job.write(part.data(), part.size()) && job.endStream();
            if (ok) ok = job.finish();
            EXPECT_FALSE(ok);
            EXPECT_EQ(job.result().failure, ParallelFailure::SINK_REFUSED);
            EXPECT_EQ(job.result().failedStream, 1u);
            EXPECT_EQ(job.result().streams, 2u);
            calls = out.calls;
        }
        EXPECT_EQ(calls, callsAtRefusal);
        const Bytes one = compressWithModule(part).stream;
        ASSERT_EQ(out.stream.size(), 2 * one.size());
        EXPECT_TRUE(Bytes(out.stream.begin() + long(one.size()), out.stream.end()) == one);
    }
    EXPECT_TRUE(runtimeClean());
}

// The stream so far is a strict beginning of the whole one: no block out of
// order, and no trailer after a failure.
void expectCleanFailure(const Collected &out, const Bytes &reference) {
    ASSERT_LT(out.stream.size(), reference.size());
    EXPECT_TRUE(std::equal(out.stream.begin(), out.stream.end(), reference.begin()));
    EXPECT_TRUE(runtimeClean());
}

// Every allocation of the job, the driver's own and the engine's, refused in
// turn, alone and with all later ones, on one thread and on several: each
// fails the job as out of memory, leaves nothing held and no stream that
// looks whole, and the same job run again gives the stream.
TEST(Parallel, ARefusedAllocationOnAnyThreadFailsTheJobCleanly) {
    const Bytes input = rasterBytes(5 * MAX_BLOCK_SIZE + 100, 8);
    const Bytes reference = compressWithModule(input).stream;
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ParallelOptions options;
        options.threads = threads;
        options.beforeBlock = jitter(threads);
        // The allocations of a whole job, counted.
        runtimeReset();
        Collected whole;
        ASSERT_EQ(runParallel(input, options, fixedSize(65535), &whole).failure, ParallelFailure::NONE);
        ASSERT_EQ(whole.stream, reference);
        const RuntimeStats stats = runtimeStats();
        const uint64_t allocations = stats.allocCalls[0] + stats.allocCalls[1];
        ASSERT_GT(allocations, 20u);
        for (int everyLater = 0; everyLater <= 1; everyLater++) {
            for (uint64_t k = 1; k <= allocations; k++) {
                SCOPED_TRACE("allocation " + std::to_string(k) + (everyLater ? "+" : ""));
                runtimeReset();
                runtimeFailAllocation(k, everyLater);
                Collected out;
                const ParallelResult result = runParallel(input, options, fixedSize(65535), &out);
                runtimeFailAllocation(0, 0);
                ASSERT_EQ(result.failure, ParallelFailure::OUT_OF_MEMORY);
                EXPECT_TRUE(result.failedStep == ParallelStep::START || result.failedStep == ParallelStep::WRITE ||
                            result.failedStep == ParallelStep::FINISH);
                expectCleanFailure(out, reference);
                if (everyLater) continue;
                Collected again;
                ASSERT_EQ(runParallel(input, options, fixedSize(65535), &again).failure, ParallelFailure::NONE);
                EXPECT_EQ(again.stream, reference);
            }
        }
        runtimeReset();
    }
}

// A thread that the system will not start: the job goes on with the threads
// it has, down to none besides the writing thread, to the same bytes.
TEST(Parallel, ThreadsThatCannotStartLeaveTheirShareToTheOthers) {
    const Bytes input = rasterBytes(12 * MAX_BLOCK_SIZE + 7, 12);
    const Bytes reference = compressWithModule(input).stream;
    for (unsigned startable : {0u, 1u, 3u}) {
        SCOPED_TRACE("threads that start " + std::to_string(startable));
        ParallelOptions options;
        options.threads = 8;
        options.threadsThatStart = startable;
        options.beforeBlock = jitter(startable + 3);
        Collected out;
        const ParallelResult result = runParallel(input, options, randomSizes(21, 1, 70000), &out);
        ASSERT_EQ(result.failure, ParallelFailure::NONE);
        EXPECT_EQ(out.stream, reference);
        EXPECT_EQ(result.threadsStarted, std::min(startable, ownPoolThreads(8)));
        EXPECT_TRUE(runtimeClean());
    }
}

// On the job's own threads, one for each block coded at a time, the writing
// thread leaves every block to them, however often it must wait for one: a
// block it coded itself would hold up the input behind it and leave a thread
// idle. A small ring makes it wait at nearly every block.
TEST(Parallel, OnItsOwnThreadsTheWritingThreadCodesNoBlock) {
    const Bytes input = rasterBytes(64 * MAX_BLOCK_SIZE + 7, 13);
    const Bytes reference = compressWithModule(input).stream;
    for (unsigned threads : {2u, 8u}) {
        // Not on as many threads as processors: see the next test.
        if (ownPoolThreads(threads) < threads) continue;
        for (unsigned inFlight : {threads + 1, 4 * threads}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", blocks in flight " + std::to_string(inFlight));
            const std::thread::id writer = std::this_thread::get_id();
            std::atomic<unsigned> onWriter{0};
            const BlockHook wait = jitter(threads);
            ParallelOptions options;
            options.threads = threads;
            options.blocksInFlight = inFlight;
            options.beforeBlock = [&](uint64_t block) {
                if (std::this_thread::get_id() == writer) onWriter++;
                wait(block);
            };
            Collected out;
            const ParallelResult result = runParallel(input, options, fixedSize(65535), &out);
            ASSERT_EQ(result.failure, ParallelFailure::NONE);
            EXPECT_EQ(out.stream, reference);
            EXPECT_EQ(result.threadsStarted, threads);
            EXPECT_EQ(onWriter.load(), 0u);
        }
    }
}

// On one thread per processor the job starts one fewer of its own, and the
// writing thread codes what they leave, to the same bytes: one thread more
// than the processors left the thread that feeds them all waiting for one.
TEST(Parallel, OnAThreadPerProcessorTheWritingThreadCodesToo) {
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors < 2) GTEST_SKIP() << "one processor";
    EXPECT_EQ(ownPoolThreads(processors - 1), processors - 1);
    EXPECT_EQ(ownPoolThreads(processors), processors - 1);
    EXPECT_EQ(ownPoolThreads(4 * processors), processors - 1);
    const Bytes input = rasterBytes(8 * processors * MAX_BLOCK_SIZE + 7, 14);
    const Bytes reference = compressWithModule(input).stream;
    ParallelOptions options;
    options.threads = 0;  // one per processor
    options.blocksInFlight = processors + 1;
    options.beforeBlock = jitter(processors);
    Collected out;
    const ParallelResult result = runParallel(input, options, fixedSize(65535), &out);
    ASSERT_EQ(result.failure, ParallelFailure::NONE);
    EXPECT_EQ(out.stream, reference);
    EXPECT_EQ(result.threadsStarted, processors - 1);
    EXPECT_TRUE(runtimeClean());
}

// On a shared pool with writerCodes the writing thread codes one block
// beside the pool's threads (the blocks held in the hook until as many as
// asked for are held at once, or a bound passes); not on as many threads as
// processors, nor without writerCodes. The stream is the filter's either way.
TEST(Parallel, OnASharedPoolTheWritingThreadCodesOneBlockMore) {
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors < 3) GTEST_SKIP() << "fewer than three processors";
    struct Case {
        unsigned threads;  // the pool's, and the job's
        bool writerCodes;
        unsigned most;  // blocks coded at once
    };
    const Case cases[] = {{2, true, 3}, {2, false, 2}, {processors, true, processors}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads" + (c.writerCodes ? ", writerCodes" : ""));
        const Bytes input = rasterBytes((c.threads + 3) * MAX_BLOCK_SIZE + 9, 70 + c.threads);
        WorkerPool pool(c.threads);
        pool.startAhead(c.threads);
        std::mutex lock;
        std::condition_variable held;
        unsigned now = 0, most = 0;
        bool gathered = false;
        // One more than expected would be held within the bound; a bound
        // that passes without them ends the holding.
        const unsigned target = c.most + (c.most > c.threads ? 0 : 1);
        const auto bound = std::chrono::milliseconds(c.most > c.threads ? 20000 : 300);
        ParallelOptions options;
        options.threads = c.threads;
        options.pool = &pool;
        options.writerCodes = c.writerCodes;
        options.beforeBlock = [&](uint64_t block) {
            if (block >= target) return;
            std::unique_lock<std::mutex> guard(lock);
            most = std::max(most, ++now);
            if (now == target) gathered = true;
            held.notify_all();
            held.wait_for(guard, bound, [&] { return gathered; });
            gathered = true;
            held.notify_all();
            now--;
        };
        Collected out;
        const ParallelResult result = runParallel(input, options, fixedSize(65535), &out);
        ASSERT_EQ(result.failure, ParallelFailure::NONE);
        EXPECT_EQ(out.stream, compressWithModule(input).stream);
        EXPECT_EQ(most, c.most);
        EXPECT_TRUE(runtimeClean());
    }
}

// Jobs of several inputs at once on one shared pool, each job's writing
// thread among the pool's own: every stream whole and its own, even with a
// pool of one thread and jobs that wait for each other's blocks, and with
// each writing thread coding a block of its own beside them (writerCodes).
TEST(Parallel, JobsShareOnePool) {
    std::vector<Bytes> inputs;
    for (uint32_t i = 0; i < 6; i++) inputs.push_back(rasterBytes((3 + 2 * i) * MAX_BLOCK_SIZE + i, 40 + i));
    constexpr unsigned POOL_THREADS[] = {1, 3, 8};
    for (unsigned k = 0; k < 6; k++) {
        const bool writerCodes = k >= 3;
        const unsigned poolThreads = POOL_THREADS[k % 3];
        SCOPED_TRACE("pool " + std::to_string(poolThreads) + (writerCodes ? ", writerCodes" : ""));
        WorkerPool pool(poolThreads);
        pool.startOnDemand();
        std::vector<Collected> outs(inputs.size());
        std::vector<ParallelResult> results(inputs.size());
        std::vector<std::thread> writers;
        for (size_t i = 0; i < inputs.size(); i++) {
            writers.emplace_back([&, i] {
                ParallelOptions options;
                options.threads = poolThreads + 1;
                options.pool = &pool;
                options.writerCodes = writerCodes;
                options.beforeBlock = jitter(uint32_t(i));
                results[i] = runParallel(inputs[i], options, randomSizes(uint32_t(i), 1, 70000), &outs[i]);
            });
        }
        for (std::thread &writer : writers) writer.join();
        for (size_t i = 0; i < inputs.size(); i++) {
            EXPECT_EQ(results[i].failure, ParallelFailure::NONE);
            EXPECT_EQ(outs[i].stream, compressWithModule(inputs[i]).stream);
        }
        EXPECT_TRUE(runtimeClean());
    }
}

// Tasks that each hold their thread until all of them run at once, which
// only as many threads can do: true once they all ran together, false when
// fewer threads took them within a long bound (a pool short of threads).
struct Gathering {
    std::mutex lock;
    std::condition_variable arrived;
    unsigned count = 0;
    unsigned expected = 0;
    bool gathered = false;
    struct Task {
        PoolTask task;  // first, so that the pool's task is this record
        Gathering *gathering;
    };
    std::vector<Task> tasks;

    static void run(PoolTask *task) {
        Gathering *g = reinterpret_cast<Task *>(task)->gathering;
        std::unique_lock<std::mutex> guard(g->lock);
        if (++g->count == g->expected) g->gathered = true;
        g->arrived.notify_all();
        g->arrived.wait_for(guard, std::chrono::seconds(10), [&] { return g->gathered; });
        g->count--;
        g->arrived.notify_all();
    }
    // Hands in n such tasks and waits until each has run.
    bool onThreads(WorkerPool *pool, unsigned n) {
        expected = n;
        gathered = false;
        tasks.assign(n, Task{});
        for (Task &t : tasks) {
            t.task.run = &Gathering::run;
            t.gathering = this;
            pool->submit(&t.task);
        }
        std::unique_lock<std::mutex> guard(lock);
        arrived.wait_for(guard, std::chrono::seconds(20), [&] { return gathered && count == 0; });
        const bool ok = gathered;
        guard.unlock();
        // A task still queued (too few threads) is taken back; one begun ends
        // within its bound.
        for (Task &t : tasks) (void)pool->takeBack(&t.task);
        guard.lock();
        arrived.wait(guard, [&] { return count == 0; });
        return ok;
    }
};

// Threads started ahead of the work come up without it, each started by the
// one before it was made, up to the count asked for (held at the capacity and
// at the threads the system gives), and take tasks as threads started on
// demand do, which still start as tasks come beyond them.
TEST(Parallel, ThreadsStartedAheadOfTheWorkTakeItAndNoMoreStart) {
    struct Case {
        unsigned capacity, threadsThatStart, ahead;
        bool onDemand;
        unsigned atOnce;  // tasks that must run together
        unsigned threads; // the pool's threads at the end (on demand: at least)
    };
    const Case cases[] = {
        {8, ~0u, 3, false, 3, 3},  // the three asked for, and no more
        {8, ~0u, 1, false, 1, 1},
        {4, ~0u, 9, false, 4, 4},  // held at the capacity
        {8, 2, 5, false, 2, 2},    // the system gave two: the pool goes on with them
        {8, ~0u, 2, true, 6, 6},   // two ahead, four more on demand
        {6, ~0u, 0, true, 6, 6},   // all on demand
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", ahead " + std::to_string(c.ahead) +
                     (c.onDemand ? ", on demand" : ""));
        WorkerPool pool(c.capacity, c.threadsThatStart);
        if (c.onDemand) pool.startOnDemand();
        pool.startAhead(c.ahead);
        Gathering gathering;
        // On demand, a task handed in before the threads started ahead are up
        // may start one more, up to the capacity.
        const auto expectThreads = [&] {
            if (c.onDemand) {
                EXPECT_GE(pool.threads(), c.threads);
                EXPECT_LE(pool.threads(), c.capacity);
            } else {
                EXPECT_EQ(pool.threads(), c.threads);
            }
        };
        EXPECT_TRUE(gathering.onThreads(&pool, c.atOnce)) << "fewer threads than tasks at once";
        expectThreads();
        // And they go on taking tasks.
        EXPECT_TRUE(gathering.onThreads(&pool, c.atOnce));
        expectThreads();
    }
}

TEST(Parallel, ARefusedPieceFailsTheJobAndNothingFollowsIt) {
    const Bytes input = rasterBytes(6 * MAX_BLOCK_SIZE + 5, 10);
    const Bytes reference = compressWithModule(input).stream;
    for (unsigned threads : {1u, 2u, 8u}) {
        // The pieces of a whole job, counted.
        ParallelOptions options;
        options.threads = threads;
        options.beforeBlock = jitter(threads + 7);
        Collected whole;
        ASSERT_EQ(runParallel(input, options, fixedSize(65535), &whole).failure, ParallelFailure::NONE);
        for (size_t refused = 1; refused <= whole.calls; refused++) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", piece " + std::to_string(refused));
            Collected out;
            bool calledAfterRefusal = false;
            StreamSink sink = [&](const uint8_t *bytes, size_t count) {
                if (out.calls + 1 > refused) calledAfterRefusal = true;
                if (++out.calls == refused) return false;
                out.stream.insert(out.stream.end(), bytes, bytes + count);
                return true;
            };
            {
                ParallelCompressor job(sink, options);
                bool ok = job.write(input.data(), input.size());
                if (ok) ok = job.finish();
                EXPECT_FALSE(ok);
                EXPECT_EQ(job.result().failure, ParallelFailure::SINK_REFUSED);
                EXPECT_FALSE(calledAfterRefusal);
                EXPECT_EQ(job.result().outputBytes, out.stream.size());
            }
            expectCleanFailure(out, reference);
        }
    }
}

}  // namespace
