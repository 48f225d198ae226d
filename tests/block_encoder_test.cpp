// block_encoder_test.cpp: the greedy parse into the symbol buffer, the header
// counts and the block completion, from worked examples of the format; and
// block set-up failures, which must leave a block that a retry codes alike.
#include <gtest/gtest.h>

#include <cstring>

#include "deflate/block_encoder.h"
#include "deflate/block_writer.h"
#include "deflate/match_index.h"
#include "deflate/symbol_buffer.h"
#include "filter/host_runtime.h"
#include "huffman/huffman_tree.h"
#include "tests/support/test_support.h"
#include "zstream/engine.h"

namespace {

// A stream in STREAM_BLOCK about to code window bytes data as one block.
struct Block {
    DeflateStream stream{};
    Bytes area;
    explicit Block(const Bytes &data, bool last = true, int32_t areaSize = 1 << 17) {
        stream.windowBlock = HostAllocBuffer(WINDOW_SIZE, HOST_ZERO_FILL);
        stream.window = static_cast<uint8_t *>(stream.windowBlock);
        stream.windowSize = WINDOW_SIZE;
        memcpy(stream.window, data.data(), data.size());
        stream.windowBytes = int32_t(data.size());
        stream.state = STREAM_BLOCK;
        stream.blockState = BLOCK_SETUP;
        stream.lastBlock = last ? 1 : 0;
        area.assign(size_t(areaSize), 0);
        stream.nextOut = area.data();
        stream.availOut = areaSize;
    }
    ~Block() {
        releaseStreamStorage(&stream);
        if (stream.symbolBlock) (void)HostFreeBuffer(stream.symbolBlock);
    }
    std::vector<uint16_t> symbols() const {
        return std::vector<uint16_t>(stream.symbols, stream.symbols + stream.symbolCount);
    }
};

constexpr uint16_t D = SYM_DISTANCE, LX = SYM_LENGTH_EXTRA, DX = SYM_DISTANCE_EXTRA;

TEST(BlockEncoder, ParseOfWorkedExamples) {
    struct Row {
        const char *name;
        Bytes data;
        std::vector<uint16_t> symbols;
    };
    std::vector<uint16_t> equal = {7, 7, 7};
    for (int i = 0; i < 126; i++) equal.insert(equal.end(), {285, uint16_t(D | 2)});
    equal.insert(equal.end(), {284, uint16_t(LX | 30), uint16_t(D | 2)});
    const Row rows[] = {
        {"one byte", {0x42}, {0x42}},
        {"three bytes", {1, 2, 3}, {1, 2, 3}},
        {"five equal bytes are literals", Bytes(5, 9), {9, 9, 9, 9, 9}},
        {"abcabc", {'a', 'b', 'c', 'a', 'b', 'c'}, {'a', 'b', 'c', 257, uint16_t(D | 2)}},
        {"32768 equal bytes", Bytes(32768, 7), equal},
        {"1, 2 repeated", periodicBytes(200, {1, 2}), {1, 2, 1, 2, 283, uint16_t(LX | 1), uint16_t(D | 3)}},
        // The match at 8 has candidates at 0 and 4 of equal length: the nearer one.
        {"nearer of equal candidates", {'x', 'y', 'z', 'w', 'x', 'y', 'z', 'v', 'x', 'y', 'z', 'q', 'r', 's'},
         {'x', 'y', 'z', 'w', 257, uint16_t(D | 3), 'v', 257, uint16_t(D | 3), 'q', 'r', 's'}},
        // Distance 7: code 5, which covers 7 and 8 with one extra bit, here 0.
        {"distance with extra bits", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'a', 'b', 'c', '.', '.'},
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 257, uint16_t(D | 5), uint16_t(DX | 0), '.', '.'}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        runtimeReset();
        {
            Block block(r.data);
            ASSERT_EQ(encodeBlock(&block.stream), DS_BLOCK_DONE);
            EXPECT_EQ(block.symbols(), r.symbols);
            EXPECT_EQ(block.stream.state, STREAM_FLUSH);  // the final block: no shift
            EXPECT_EQ(block.stream.blockState, BLOCK_SETUP);
            EXPECT_EQ(block.stream.matchIndex, nullptr);
            EXPECT_EQ(block.stream.literalTree, nullptr);
        }
        EXPECT_TRUE(runtimeClean());
    }
}

