// block_encoder_test.cpp: the greedy parse into the symbol buffer, the header
// counts and the block completion, from worked examples of the format; and
// block set-up failures, which must leave a block that a retry codes alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "deflate/block_encoder.h"
#include "deflate/block_writer.h"
#include "deflate/deflate_codes.h"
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
    // The block's symbols in parse order as the writer sends them: each
    // literal as its byte, read from the window between the match records,
    // each match as MATCH_VIEW | its head and then its distance's extra value.
    // Fails the test for records out of order or past the block. The block's
    // bytes are the window's, which a final block leaves in place; after a
    // block that shifted the window, the bytes it coded.
    std::vector<uint32_t> symbols(const Bytes *coded = nullptr) const {
        std::vector<uint32_t> all;
        const uint8_t *window = coded ? coded->data() : stream.window;
        const int32_t blockSize = coded                                ? int32_t(coded->size())
                                  : stream.windowBytes < MAX_BLOCK_SIZE ? stream.windowBytes
                                                                        : MAX_BLOCK_SIZE;
        EXPECT_EQ(stream.symbolCount % MATCH_RECORD_ENTRIES, 0);
        int32_t position = 0;
        for (int32_t at = 0; at + MATCH_RECORD_ENTRIES <= stream.symbolCount; at += MATCH_RECORD_ENTRIES) {
            const uint16_t *record = stream.symbols + at;
            EXPECT_GE(record[MATCH_POSITION], position) << "record " << at / MATCH_RECORD_ENTRIES;
            for (; position < record[MATCH_POSITION]; position++) all.push_back(window[position]);
            EXPECT_TRUE(isMatchHead(record[MATCH_HEAD]));
            all.push_back(MATCH_VIEW | record[MATCH_HEAD]);
            all.push_back(record[MATCH_EXTRA]);
            position += headLength(record[MATCH_HEAD]);
        }
        EXPECT_LE(position, blockSize);
        for (; position < blockSize; position++) all.push_back(window[position]);
        return all;
    }
    static constexpr uint32_t MATCH_VIEW = 0x10000;
};

// A match as Block::symbols shows it: its head (length and distance code),
// then the distance's extra value.
std::vector<uint32_t> match(int32_t length, uint32_t distanceCode, uint16_t extra = 0) {
    return {Block::MATCH_VIEW | matchHead(length, distanceCode), extra};
}

// The bytes that the symbols of Block::symbols stand for, each match copied
// from its distance back as a decoder does.
Bytes expand(const std::vector<uint32_t> &symbols) {
    Bytes bytes;
    for (size_t at = 0; at < symbols.size(); at++) {
        if (symbols[at] < 256) {
            bytes.push_back(uint8_t(symbols[at]));
            continue;
        }
        const uint32_t head = symbols[at] & 0xFFFF;
        const size_t distance = DISTANCE_BASE[headDistanceCode(head)] + symbols[++at];
        if (distance > bytes.size()) return {};
        for (int32_t i = 0; i < headLength(head); i++) bytes.push_back(bytes[bytes.size() - distance]);
    }
    return bytes;
}

