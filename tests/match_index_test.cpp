// match_index_test.cpp: hash chains newest first through the parse's own
// insertion, hash collisions in one chain told apart by the window's bytes,
// a link for every position of the largest block, the allocations of an index
// and failures that leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "deflate/match_index.h"
#include "tests/support/test_support.h"
#include "zstream/deflate_stream.h"

namespace {

// The positions of the chain that the three bytes at bytes hash to, newest first.
std::vector<int32_t> chainOf(const MatchIndex *index, const uint8_t *bytes) {
    std::vector<int32_t> positions;
    for (uint32_t n = index->heads[prefixHash(bytes[0], bytes[1], bytes[2])]; n != NO_NODE;
         n = index->links[n])
        positions.push_back(nodePosition(n));
    return positions;
}

TEST(MatchIndex, ChainsAreNewestFirstAndCollisionsShareAChain) {
    runtimeReset();
    MatchIndex *index = createMatchIndex();
    ASSERT_NE(index, nullptr);
    // A window in which positions 10 and 20 start with abc, 30 and 40 with two
    // prefixes of the same hash; position 0 (reference 1) must be reachable
    // too. Each prefix has a fourth byte after it, which must not become part
    // of the hash.
    Bytes window(64, 0xEE);
    const uint8_t abc[3] = {'a', 'b', 'c'}, x[3] = {0x10, 0x01, 0x00}, zero[3] = {0, 0, 0};
    ASSERT_EQ(prefixHash(0x10, 0x01, 0), prefixHash(0, 0, 0));
    for (int32_t p : {0, 10, 20}) std::copy(abc, abc + 3, &window[size_t(p)]);
    std::copy(x, x + 3, &window[30]);
    std::copy(zero, zero + 3, &window[40]);
    for (int32_t p : {0, 10, 20, 30, 40}) insertPosition(index, &window[size_t(p)], p);
    EXPECT_EQ(chainOf(index, abc), (std::vector<int32_t>{20, 10, 0}));
    EXPECT_EQ(chainOf(index, zero), (std::vector<int32_t>{40, 30}));
    // The walk tells the two apart by the bytes at each node's position.
    EXPECT_EQ(prefixOf(&window[40]), 0u);
    EXPECT_EQ(prefixOf(&window[30]), 0x0110u);
    // A hash nothing was inserted under stays empty.
    EXPECT_EQ(index->heads[prefixHash('x', 'y', 'z')], NO_NODE);
    releaseMatchIndex(&index);
    EXPECT_EQ(index, nullptr);
    EXPECT_TRUE(runtimeClean());
}

TEST(MatchIndex, EveryPositionOfTheLargestBlockHasItsLink) {
    // The parse inserts at most positions 0 .. 32765 of a 32768-byte block;
    // every link up to the last one must hold, and every chain list exactly its
    // positions in descending order. Bytes from a small alphabet give long chains.
    runtimeReset();
    MatchIndex *index = createMatchIndex();
    ASSERT_NE(index, nullptr);
    Bytes window = randomBytes(32768 + 1, 7);
    for (uint8_t &b : window) b &= 0x13;
    const int32_t inserted = 32768 - 2;
    for (int32_t p = 0; p < inserted; p++) insertPosition(index, &window[size_t(p)], p);
    std::vector<std::vector<int32_t>> expected(HASH_SIZE);
    for (int32_t p = inserted - 1; p >= 0; p--) {
        const uint8_t *b = &window[size_t(p)];
        expected[prefixHash(b[0], b[1], b[2])].push_back(p);
    }
    size_t total = 0;
    for (uint32_t h = 0; h < uint32_t(HASH_SIZE); h++) {
        std::vector<int32_t> chain;
        for (uint32_t n = index->heads[h]; n != NO_NODE; n = index->links[n])
            chain.push_back(nodePosition(n));
        ASSERT_EQ(chain, expected[h]) << "hash " << h;
        total += chain.size();
        // Every node's skip is the node three steps down its chain.
        for (uint32_t n = index->heads[h]; n != NO_NODE; n = index->links[n])
            ASSERT_EQ(skipsOf(index)[n], index->links[index->links[index->links[n]]]) << "node " << n;
    }
    EXPECT_EQ(total, size_t(inserted));
    releaseMatchIndex(&index);
    EXPECT_TRUE(runtimeClean());
}

// The heads and links of an index, to compare two indexes that should hold the
// same chains.
std::vector<uint16_t> contents(const MatchIndex *index) {
    std::vector<uint16_t> all(index->heads, index->heads + HASH_SIZE);
    all.insert(all.end(), index->links, index->links + 2 * LINK_COUNT);  // the links, then the skips
    return all;
}

TEST(MatchIndex, RunsOfPositionsLinkAsOneByOne) {
    // insertRun and every form of it must leave the very heads and links that
    // inserting the same positions one at a time leaves, for runs that begin
    // anywhere, of any length, over flat runs (one hash repeated, the chain
    // continued from the position before the run or not), short periods (the
    // pixels of flat colour, of one to nine bytes), hash collisions, within a
    // pixel too, and bytes up to the window's last; each run given no repeat
    // distance, and, where its bytes repeat at a distance of eight or less (a
    // match's), the nearest such distance (mostly the stretch's period) and the
    // farthest (a multiple of it, which the stretch must not take for its own).
    struct Form {
        const char *name;
        void (*insert)(MatchIndex *, const uint8_t *, int32_t, int32_t, uint32_t);
    };
    enum Repeat { NONE, NEAREST, FARTHEST };
    const Form forms[] = {
        {"insertRun", insertRun},
        {"wide", insertRunWide},
        {"plain", insertRunPlain},
#ifdef IMGDEFL_MATCH_SSE2
        {"sse2", insertRunSse2},
#endif
    };
    // A window of exactly its size: a load past its end is a fault that the
    // sanitizer build reports.
    Bytes window(size_t(WINDOW_SIZE), 0);
    Bytes noise = randomBytes(size_t(WINDOW_SIZE), 3);
    // Pixels of flat colour: the periods that runs link as whole stretches, and
    // some they must not.
    const uint8_t pair[2] = {7, 9}, quad[4] = {10, 20, 30, 255}, wide[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Two of the three positions of this pixel share a hash (1902): their
    // chains interleave at distances 1 and 2, not 3.
    const uint8_t sharing[3] = {1, 14, 126};
    ASSERT_EQ(prefixHash(14, 126, 1), prefixHash(126, 1, 14));
    for (size_t i = 0; i < window.size(); i++) {
        switch (i / 2048 % 10) {
        case 0: window[i] = i % 50 == 0 ? 0x55 : 0; break;  // flat, with a byte now and then that
                                                            // starts a run on another chain
        case 1: window[i] = uint8_t(i % 3 * 40); break;     // period 3
        case 2: window[i] = noise[i] & 0x11; break;         // collisions and repeats
        case 3: window[i] = noise[i]; break;
        case 4: window[i] = pair[i % 2]; break;
        case 5: window[i] = quad[i % 4]; break;
        case 6: window[i] = wide[i % 8]; break;
        case 7: window[i] = sharing[i % 3]; break;
        case 8: window[i] = i % 100 < 5 ? noise[i] : quad[i % 4]; break;  // flat colour begins in a run
        default: window[i] = uint8_t(i % 9 * 25); break;  // a period longer than a stretch takes
        }
    }
    // The distance of at most eight, nearest or farthest, at which every byte
    // of the run and the two after it repeats, as a match of the run's
    // positions and the bytes before them would give; 0 when none does.
    auto repeatOf = [&window](int32_t first, int32_t count, Repeat repeat) {
        for (uint32_t k = 1; k <= 8; k++) {
            const uint32_t distance = repeat == NEAREST ? k : 9 - k;
            if (uint32_t(first) < distance) continue;
            bool repeats = true;
            for (int32_t x = first; x < first + count + 2 && repeats; x++)
                repeats = window[size_t(x)] == window[size_t(x) - distance];
            if (repeats) return distance;
        }
        return 0u;
    };
    // Runs cut from the positions 0 .. 32765 in pieces of varying lengths,
    // singles between them as the literals of a parse insert them.
    int32_t repeatedRuns = 0;
    for (const Repeat repeat : {NONE, NEAREST, FARTHEST})
    for (const Form &form : forms) {
        SCOPED_TRACE(form.name);
        SCOPED_TRACE(repeat == NONE ? "no repeat" : repeat == NEAREST ? "nearest repeat" : "farthest repeat");
        runtimeReset();
        MatchIndex *expected = createMatchIndex();
        MatchIndex *actual = createMatchIndex();
        ASSERT_NE(expected, nullptr);
        ASSERT_NE(actual, nullptr);
        const int32_t last = 32765;
        int32_t p = 0;
        for (uint32_t step = 0; p <= last; step++) {
            const int32_t length = std::min(int32_t(step * 37 % 270 + 1), last + 1 - p);
            for (int32_t q = p; q < p + length; q++) insertPosition(expected, &window[size_t(q)], q);
            const uint32_t distance = repeat == NONE ? 0 : repeatOf(p, length, repeat);
            if (distance != 0) repeatedRuns++;
            form.insert(actual, window.data(), p, length, distance);
            p += length;
            if (p <= last) {
                insertPosition(expected, &window[size_t(p)], p);
                insertPosition(actual, &window[size_t(p)], p);
                p++;
            }
        }
        EXPECT_EQ(contents(actual), contents(expected));
        releaseMatchIndex(&expected);
        releaseMatchIndex(&actual);
        EXPECT_TRUE(runtimeClean());
    }
    // The window's periodic parts give the repeated runs: several hundred.
    EXPECT_GT(repeatedRuns, 400);
}

TEST(MatchIndex, AnIndexIsThreeAllocationsGivenBackTogether) {
    runtimeReset();
    MatchIndex *index = createMatchIndex();
    ASSERT_NE(index, nullptr);
    RuntimeStats s = runtimeStats();
    EXPECT_EQ(s.allocCalls[RUNTIME_PAIR_ALLOC], 3u);
    EXPECT_EQ(s.allocCalls[RUNTIME_PAIR_BUFFER], 0u);
    // The heads, and the links and skips of references 0 .. 32766 in one block.
    EXPECT_EQ(s.liveBytes, sizeof(MatchIndex) + 32768 * sizeof(uint16_t) + 2 * 32767 * sizeof(uint16_t));
    releaseMatchIndex(&index);
    s = runtimeStats();
    EXPECT_EQ(s.releaseCalls[RUNTIME_PAIR_ALLOC], 3u);
    EXPECT_TRUE(runtimeClean());
    releaseMatchIndex(&index);  // an empty holder: nothing
    EXPECT_EQ(runtimeStats().releaseCalls[RUNTIME_PAIR_ALLOC], 3u);
}

TEST(MatchIndex, AFailedAllocationLeavesNothingBehind) {
    for (uint64_t k : {1u, 2u, 3u}) {  // the record, the heads, the links
        SCOPED_TRACE(k);
        runtimeReset();
        runtimeFailAllocation(k, 0);
        EXPECT_EQ(createMatchIndex(), nullptr);
        runtimeFailAllocation(0, 0);
        EXPECT_TRUE(runtimeClean());
    }
}

}  // namespace