TEST(BlockEncoder, OnlyThe128NewestChainNodesAreExamined) {
    // "QRS", then n triples of other bytes that hash like "QRS", then "QRS"
    // again: its one real candidate sits behind n nodes of other prefixes.
    const uint32_t hash = prefixHash('Q', 'R', 'S');
    std::vector<Bytes> alike;
    for (uint32_t b2 = 0; b2 < 256; b2++)
        for (uint32_t b1 = 0; b1 < 256; b1++) {
            const uint32_t b0 = hash ^ (b2 << 7) ^ (b1 << 4);
            if (b0 < 256 && b0 != 'Q' && b1 != 'R' && b2 != 'S') alike.push_back({uint8_t(b0), uint8_t(b1), uint8_t(b2)});
        }
    ASSERT_GT(alike.size(), 200u);
    for (int n : {127, 128}) {
        SCOPED_TRACE(n);
        Bytes data = {'Q', 'R', 'S'};
        for (int i = 0; i < n; i++) data.insert(data.end(), alike[size_t(i) * 7 % alike.size()].begin(),
                                                alike[size_t(i) * 7 % alike.size()].end());
        data.insert(data.end(), {'Q', 'R', 'S', '!', '!'});
        Block block(data);
        ASSERT_EQ(encodeBlock(&block.stream), DS_BLOCK_DONE);
        const auto symbols = block.symbols();
        const bool literal = symbols[symbols.size() - 5] == 'Q';
        EXPECT_EQ(literal, n == 128);  // 127 others and the match is the 128th node
    }
}

TEST(BlockEncoder, HeaderCountsOfASingleLiteral) {
    Block block({0x42}, true, 1);  // an area of one byte: the trees are still there after the call
    ASSERT_EQ(encodeBlock(&block.stream), DS_OUTPUT_FULL);
    EXPECT_EQ(block.stream.literalCount, 257);
    EXPECT_EQ(block.stream.distanceCount, 1);
    EXPECT_GE(block.stream.codeLengthCount, 4);
    const HuffmanTree *literals = block.stream.literalTree;
    ASSERT_NE(literals, nullptr);
    ASSERT_EQ(literals->codeList->count, 2);
    EXPECT_EQ(literals->codeList->items[0].symbol, 0x42u);
    EXPECT_EQ(literals->codeList->items[1].symbol, 256u);
    EXPECT_EQ(block.stream.distanceTree->totalCount, 0u);
    EXPECT_EQ(block.stream.distanceTree->codeList, nullptr);
}

TEST(BlockEncoder, FullWindowLeavesOneByteAtTheStart) {
    Bytes data = randomBytes(WINDOW_SIZE, 8);
    for (bool inputLeft : {false, true}) {
        SCOPED_TRACE(inputLeft);
        Block block(data, false);
        block.stream.availIn = inputLeft ? 10 : 0;
        EXPECT_EQ(encodeBlock(&block.stream), inputLeft ? DS_BLOCK_DONE : DS_NEED_INPUT);
        EXPECT_EQ(block.stream.state, STREAM_FILL);
        EXPECT_EQ(block.stream.windowBytes, 1);
        EXPECT_EQ(block.stream.windowFill, 1);
        EXPECT_EQ(block.stream.window[0], data[MAX_BLOCK_SIZE]);
        EXPECT_EQ(block.stream.symbolCount, MAX_BLOCK_SIZE);  // random data: one entry per byte fits
    }
}

