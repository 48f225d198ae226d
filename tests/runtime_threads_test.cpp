// runtime_threads_test.cpp: the runtime stand-in under threads that allocate
// and release at once, as the parallel driver's block jobs do. Its controls
// must mean over all threads what they mean on one: the k-th allocation is
// refused exactly once, every one from k on when asked, the peak is the most
// bytes ever held at once, and every block, wrong-pair and repeated release
// is counted.
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

constexpr unsigned THREADS = 8;
constexpr unsigned ROUNDS = 200;  // per thread
constexpr unsigned HELD = 6;      // blocks a thread holds in a round, as a block job's storage
constexpr uint32_t BLOCK_BYTES = 4096;

struct ThreadsRun {
    uint64_t refused = 0;  // null answers seen by the callers
};

// Every thread takes HELD blocks of both pairs, waits for the others in the
// first round (so that all hold theirs at once), and gives them back.
ThreadsRun allocateOnThreads() {
    std::barrier<> meet(THREADS);
    std::vector<uint64_t> refused(THREADS, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (unsigned round = 0; round < ROUNDS; round++) {
                void *held[HELD];
                for (unsigned i = 0; i < HELD; i++) {
                    held[i] = i % 2 ? HostAllocBuffer(BLOCK_BYTES, 0) : HostAlloc(BLOCK_BYTES, HOST_ZERO_FILL);
                    if (held[i] == nullptr) refused[t]++;
                }
                if (round == 0) meet.arrive_and_wait();
                for (unsigned i = 0; i < HELD; i++) {
                    if (held[i] == nullptr) continue;
                    EXPECT_EQ(i % 2 ? HostFreeBuffer(held[i]) : HostFree(held[i]), 0);
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    ThreadsRun run;
    for (uint64_t r : refused) run.refused += r;
    return run;
}

constexpr uint64_t CALLS = uint64_t(THREADS) * ROUNDS * HELD;

TEST(RuntimeUnderThreads, CountsAndPeakAreExact) {
    runtimeReset();
    const ThreadsRun run = allocateOnThreads();
    const RuntimeStats stats = runtimeStats();
    EXPECT_EQ(run.refused, 0u);
    EXPECT_EQ(stats.allocCalls[0] + stats.allocCalls[1], CALLS);
    EXPECT_EQ(stats.releaseCalls[0] + stats.releaseCalls[1], CALLS);
    // All threads held their first round's blocks at once, and never more.
    EXPECT_EQ(stats.peakBytes, uint64_t(THREADS) * HELD * BLOCK_BYTES);
    EXPECT_TRUE(runtimeClean());
    EXPECT_EQ(stats.liveBytes, 0u);
}

// The failure controls over calls of all threads: k counts every thread's
// calls since the control was set.
TEST(RuntimeUnderThreads, FailureControlsCountCallsOfAllThreads) {
    struct Case {
        const char *name;
        uint64_t k;
        bool fromOn;
        bool bookkeeping;
        uint64_t refused;
    };
    const Case cases[] = {
        {"first call", 1, false, false, 1},
        {"a middle call", CALLS / 2 + 7, false, false, 1},
        {"the last call", CALLS, false, false, 1},
        {"past the last call", CALLS + 1, false, false, 0},
        {"from a middle call on", CALLS / 3, true, false, CALLS - CALLS / 3 + 1},
        {"registry at a middle block", CALLS / 2 + 3, false, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runtimeReset();
        if (c.bookkeeping)
            runtimeFailBookkeeping(c.k);
        else
            runtimeFailAllocation(c.k, c.fromOn);
        const ThreadsRun run = allocateOnThreads();
        const RuntimeStats stats = runtimeStats();
        runtimeFailAllocation(0, 0);
        runtimeFailBookkeeping(0);
        EXPECT_EQ(run.refused, c.refused);
        EXPECT_EQ(c.bookkeeping ? stats.bookkeepingRefusals : stats.failuresInjected, c.refused);
        EXPECT_EQ(c.bookkeeping ? stats.failuresInjected : stats.bookkeepingRefusals, 0u);
        // Every call counted, whether it got a block or not (a refused one
        // ends in no shard of the registry), every block given back once.
        EXPECT_EQ(stats.allocCalls[0] + stats.allocCalls[1], CALLS);
        EXPECT_EQ(stats.releaseCalls[0] + stats.releaseCalls[1], CALLS - c.refused);
        EXPECT_TRUE(runtimeClean());
    }
    runtimeReset();
}

// Wrong-pair releases, releases of blocks that were never ours and of null,
// from several threads at once: every one caught and counted, nothing freed
// by them, and every call counted as one. (A
// block given back twice is not tried here: another thread may meanwhile have
// been given the same address.)
TEST(RuntimeUnderThreads, BadReleasesAreCaughtOnEveryThread) {
    runtimeReset();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; t++) {
        threads.emplace_back([] {
            for (unsigned round = 0; round < ROUNDS; round++) {
                void *block = HostAlloc(BLOCK_BYTES, 0);
                ASSERT_NE(block, nullptr);
                alignas(16) unsigned char notOurs[16];
                EXPECT_EQ(HostFreeBuffer(block), -1);
                EXPECT_EQ(HostFree(notOurs), -1);
                EXPECT_EQ(HostFree(nullptr), 0);
                EXPECT_EQ(HostFree(block), 0);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    const RuntimeStats stats = runtimeStats();
    EXPECT_EQ(stats.wrongPairReleases, uint64_t(THREADS) * ROUNDS);
    EXPECT_EQ(stats.doubleReleases, uint64_t(THREADS) * ROUNDS);
    EXPECT_EQ(stats.allocCalls[RUNTIME_PAIR_ALLOC], uint64_t(THREADS) * ROUNDS);
    EXPECT_EQ(stats.releaseCalls[RUNTIME_PAIR_ALLOC], uint64_t(THREADS) * ROUNDS * 3);
    EXPECT_EQ(stats.releaseCalls[RUNTIME_PAIR_BUFFER], uint64_t(THREADS) * ROUNDS);
    EXPECT_EQ(stats.liveBlocks[0], 0);
    EXPECT_EQ(stats.liveBytes, 0u);
    runtimeReset();
}

// A block taken without zero fill comes filled with 0xA5 from the start of the
// process (no test turns poisoning off), so that a reader of bytes it never
// wrote fails; zero fill is honoured whatever the setting. Checked on every
// thread at once from the first call on: the stand-in's record is laid out
// before any call, not built by the first one.
TEST(RuntimeUnderThreads, BlocksWithoutZeroFillComePoisonedOnEveryThread) {
    auto filledWith = [](const void *block, uint8_t value) {
        const auto *bytes = static_cast<const uint8_t *>(block);
        for (uint32_t i = 0; i < BLOCK_BYTES; i++)
            if (bytes[i] != value) return false;
        return true;
    };
    auto takeAndCheck = [&](bool poisoned) {
        void *alloc = HostAlloc(BLOCK_BYTES, 0);
        void *buffer = HostAllocBuffer(BLOCK_BYTES, 0);
        void *zeroed = HostAlloc(BLOCK_BYTES, HOST_ZERO_FILL);
        ASSERT_TRUE(alloc != nullptr && buffer != nullptr && zeroed != nullptr);
        if (poisoned) {
            EXPECT_TRUE(filledWith(alloc, 0xA5));
            EXPECT_TRUE(filledWith(buffer, 0xA5));
        }
        EXPECT_TRUE(filledWith(zeroed, 0));
        // Dirtied before it goes back, so that a later zero-filled block made
        // from the same storage shows whether the fill was done.
        memset(zeroed, 0x5A, BLOCK_BYTES);
        EXPECT_EQ(HostFree(alloc), 0);
        EXPECT_EQ(HostFreeBuffer(buffer), 0);
        EXPECT_EQ(HostFree(zeroed), 0);
    };
    std::barrier<> meet(THREADS);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; t++) {
        threads.emplace_back([&] {
            meet.arrive_and_wait();
            for (unsigned round = 0; round < 8; round++) takeAndCheck(true);
        });
    }
    for (std::thread &thread : threads) thread.join();
    runtimeSetPoison(0);
    takeAndCheck(false);
    runtimeSetPoison(1);
    takeAndCheck(true);
    EXPECT_TRUE(runtimeClean());
    runtimeReset();
}

}  // namespace
