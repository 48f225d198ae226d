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

// A match as the buffer holds it: its head (length and distance code), then
// the distance's extra value.
std::vector<uint16_t> match(int32_t length, uint32_t distanceCode, uint16_t extra = 0) {
    return {matchHead(length, distanceCode), extra};
}

std::vector<uint16_t> join(std::initializer_list<std::vector<uint16_t>> parts) {
    std::vector<uint16_t> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The index of the first entry at or after from that begins a symbol.
int32_t symbolStartFrom(const DeflateStream &stream, int32_t from) {
    int32_t at = 0;
    while (at < from) at += isMatchHead(stream.symbols[at]) ? 2 : 1;
    return at;
}

TEST(BlockEncoder, ParseOfWorkedExamples) {
    struct Row {
        const char *name;
        Bytes data;
        std::vector<uint16_t> symbols;
    };
    std::vector<uint16_t> equal = {7, 7, 7};
    for (int i = 0; i < 126; i++) equal = join({equal, match(258, 2)});
    equal = join({equal, match(257, 2)});
    const Row rows[] = {
        {"one byte", {0x42}, {0x42}},
        {"three bytes", {1, 2, 3}, {1, 2, 3}},
        {"five equal bytes are literals", Bytes(5, 9), {9, 9, 9, 9, 9}},
        {"abcabc", {'a', 'b', 'c', 'a', 'b', 'c'}, join({{'a', 'b', 'c'}, match(3, 2)})},
        {"32768 equal bytes", Bytes(32768, 7), equal},
        {"1, 2 repeated", periodicBytes(200, {1, 2}), join({{1, 2, 1, 2}, match(196, 3)})},
        // The match at 8 has candidates at 0 and 4 of equal length: the nearer one.
        {"nearer of equal candidates", {'x', 'y', 'z', 'w', 'x', 'y', 'z', 'v', 'x', 'y', 'z', 'q', 'r', 's'},
         join({{'x', 'y', 'z', 'w'}, match(3, 3), {'v'}, match(3, 3), {'q', 'r', 's'}})},
        // Distances 7 and 8: code 5, which covers them with one extra bit.
        {"distance with extra bits", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'a', 'b', 'c', '.', '.'},
         join({{'a', 'b', 'c', 'd', 'e', 'f', 'g'}, match(3, 5, 0), {'.', '.'}})},
        {"distance with extra bits set", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'a', 'b', 'c', '.', '.'},
         join({{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, match(3, 5, 1), {'.', '.'}})},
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
        // Random data: nearly one entry per byte, which fits; the entries
        // cover the block exactly.
        EXPECT_LE(block.stream.symbolCount, SYMBOL_CAPACITY);
        EXPECT_GT(block.stream.symbolCount, MAX_BLOCK_SIZE * 99 / 100);
        int32_t covered = 0;
        for (int32_t at = 0; at < block.stream.symbolCount; at++) {
            const uint32_t entry = block.stream.symbols[at];
            if (isMatchHead(entry)) {
                covered += headLength(entry);
                at++;
            } else {
                covered++;
            }
        }
        EXPECT_EQ(covered, MAX_BLOCK_SIZE);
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
    // by the item-by-item tail (an area below the fast loop's room): neither a
    // literal nor a match head, a head with a distance code beyond the
    // alphabet, and a head as the last entry, without its extra value.
    struct Bad {
        const char *name;
        uint16_t entry;  // written over the first symbol from the middle on; 0: the buffer cut after a head
    };
    const Bad bad[] = {
        {"neither literal nor head", 300},
        {"distance code 30", uint16_t(MATCH_FLAG | (30u << MATCH_DISTANCE_SHIFT))},
        {"all bits set", 0xFFFF},
        {"head without its extra value", 0},
    };
    for (const Bad &b : bad) {
        for (int32_t room : {1 << 16, 8}) {
            SCOPED_TRACE(std::string(b.name) + " " + std::to_string(room));
            Block block(rasterBytes(4000, 1), true, 1);
            ASSERT_EQ(encodeBlock(&block.stream), DS_OUTPUT_FULL);  // set up, header begun
            int32_t at = symbolStartFrom(block.stream, block.stream.symbolCount / 2);
            if (b.entry != 0) {
                block.stream.symbols[at] = b.entry;
            } else {
                while (!isMatchHead(block.stream.symbols[at])) at++;
                block.stream.symbolCount = at + 1;
            }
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