TEST(BlockEncoder, EndOfBlockFillingTheArea) {
    // A block whose end-of-block code ends on a byte boundary, found by trying
    // random windows: given an area of exactly the block's bytes, the put of
    // that code is the one that fills it, so the completion must stop with
    // DS_OUTPUT_FULL after it has set the next state, and remember that the
    // input ran out for the next call.
    Bytes data;
    int32_t used = 0;
    for (uint32_t seed = 1; seed < 200 && used == 0; seed++) {
        data = randomBytes(WINDOW_SIZE, seed);
        Block probe(data, false);
        probe.stream.availIn = 0;
        ASSERT_EQ(encodeBlock(&probe.stream), DS_NEED_INPUT);
        if (probe.stream.bitCount == 0) used = int32_t(probe.stream.nextOut - probe.area.data());
    }
    ASSERT_NE(used, 0) << "no window of the first 199 ends its block on a byte boundary";
    for (bool last : {false, true}) {
        for (int32_t availIn : {0, 5}) {
            SCOPED_TRACE(std::to_string(last) + " " + std::to_string(availIn));
            const Bytes input(size_t(availIn), 0xAB);
            Block block(data, last, used);
            block.stream.nextIn = input.data();
            block.stream.availIn = availIn;
            ASSERT_EQ(encodeBlock(&block.stream), DS_OUTPUT_FULL);
            // The case this test is for: the area ended with the code's last bit.
            ASSERT_EQ(block.stream.availOut, 0);
            ASSERT_EQ(block.stream.bitCount, 0);
            EXPECT_EQ(block.stream.blockState, BLOCK_SETUP);
            EXPECT_EQ(block.stream.state, last ? STREAM_FLUSH : STREAM_FILL);
            EXPECT_EQ(block.stream.needInputPending, !last && availIn == 0 ? 1 : 0);
            // With a fresh area the stream goes on as if the area had been large.
            Bytes next(64, 0);
            block.stream.nextOut = next.data();
            block.stream.availOut = int32_t(next.size());
            EXPECT_EQ(runStream(&block.stream), last ? DS_STREAM_END : DS_NEED_INPUT);
            EXPECT_EQ(block.stream.lastBlock, last ? 1 : 0);
            EXPECT_EQ(block.stream.needInputPending, 0);
            if (!last) {
                EXPECT_EQ(block.stream.state, STREAM_FILL);
                EXPECT_EQ(block.stream.windowBytes, 1 + availIn);
                EXPECT_EQ(block.stream.nextOut, next.data());  // nothing written: no block began
            }
        }
    }
}

// An impossible state or symbol buffer entry: a debug build stops at its
// IMGDEFL_ASSERT, a release build answers ERR_INVALID_OBJECT.
#ifdef NDEBUG
#define EXPECT_IMPOSSIBLE(call) EXPECT_EQ((call), ERR_INVALID_OBJECT)
#else
#define EXPECT_IMPOSSIBLE(call) EXPECT_DEATH((void)(call), "")
#endif

TEST(BlockEncoder, ImpossibleStatesAndEntriesFail) {
    {
        Block block({1, 2, 3});
        block.stream.state = 99;
        EXPECT_IMPOSSIBLE(runStream(&block.stream));
    }
    {
        Block block({1, 2, 3});
        block.stream.blockState = 99;
        EXPECT_IMPOSSIBLE(encodeBlock(&block.stream));
    }
    // A call without room in its area, at each entry of the engine: nothing
    // is written.
    for (int32_t room : {0, -1}) {
        SCOPED_TRACE(room);
        DeflateStream fresh{};
        uint8_t area[4] = {};
        fresh.nextOut = area;
        fresh.availOut = room;
        EXPECT_IMPOSSIBLE(runStream(&fresh));
        DeflateStream *coder = createBlockCoder();
        ASSERT_NE(coder, nullptr);
        const uint8_t bytes[3] = {1, 2, 3};
        ASSERT_EQ(startBlock(coder, bytes, 3, 1), 0);
        setOutputArea(coder, area, room);
        EXPECT_IMPOSSIBLE(runBlock(coder));
        EXPECT_EQ(area[0], 0);
        releaseStream(coder);
        releaseStreamStorage(&fresh);
    }
    // Entries the parse never stores, met by the fast loop (a large area) and
    // by the entry-by-entry tail (an area below the fast loop's room).
    const uint16_t bad[] = {uint16_t(SYM_LITERAL | 300), uint16_t(SYM_DISTANCE | 40)};
    for (uint16_t entry : bad) {
        for (int32_t room : {1 << 16, 8}) {
            SCOPED_TRACE(std::to_string(entry) + " " + std::to_string(room));
            Block block(rasterBytes(4000, 1), true, 1);
            ASSERT_EQ(encodeBlock(&block.stream), DS_OUTPUT_FULL);  // set up, header begun
            block.stream.symbols[block.stream.symbolCount / 2] = entry;
            block.area.assign(size_t(room), 0);
            block.stream.nextOut = block.area.data();
            block.stream.availOut = room;
            // The tail walks through output areas until the entry is reached.
            EXPECT_IMPOSSIBLE(([&] {
                int32_t result;
                do {
                    block.stream.nextOut = block.area.data();
                    block.stream.availOut = room;
                    result = encodeBlock(&block.stream);
                } while (result == DS_OUTPUT_FULL);
                return result;
            }()));
        }
    }
}