std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(BlockEncoder, ParseOfWorkedExamples) {
    struct Row {
        const char *name;
        Bytes data;
        std::vector<uint32_t> symbols;
    };
    std::vector<uint32_t> equal = {7, 7, 7};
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

// The greedy parse of a whole block the slow way, from its rules alone: at
// each position the chain is every earlier position up to three back whose
// three bytes hash alike, newest first; the first 128 of them are examined,
// and no more once a match of 256 is found; a candidate needs the same three
// bytes, and replaces the best only when strictly longer. Its symbols as
// Block::symbols shows them.
std::vector<uint32_t> referenceParse(const Bytes &block) {
    const int32_t size = int32_t(block.size());
    std::vector<std::vector<int32_t>> chains(HASH_SIZE);
    auto hashAt = [&](int32_t p) { return prefixHash(block[size_t(p)], block[size_t(p) + 1], block[size_t(p) + 2]); };
    std::vector<uint32_t> symbols;
    int32_t pos = 0;
    for (; pos < std::min(size, 3); pos++) symbols.push_back(block[size_t(pos)]);
    if (pos == 3) chains[hashAt(0)].push_back(0);
    while (pos < size - 2) {
        const std::vector<int32_t> &chain = chains[hashAt(pos)];
        const int32_t limit = std::min(MAX_MATCH, size - pos);
        int32_t best = 0;
        int32_t bestDistance = 0;
        int32_t probes = 0;
        for (auto q = chain.rbegin(); q != chain.rend() && probes < 128 && best < 256; ++q, ++probes) {
            if (memcmp(&block[size_t(*q)], &block[size_t(pos)], 3) != 0) continue;
            int32_t length = 3;
            while (length < limit && block[size_t(*q + length)] == block[size_t(pos + length)]) length++;
            if (length > best) {
                best = length;
                bestDistance = pos - *q;
            }
        }
        const int32_t step = best >= MIN_MATCH ? best : 1;
        if (best >= MIN_MATCH) {
            uint16_t extra;
            uint8_t hasExtra;
            const uint32_t code = distanceCode(uint16_t(bestDistance), &extra, &hasExtra);
            const auto entries = match(best, code, extra);
            symbols.insert(symbols.end(), entries.begin(), entries.end());
        } else {
            symbols.push_back(block[size_t(pos)]);
        }
        for (int32_t k = 0; k < step; k++) {
            pos++;
            if (pos >= 3 && pos - 3 < size - 2) chains[hashAt(pos - 3)].push_back(pos - 3);
        }
    }
    for (; pos < size; pos++) symbols.push_back(block[size_t(pos)]);
    return symbols;
}

// Flat colour of one pixel of period bytes (1 to 8, all different, so that no
// shorter period repeats them), as long as a block.
// stretched: stretches of 112 to 144 pixels, one longer each time, each ended
// by the same five bytes: at a stretch's end its own nodes of the pixel's
// phase come first in the chain and give a match up to the five bytes; the
// older stretches' nodes then include the one whose match runs on through the
// five bytes, found or not as it lies on one side or the other of the 128th
// probe.
// Otherwise: stretches of 300 to 1300 bytes, longer than a match, each broken by
// one byte changed somewhere inside it, then the five bytes.
Bytes flatColour(uint32_t period, bool stretched) {
    // All eight bytes are set, whatever the period: GCC, which cannot see that
    // period is at most 8, warns of a write past the array otherwise.
    uint8_t pixel[8];
    for (uint32_t k = 0; k < 8; k++) pixel[k] = uint8_t(0x40 + 17 * k);
    const uint8_t end[5] = {1, 2, 3, 4, 5};
    Bytes data;
    for (uint32_t n = 0; data.size() < MAX_BLOCK_SIZE; n++) {
        const size_t start = data.size();
        const size_t bytes = stretched ? (112 + n % 33) * period : 300 + (n * 331) % 1000;
        for (size_t i = 0; i < bytes; i++) data.push_back(pixel[i % period]);
        if (!stretched) data[start + (n * 97) % bytes] ^= 0x20;
        data.insert(data.end(), end, end + 5);
    }
    data.resize(MAX_BLOCK_SIZE);
    return data;
}

TEST(BlockEncoder, ParseAgreesWithTheRulesTakenSlowly) {
    // Blocks whose chains run long and hold candidates of every length:
    // bytes of a small alphabet (the 128 probes, hash collisions), text,
    // a smooth raster, flat pixels broken by noise (periodic stretches, long
    // matches beside short ones), a sparse dither, and a walk that a match of
    // 256 ends.
    Bytes small = randomBytes(32768, 11);
    for (uint8_t &b : small) b &= 0x07;
    Bytes pixels(32768);
    const Bytes noise = randomBytes(32768, 12);
    const uint8_t colours[3][4] = {{200, 10, 10, 255}, {10, 200, 10, 255}, {0, 0, 0, 0}};
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = noise[i] < 8 ? noise[i] : colours[i / 700 % 3][i % (i / 2100 % 2 ? 4 : 3)];
    Bytes dither = randomBytes(32768, 13);
    for (uint8_t &b : dither) b = uint8_t((b & 0x11) | ((b >> 5) & 0x40));
    // A run of 300 bytes, a copy differing at its byte 256, the run again,
    // apart by two different bytes: the copy gives the third part a match of
    // 256, which ends the walk before the run itself, 258 long, is reached.
    const Bytes run = randomBytes(300, 14);
    Bytes copy = run;
    copy[256] ^= 1;
    Bytes enough = run;
    enough.push_back(0xAA);
    enough.insert(enough.end(), copy.begin(), copy.end());
    enough.push_back(0x55);
    enough.insert(enough.end(), run.begin(), run.end());
    // An image enlarged twice by pixel replication: 4-byte pixels of a few
    // colours, now and then off by one, each doubled along its row and each
    // row of 256 bytes doubled: matches at distances of 4 and 8 (a pixel, a
    // doubled one, where a stretch's period is 4) and of a row.
    Bytes doubled(32768);
    const Bytes shade = randomBytes(32768, 15);
    for (size_t i = 0; i < doubled.size(); i++) {
        const size_t row = i / 512, column = i % 256 / 8;
        const size_t source = row * 32 + column;
        doubled[i] = uint8_t(colours[source / 40 % 3][i % 4] + (shade[source] < 64 ? 1 : 0));
    }
    // Copies of one record of 24 bytes, each with one byte changed at a
    // place from 4 to 19: candidates that agree in their first bytes and in
    // the bytes that end at the best length but differ between them.
    Bytes records(32768);
    const Bytes record = randomBytes(24, 16);
    const Bytes changes = randomBytes(32768 / 24 + 1, 17);
    for (size_t i = 0; i < records.size(); i++) {
        const size_t which = i / 24, place = i % 24;
        const size_t changed = 4 + size_t(changes[which] % 16);
        records[i] = uint8_t(record[place] ^ (place == changed ? 1 + changes[which] / 16 : 0));
    }
    struct Row {
        std::string name;
        Bytes data;
    };
    std::vector<Row> rows = {
        {"small alphabet", small},
        {"text", textBytes(32768)},
        {"raster", rasterBytes(32768, 4)},
        {"flat pixels and noise", pixels},
        {"dither", dither},
        {"a match of 256 is enough", enough},
        {"an image enlarged twice", doubled},
        {"records that differ inside a match", records},
    };
    // Short blocks of two letters: matches of a few bytes, and parses that
    // leave a match at each of the block's last positions, where the hashes
    // the parse goes on with come from the block's last bytes and the last
    // lookup can still find a match.
    for (size_t size = 9; size <= 40; size++) {
        Bytes shortBlock = randomBytes(size, uint32_t(100 + size));
        for (uint8_t &b : shortBlock) b = uint8_t('a' + (b & 1));
        rows.push_back({"short block of " + std::to_string(size) + " bytes of two letters", shortBlock});
    }
    for (uint32_t period = 1; period <= 8; period++) {
        rows.push_back({"stretches of period " + std::to_string(period) + " about the probe limit",
                        flatColour(period, true)});
        rows.push_back({"long stretches of period " + std::to_string(period) + ", broken by a byte",
                        flatColour(period, false)});
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        runtimeReset();
        {
            Block block(row.data);
            ASSERT_EQ(encodeBlock(&block.stream), DS_BLOCK_DONE);
            EXPECT_EQ(block.symbols(), referenceParse(row.data));
        }
        EXPECT_TRUE(runtimeClean());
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

TEST(BlockEncoder, TreeTotalsAreTheSumsOfTheirCounts) {
    // After the parse, each tree's total is the sum of its frequencies, and
    // the literal/length tree counts one symbol per literal and per match
    // besides the end-of-block symbol.
    const Bytes rows[] = {{0x42}, {'a', 'b', 'c', 'a', 'b', 'c'}, Bytes(MAX_BLOCK_SIZE, 7), rasterBytes(4000, 1)};
    for (const Bytes &data : rows) {
        SCOPED_TRACE(data.size());
        Block block(data, true, 1);  // an area of one byte: the trees are still there after the call
        ASSERT_EQ(encodeBlock(&block.stream), DS_OUTPUT_FULL);
        const std::vector<uint32_t> symbols = block.symbols();
        const uint32_t matches = uint32_t(block.stream.symbolCount / MATCH_RECORD_ENTRIES);
        for (const HuffmanTree *tree : {block.stream.literalTree, block.stream.distanceTree}) {
            uint32_t sum = 0;
            for (int32_t s = 0; s < tree->alphabetSize; s++) sum += tree->entries[s].frequency;
            EXPECT_EQ(tree->totalCount, sum);
        }
        EXPECT_EQ(block.stream.literalTree->totalCount, uint32_t(symbols.size()) - matches + 1);
        EXPECT_EQ(block.stream.distanceTree->totalCount, matches);
    }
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
        // The literals and matches stand for the block's bytes exactly.
        const Bytes coded(data.begin(), data.begin() + MAX_BLOCK_SIZE);
        EXPECT_EQ(expand(block.symbols(&coded)), coded);
    }
}

// A block of matches of three bytes one after the other, the most a block
// can hold: tokens of three bytes with distinct first bytes, in an order in
// which no two tokens follow each other twice (a de Bruijn sequence of order
// 2 over 105 tokens), so that every token after its first occurrence is a
// match that ends with it. The buffer holds them all, and the stream inflates
// to the block.
TEST(BlockEncoder, TheMostMatchesABlockHolds) {
    constexpr uint8_t TOKENS = 105;
    // Order-2 de Bruijn sequence over TOKENS symbols (the concatenation of
    // the Lyndon words of length 1 and 2 in lexicographic order).
    std::vector<uint8_t> order;
    for (uint8_t a = 0; a < TOKENS; a++) {
        order.push_back(a);
        for (uint8_t b = uint8_t(a + 1); b < TOKENS; b++) {
            order.push_back(a);
            order.push_back(b);
        }
    }
    Bytes data;
    for (size_t i = 0; data.size() < size_t(MAX_BLOCK_SIZE); i++) {
        data.push_back(order[i % order.size()]);
        data.push_back(0xF0);
        data.push_back(0xF1);
    }
    data.resize(MAX_BLOCK_SIZE);
    runtimeReset();
    {
        Block block(data);
        ASSERT_EQ(encodeBlock(&block.stream), DS_BLOCK_DONE);
        EXPECT_LE(block.stream.symbolCount, SYMBOL_CAPACITY);
        EXPECT_GE(block.stream.symbolCount, SYMBOL_CAPACITY * 98 / 100);
        EXPECT_EQ(expand(block.symbols()), data);
    }
    EXPECT_TRUE(runtimeClean());
    // Written through the fast loop and item by item, the stream inflates.
    for (uint32_t area : {1u, 7u, 1u << 20}) {
        SCOPED_TRACE(area);
        const EngineRun run = compressWithEngine(data, fixedSize(65535), [area] { return int32_t(area); });
        ASSERT_EQ(run.failure, 0);
        Bytes out;
        ASSERT_TRUE(inflateWithZlib(run.stream, &out));
        EXPECT_EQ(out, data);
        ASSERT_TRUE(inflateWithLibdeflate(run.stream, data.size(), &out));
        EXPECT_EQ(out, data);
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
    // Records the parse never stores, met by the fast loop (a large area) and
    // by the item-by-item tail (an area below the fast loop's room), in the
    // middle of the buffer (the record at `at`, which has one before it) or
    // at its end.
    struct Bad {
        const char *name;
        void (*spoil)(DeflateStream &stream, int32_t at);
    };
    const Bad bad[] = {
        {"a match before the end of the one before it",
         [](DeflateStream &s, int32_t at) { s.symbols[at + MATCH_POSITION] = s.symbols[at - 3 + MATCH_POSITION]; }},
        {"a match past the block's end", [](DeflateStream &s, int32_t at) { s.symbols[at + MATCH_POSITION] = 4001; }},
        {"the last match running past the block's end",
         [](DeflateStream &s, int32_t at) {
             s.symbolCount = at + MATCH_RECORD_ENTRIES;
             s.symbols[at + MATCH_POSITION] = 4000 - 2;  // past it whatever its length
         }},
        {"distance code 30", [](DeflateStream &s, int32_t at) { s.symbols[at + MATCH_HEAD] = 30u << MATCH_DISTANCE_SHIFT; }},
        {"a head with all bits set", [](DeflateStream &s, int32_t at) { s.symbols[at + MATCH_HEAD] = 0xFFFF; }},
        {"a record cut after its head", [](DeflateStream &s, int32_t at) { s.symbolCount = at + 2; }},
    };
    for (const Bad &b : bad) {
        for (int32_t room : {1 << 16, 8}) {
            SCOPED_TRACE(std::string(b.name) + " " + std::to_string(room));
            Block block(rasterBytes(4000, 1), true, 1);
            ASSERT_EQ(encodeBlock(&block.stream), DS_OUTPUT_FULL);  // set up, header begun
            ASSERT_GE(block.stream.symbolCount, 4 * MATCH_RECORD_ENTRIES);
            const int32_t at = block.stream.symbolCount / MATCH_RECORD_ENTRIES / 2 * MATCH_RECORD_ENTRIES;
            b.spoil(block.stream, at);
            block.area.assign(size_t(room), 0);
            // The tail walks through output areas until the record is reached.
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
    auto zeros = [](size_t n, std::vector<uint8_t> after = {}) {
        std::vector<uint8_t> v(n, 0);
        v.insert(v.end(), after.begin(), after.end());
        return v;
    };
    const Row rows[] = {
        {"140 zeros", zeros(140), {{18, 127}, {0, 0}, {0, 0}}},
        {"two zeros are two codes", {0, 0, 5}, {{0, 0}, {0, 0}, {5, 0}}},
        {"three to ten zeros", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {{17, 7}}},
        {"eleven zeros", zeros(11, {2}), {{18, 0}, {2, 0}}},
        {"zeros across words", zeros(23, {7}), {{18, 12}, {7, 0}}},
        {"137 zeros", zeros(137, {1}), {{18, 126}, {1, 0}}},
        {"138 zeros", zeros(138, {1}), {{18, 127}, {1, 0}}},
        {"139 zeros", zeros(139, {1}), {{18, 127}, {0, 0}, {1, 0}}},
        {"seven equal", {4, 4, 4, 4, 4, 4, 4}, {{4, 0}, {16, 3}}},
        {"nine equal", {4, 4, 4, 4, 4, 4, 4, 4, 4}, {{4, 0}, {16, 3}, {4, 0}, {4, 0}}},
        {"three equal after another", {2, 3, 3, 3, 3}, {{2, 0}, {3, 0}, {16, 0}}},
        {"two equal do not repeat", {5, 5, 5, 6}, {{5, 0}, {5, 0}, {5, 0}, {6, 0}}},
        {"zeros never repeat the previous", {3, 0, 0, 0}, {{3, 0}, {17, 0}}},
        {"the longest lengths", {15, 15, 15, 15, 1}, {{15, 0}, {16, 0}, {1, 0}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The tree goes on past the lengths sent with the last one's value
        // (and then 0), which no run may take in.
        HuffmanTree *tree = createHuffmanTree(LITERAL_ALPHABET_SIZE);
        for (size_t i = 0; i < LITERAL_ALPHABET_SIZE; i++)
            tree->entries[i].length = i < r.lengths.size() ? r.lengths[i] : i < r.lengths.size() + 8 ? r.lengths.back() : 0;
        const int32_t count = int32_t(r.lengths.size());
        uint8_t lengths[GATHERED_LENGTHS_SIZE];
        gatherCodeLengths(tree, count, lengths);
        std::vector<std::pair<int, int>> codes;
        int32_t cursor = 0;
        CodeLengthSymbol next;
        while (nextLengthCode(lengths, &cursor, count, &next)) codes.push_back({next.symbol, next.repeat});
        EXPECT_EQ(codes, r.codes);
        EXPECT_EQ(cursor, count);
        releaseHuffmanTree(&tree);
    }
}

// Every distance 1..32768 and every length 3..258 against the bases of RFC
// 1951 section 3.2.5 taken one by one: its code is the last whose base is not
// above it, its extra value what it has beyond that base, and the flag (or
// width) of its extra bits that code's.
TEST(DeflateCodes, EveryDistanceAndLengthFromTheBases) {
    for (int32_t distance = 1; distance <= MAX_DISTANCE; distance++) {
        int32_t code = DISTANCE_SYMBOLS - 1;
        while (DISTANCE_BASE[code] > distance) code--;
        uint16_t extra = 0xFFFF;
        uint8_t hasExtra = 0xFF;
        ASSERT_EQ(distanceCode(uint16_t(distance), &extra, &hasExtra), code) << "distance " << distance;
        ASSERT_EQ(extra, distance - DISTANCE_BASE[code]) << "distance " << distance;
        ASSERT_EQ(hasExtra, DISTANCE_EXTRA_BITS[code] != 0 ? 1 : 0) << "distance " << distance;
    }
    for (int32_t length = MIN_MATCH; length <= MAX_MATCH; length++) {
        // 258 has code 285 of its own, though 284's extra bits reach it.
        int32_t index = length == MAX_MATCH ? LENGTH_CODE_COUNT - 1 : LENGTH_CODE_COUNT - 2;
        while (LENGTH_BASE[index] > length) index--;
        const MatchCode code = lengthCode(length);
        ASSERT_EQ(code.code, FIRST_LENGTH_CODE + uint32_t(index)) << "length " << length;
        ASSERT_EQ(code.extra, length - LENGTH_BASE[index]) << "length " << length;
        ASSERT_EQ(code.extraBits, LENGTH_EXTRA_BITS[index]) << "length " << length;
    }
}

}  // namespace
