// match_index_test.cpp: hash chains newest first, nodes in pools that never
// move, hash collisions told apart by the prefix, and failures that leave the
// index whole.
#include <gtest/gtest.h>

#include "deflate/match_index.h"
#include "tests/support/test_support.h"

namespace {

std::vector<int32_t> chainOf(const MatchIndex *index, const uint8_t *bytes) {
    std::vector<int32_t> positions;
    for (const MatchNode *n = index->heads[prefixHash(bytes[0], bytes[1], bytes[2])]; n; n = n->next)
        positions.push_back(n->position);
    return positions;
}

TEST(MatchIndex, ChainsAreNewestFirstAndCollisionsKeepTheirPrefix) {
    runtimeReset();
    MatchIndex *index = createMatchIndex();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->pools, nullptr);
    // Each prefix has a fourth byte after it, as in the window, which must not
    // become part of the prefix.
    const uint8_t abc[4] = {'a', 'b', 'c', 0xEE};
    ASSERT_EQ(insertPosition(index, abc, 10), 0);
    EXPECT_EQ(index->poolCount, 1);
    EXPECT_EQ(index->currentPool, 0);
    EXPECT_EQ(index->poolUsed, 1);
    ASSERT_EQ(insertPosition(index, abc, 20), 0);
    EXPECT_EQ(chainOf(index, abc), (std::vector<int32_t>{20, 10}));

    const uint8_t x[4] = {0x10, 0x01, 0x00, 0x77}, zero[4] = {0, 0, 0, 0x55};
    ASSERT_EQ(prefixHash(0x10, 0x01, 0), prefixHash(0, 0, 0));
    ASSERT_EQ(insertPosition(index, x, 30), 0);
    ASSERT_EQ(insertPosition(index, zero, 40), 0);
    const MatchNode *head = index->heads[prefixHash(0, 0, 0)];
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->position, 40);
    EXPECT_EQ(head->prefix, 0u);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->position, 30);
    EXPECT_EQ(head->next->prefix, 0x0110u);
    releaseMatchIndex(&index);
    EXPECT_EQ(index, nullptr);
    EXPECT_TRUE(runtimeClean());
}

TEST(MatchIndex, PoolsGrowWithoutMovingNodes) {
    MatchIndex *index = createMatchIndex();
    const Bytes data = randomBytes(POOL_CAPACITY + 4, 4);
    for (int32_t p = 0; p < POOL_CAPACITY; p++) ASSERT_EQ(insertPosition(index, &data[size_t(p)], p), 0);
    MatchNode *firstPool = index->pools[0];
    const MatchNode firstNode = firstPool[0];
    ASSERT_EQ(insertPosition(index, &data[POOL_CAPACITY], POOL_CAPACITY), 0);
    EXPECT_EQ(index->poolCount, 2);
    EXPECT_EQ(index->currentPool, 1);
    EXPECT_EQ(index->poolUsed, 1);
    EXPECT_EQ(index->pools[0], firstPool);
    EXPECT_EQ(firstPool[0].position, firstNode.position);
    EXPECT_EQ(firstPool[0].prefix, firstNode.prefix);
    releaseMatchIndex(&index);
    EXPECT_TRUE(runtimeClean());
}

TEST(MatchIndex, EmptyIndexReleasesHeadsAndRecordOnly) {
    runtimeReset();
    MatchIndex *index = createMatchIndex();
    releaseMatchIndex(&index);
    const RuntimeStats s = runtimeStats();
    EXPECT_EQ(s.allocCalls[RUNTIME_PAIR_ALLOC], 2u);
    EXPECT_EQ(s.releaseCalls[RUNTIME_PAIR_ALLOC], 2u);
    releaseMatchIndex(&index);  // an empty holder: nothing
    EXPECT_EQ(runtimeStats().releaseCalls[RUNTIME_PAIR_ALLOC], 2u);
}

TEST(MatchIndex, FailuresLeaveTheIndexWhole) {
    for (uint64_t k : {1u, 2u}) {  // the record, then the heads
        runtimeReset();
        runtimeFailAllocation(k, 0);
        EXPECT_EQ(createMatchIndex(), nullptr);
        EXPECT_TRUE(runtimeClean());
    }
    const Bytes data = randomBytes(POOL_CAPACITY + 4, 5);
    for (uint64_t k : {1u, 2u}) {  // a new pool's pointer array, then the pool itself
        SCOPED_TRACE(k);
        runtimeReset();
        MatchIndex *index = createMatchIndex();
        for (int32_t p = 0; p < POOL_CAPACITY; p++) ASSERT_EQ(insertPosition(index, &data[size_t(p)], p), 0);
        runtimeFailAllocation(k, 0);
        EXPECT_EQ(insertPosition(index, &data[POOL_CAPACITY], POOL_CAPACITY), ERR_OUT_OF_MEMORY);
        EXPECT_EQ(index->poolCount, 1);
        EXPECT_EQ(index->poolUsed, POOL_CAPACITY);
        runtimeFailAllocation(0, 0);
        EXPECT_EQ(insertPosition(index, &data[POOL_CAPACITY], POOL_CAPACITY), 0);  // and it can go on
        EXPECT_EQ(index->poolCount, 2);
        releaseMatchIndex(&index);
        EXPECT_TRUE(runtimeClean());
    }
}

}  // namespace