TEST(BlockEncoder, SetUpFailuresAreRetriedToTheSameBytes) {
    const Bytes data = rasterBytes(WINDOW_SIZE, 3);
    Bytes reference;
    uint64_t allocations;
    {
        runtimeReset();
        Block block(data, false);
        block.stream.availIn = 1;
        ASSERT_EQ(encodeBlock(&block.stream), DS_BLOCK_DONE);
        reference.assign(block.area.data(), block.stream.nextOut);
        allocations = runtimeStats().allocCalls[0] + runtimeStats().allocCalls[1];
    }
    for (uint64_t k = 1; k <= allocations; k++) {
        SCOPED_TRACE(k);
        runtimeReset();
        {
            Block block(data, false);
            block.stream.availIn = 1;
            runtimeFailAllocation(k, 0);
            const int32_t first = encodeBlock(&block.stream);
            runtimeFailAllocation(0, 0);
            if (first != DS_BLOCK_DONE) {
                ASSERT_EQ(first, ERR_OUT_OF_MEMORY);
                EXPECT_EQ(block.stream.state, STREAM_BLOCK);
                EXPECT_EQ(block.stream.blockState, BLOCK_SETUP);
                EXPECT_EQ(block.stream.nextOut, block.area.data());  // nothing written
                EXPECT_EQ(block.stream.matchIndex, nullptr);
                EXPECT_EQ(block.stream.literalTree, nullptr);
                ASSERT_EQ(encodeBlock(&block.stream), DS_BLOCK_DONE);
            }
            EXPECT_EQ(Bytes(block.area.data(), block.stream.nextOut), reference);
        }
        EXPECT_TRUE(runtimeClean());
    }
}

TEST(LengthCodes, RunLengthsOfCodeLengths) {
    struct Row {
        const char *name;
        std::vector<uint8_t> lengths;
        std::vector<std::pair<int, int>> codes;  // (code, repeat)
    };
    const Row rows[] = {
        {"140 zeros", std::vector<uint8_t>(140, 0), {{18, 127}, {0, 0}, {0, 0}}},
        {"two zeros are two codes", {0, 0, 5}, {{0, 0}, {0, 0}, {5, 0}}},
        {"three to ten zeros", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {{17, 7}}},
        {"seven equal", {4, 4, 4, 4, 4, 4, 4}, {{4, 0}, {16, 3}}},
        {"nine equal", {4, 4, 4, 4, 4, 4, 4, 4, 4}, {{4, 0}, {16, 3}, {4, 0}, {4, 0}}},
        {"zeros never repeat the previous", {3, 0, 0, 0}, {{3, 0}, {17, 0}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        HuffmanTree *tree = createHuffmanTree(LITERAL_ALPHABET_SIZE);
        for (size_t i = 0; i < r.lengths.size(); i++) tree->entries[i].length = r.lengths[i];
        std::vector<std::pair<int, int>> codes;
        int32_t cursor = 0;
        CodeLengthSymbol next;
        while (nextLengthCode(tree, &cursor, int32_t(r.lengths.size()), &next)) codes.push_back({next.symbol, next.repeat});
        EXPECT_EQ(codes, r.codes);
        EXPECT_EQ(cursor, int32_t(r.lengths.size()));
        releaseHuffmanTree(&tree);
    }
}

}  // namespace
