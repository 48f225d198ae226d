// huffman_test.cpp: code lengths with their tie rules and limits, canonical
// codes, code lists, and allocation failures in every operation of the Huffman
// layer, from the worked examples of the format and of our design.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "huffman/canonical_codes.h"
#include "huffman/code_lengths.h"
#include "huffman/huffman_tree.h"
#include "zstream/deflate_stream.h"
#include "tests/support/test_support.h"

namespace {

using Lengths = std::vector<int>;

HuffmanTree *treeWith(uint16_t alphabetSize, const std::vector<std::pair<int, int>> &frequencies) {
    HuffmanTree *tree = createHuffmanTree(alphabetSize);
    for (auto [symbol, count] : frequencies)
        for (int i = 0; i < count; i++) countSymbol(tree, uint32_t(symbol));
    return tree;
}

HuffmanTree *treeWith(uint16_t alphabetSize, const std::vector<int> &frequencies) {
    std::vector<std::pair<int, int>> pairs;
    for (size_t s = 0; s < frequencies.size(); s++) pairs.push_back({int(s), frequencies[s]});
    return treeWith(alphabetSize, pairs);
}

// The code table by symbol that the block set-up makes from a list and the
// writer reads: code | length << 16, 0 for a symbol without a code.
std::vector<uint32_t> tableOf(const CodeList *list, uint32_t size = LITERAL_LENGTH_VALUES) {
    std::vector<uint32_t> table(size, 0xDEADBEEFu);
    tabulateCodes(list, table.data(), size);
    return table;
}

Lengths lengthsOf(const HuffmanTree *tree, size_t count) {
    Lengths out;
    for (size_t s = 0; s < count; s++) out.push_back(tree->entries[s].length);
    return out;
}

// Kraft sum of the lengths, in units of 2^-15: 32768 for a complete code.
uint32_t kraft(const HuffmanTree *tree) {
    uint32_t sum = 0;
    for (int s = 0; s < tree->alphabetSize; s++)
        if (tree->entries[s].length) sum += 32768u >> tree->entries[s].length;
    return sum;
}

TEST(CodeLengths, WorkedExamplesAndTieRules) {
    struct Row {
        const char *name;
        std::vector<int> frequencies;
        int limit;
        Lengths lengths;
    };
    const Row rows[] = {
        {"merges in order", {5, 0, 3, 3, 1, 0, 8}, 0, {2, 0, 3, 4, 4, 0, 1}},
        {"equal leaves, highest symbol first", {3, 3, 3}, 0, {1, 2, 2}},
        {"leaves before a merged node of equal weight", {1, 1, 2, 2}, 0, {2, 2, 2, 2}},
        {"lightest leaves around a heavier one", {1, 2, 1}, 0, {2, 1, 2}},
        {"one symbol", {0, 0, 9}, 0, {0, 0, 1}},
        {"two symbols", {4, 0, 1}, 0, {1, 0, 1}},
        {"bounded code-length code", {1, 1, 2, 3, 5, 8, 13, 21, 34, 55}, 1, {7, 7, 6, 5, 4, 3, 3, 3, 2, 2}},
        {"the same unbounded", {1, 1, 2, 3, 5, 8, 13, 21, 34, 55}, 0, {9, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"bounded, 7 bits within the bound", {1, 1, 2, 3, 5, 8, 13, 21}, 1, {7, 7, 6, 5, 4, 3, 2, 1}},
        {"bounded, one symbol", {0, 0, 9}, 1, {0, 0, 1}},
        {"bounded, two symbols", {4, 0, 1}, 1, {1, 0, 1}},
        {"bounded, merged nodes of equal weight by lowest entry", {2, 2, 2, 2, 2}, 1, {2, 3, 3, 2, 2}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        runtimeReset();
        HuffmanTree *tree = treeWith(r.limit ? CODE_LENGTH_ALPHABET_SIZE : LITERAL_ALPHABET_SIZE, r.frequencies);
        ASSERT_EQ(buildHuffmanCode(tree, r.limit), 0);
        EXPECT_EQ(lengthsOf(tree, r.lengths.size()), r.lengths);
        int used = 0;
        for (int f : r.frequencies) used += f != 0;
        ASSERT_NE(tree->codeList, nullptr);
        EXPECT_EQ(tree->codeList->count, used);
        if (used >= 2) {
            EXPECT_EQ(kraft(tree), 32768u);
        }
        releaseHuffmanTree(&tree);
        EXPECT_EQ(tree, nullptr);
        EXPECT_TRUE(runtimeClean());
    }
}

// The tie rules stated the plainest way: every merge scans all live nodes for
// the lightest, a leaf before a merged node of equal weight, the highest leaf
// symbol, the lowest representing entry among merged nodes. The builder must
// give exactly these lengths, which decide every byte of a stream. Bounded (the
// code-length alphabet), a merge with n + 1 nodes live takes only nodes of
// height 7 - (bits of n) or less, and never less than 4.
Lengths referenceLengths(const std::vector<uint32_t> &frequencies, bool bounded = false) {
    struct Node {
        uint32_t weight;
        bool leaf;
        std::vector<size_t> symbols;
        int height = 0;
    };
    std::vector<Node> live(frequencies.size());
    Lengths lengths(frequencies.size(), 0);
    size_t count = 0;
    for (size_t s = 0; s < frequencies.size(); s++) {
        if (frequencies[s] == 0) continue;
        live[s] = Node{frequencies[s], true, {s}};
        count++;
    }
    if (count == 1) {
        for (size_t s = 0; s < frequencies.size(); s++) lengths[s] = frequencies[s] ? 1 : 0;
    }
    int bound = 0;
    auto pick = [&](long exclude) {
        long best = -1;
        for (size_t s = 0; s < live.size(); s++) {
            const Node &n = live[s];
            if (long(s) == exclude || n.weight == 0 || (bounded && n.height > bound)) continue;
            if (best >= 0 && (n.weight > live[best].weight || (n.weight == live[best].weight && !n.leaf))) continue;
            best = long(s);
        }
        return best;
    };
    for (; count > 1; count--) {
        int bits = 0;
        for (size_t n = count - 1; n != 0; n >>= 1) bits++;
        bound = std::max(4, MAX_CODE_LENGTH_CODE_LENGTH - bits);
        const long a = pick(-1);
        const long b = pick(a);
        for (size_t s : live[a].symbols) lengths[s]++;
        for (size_t s : live[b].symbols) lengths[s]++;
        live[a].weight += live[b].weight;
        live[a].height = std::max(live[a].height, live[b].height) + 1;
        live[a].leaf = false;
        live[a].symbols.insert(live[a].symbols.end(), live[b].symbols.begin(), live[b].symbols.end());
        live[b] = Node{0, false, {}};
    }
    return lengths;
}

TEST(CodeLengths, SamePicksAsAFullScanOverManyTies) {
    // Frequencies drawn from few values give many equal weights, among leaves
    // and merged nodes alike; small alphabets of the literal tree's size too.
    uint32_t state = 12345;
    auto draw = [&](uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    for (int round = 0; round < 400; round++) {
        const uint16_t alphabet = round % 2 ? LITERAL_ALPHABET_SIZE : DISTANCE_ALPHABET_SIZE;
        const uint32_t spread = 1 + draw(round % 5 == 0 ? 1000 : 6);
        const uint32_t used = 2 + draw(alphabet - 1);
        std::vector<uint32_t> frequencies(alphabet, 0);
        for (uint32_t i = 0; i < used; i++) frequencies[draw(alphabet)] = 1 + draw(spread);
        std::vector<int> asInts(frequencies.begin(), frequencies.end());
        HuffmanTree *tree = treeWith(alphabet, asInts);
        ASSERT_EQ(buildHuffmanCode(tree, 0), 0);
        const Lengths expected = referenceLengths(frequencies);
        bool tooLong = false;
        for (int l : expected) tooLong |= l > MAX_CODE_LENGTH;
        if (!tooLong) {
            EXPECT_EQ(lengthsOf(tree, alphabet), expected) << "round " << round;
        }
        releaseHuffmanTree(&tree);
    }
}

TEST(CodeLengths, BoundedPicksAsAFullScanOverTiesAndSteepCounts) {
    // The code-length alphabet: counts from few values give many equal
    // weights; counts that grow steeply make trees that meet the bound on the
    // heights, where an unbounded code would exceed 7 bits.
    uint32_t state = 2024;
    auto draw = [&](uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    int boundMet = 0;
    for (int round = 0; round < 600; round++) {
        std::vector<uint32_t> frequencies(CODE_LENGTH_ALPHABET_SIZE, 0);
        const uint32_t used = 2 + draw(CODE_LENGTH_ALPHABET_SIZE - 1);
        for (uint32_t i = 0; i < used; i++) {
            const uint32_t s = draw(CODE_LENGTH_ALPHABET_SIZE);
            frequencies[s] = round % 3 == 0 ? 1 + draw(3) : round % 3 == 1 ? 1 + draw(500) : 1u << draw(14);
        }
        HuffmanTree *tree = createHuffmanTree(CODE_LENGTH_ALPHABET_SIZE);
        for (size_t s = 0; s < frequencies.size(); s++) {
            tree->entries[s].frequency = uint16_t(frequencies[s]);
            tree->totalCount += frequencies[s];
        }
        ASSERT_EQ(buildHuffmanCode(tree, 1), 0);
        EXPECT_EQ(lengthsOf(tree, CODE_LENGTH_ALPHABET_SIZE), referenceLengths(frequencies, true)) << "round " << round;
        const Lengths unbounded = referenceLengths(frequencies);
        boundMet += *std::max_element(unbounded.begin(), unbounded.end()) > MAX_CODE_LENGTH_CODE_LENGTH;
        releaseHuffmanTree(&tree);
    }
    // The rounds must reach the bound, or they test the unbounded picks alone.
    EXPECT_GT(boundMet, 40);
}

TEST(CodeLengths, NothingCountedGivesNoCode) {
    HuffmanTree *tree = createHuffmanTree(DISTANCE_ALPHABET_SIZE);
    EXPECT_EQ(buildHuffmanCode(tree, 0), 0);
    EXPECT_EQ(tree->codeList, nullptr);
    EXPECT_EQ(lengthsOf(tree, DISTANCE_ALPHABET_SIZE), Lengths(DISTANCE_ALPHABET_SIZE, 0));
    EXPECT_EQ(tableOf(tree->codeList, DISTANCE_VALUES), std::vector<uint32_t>(DISTANCE_VALUES, 0));
    releaseHuffmanTree(&tree);
    releaseHuffmanTree(&tree);  // an empty holder is left alone
    EXPECT_TRUE(runtimeClean());
    EXPECT_EQ(buildHuffmanCode(nullptr, 0), 0);
}

// Frequencies that grow like Fibonacci's numbers make a Huffman tree as deep as
// there are symbols.
const std::vector<int> DEEP = {1, 1, 3, 4, 7, 11, 18, 29, 47, 76, 123, 199, 322, 521, 843, 1364};

// Whole alphabets in shapes the random rounds rarely draw: every symbol used,
// long runs of equal weights among leaves and among merged nodes (whose order
// by representing entry spans the whole alphabet), weights on both sides of
// 256 (both sorting passes), and a code of exactly 15 bits, the longest kept.
TEST(CodeLengths, WholeAlphabetsAsAFullScan) {
    struct Row {
        const char *name;
        uint16_t alphabet;
        std::vector<uint32_t> frequencies;
    };
    auto shaped = [](size_t size, uint32_t (*weight)(size_t)) {
        std::vector<uint32_t> f(size);
        for (size_t s = 0; s < size; s++) f[s] = weight(s);
        return f;
    };
    std::vector<uint32_t> deep15(LITERAL_ALPHABET_SIZE, 0);
    for (size_t s = 0; s < DEEP.size(); s++) deep15[s] = uint32_t(DEEP[s]);
    const Row rows[] = {
        {"all 286 literal/length symbols once", LITERAL_ALPHABET_SIZE,
         shaped(LITERAL_LENGTH_SYMBOLS, [](size_t) { return 1u; })},
        {"all 286, three weights interleaved", LITERAL_ALPHABET_SIZE,
         shaped(LITERAL_LENGTH_SYMBOLS, [](size_t s) { return uint32_t(1 + s % 3); })},
        {"all 286, weights 1..286 across 256", LITERAL_ALPHABET_SIZE,
         shaped(LITERAL_LENGTH_SYMBOLS, [](size_t s) { return uint32_t(s + 1); })},
        {"all 286, ties around 255 and 256", LITERAL_ALPHABET_SIZE,
         shaped(LITERAL_LENGTH_SYMBOLS, [](size_t s) { return uint32_t(s % 2 ? 255 : 256 + s % 5 * 256); })},
        {"all 286, descending powers", LITERAL_ALPHABET_SIZE,
         shaped(LITERAL_LENGTH_SYMBOLS, [](size_t s) { return 1u << (7 - s % 8); })},
        {"all 30 distances once", DISTANCE_ALPHABET_SIZE, shaped(DISTANCE_SYMBOLS, [](size_t) { return 1u; })},
        {"16 deep symbols: a 15-bit code, kept", LITERAL_ALPHABET_SIZE, deep15},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint32_t> frequencies = r.frequencies;
        frequencies.resize(r.alphabet, 0);
        HuffmanTree *tree = createHuffmanTree(r.alphabet);
        for (size_t s = 0; s < frequencies.size(); s++) {
            tree->entries[s].frequency = uint16_t(frequencies[s]);
            tree->totalCount += frequencies[s];
        }
        ASSERT_EQ(buildHuffmanCode(tree, 0), 0);
        const Lengths expected = referenceLengths(frequencies);
        ASSERT_LE(*std::max_element(expected.begin(), expected.end()), MAX_CODE_LENGTH);
        EXPECT_EQ(lengthsOf(tree, r.alphabet), expected);
        EXPECT_EQ(kraft(tree), 32768u);
        releaseHuffmanTree(&tree);
    }
}

TEST(CodeLengths, LiteralCodeTooLongBecomesFlat) {
    std::vector<std::pair<int, int>> frequencies;
    for (size_t s = 0; s < DEEP.size(); s++) frequencies.push_back({int(s), DEEP[s]});
    frequencies.push_back({END_OF_BLOCK, 1});
    HuffmanTree *tree = treeWith(LITERAL_ALPHABET_SIZE, frequencies);
    ASSERT_EQ(buildHuffmanCode(tree, 0), 0);
    for (int s = 0; s < LITERAL_ALPHABET_SIZE; s++) ASSERT_EQ(tree->entries[s].length, s <= 225 ? 8 : 9) << s;
    ASSERT_EQ(tree->codeList->count, 287);
    // 226 codes of 8 bits, then 9-bit codes from 452: symbol 285 has 511 (all
    // ones), and 286, numbered 512, keeps only its low 9 bits: 0.
    const std::vector<uint32_t> table = tableOf(tree->codeList);
    EXPECT_EQ(table[0], 0u | 8u << 16);
    EXPECT_EQ(codeWidth(table[285]), 9);
    EXPECT_EQ(codeBits(table[285]), 511u);
    EXPECT_EQ(codeBits(table[226]), 0x47u);  // 452 = 0b111000100, reversed
    EXPECT_EQ(table[286], 0u | 9u << 16);
    EXPECT_EQ(table[287], 0u);
    releaseHuffmanTree(&tree);
}

TEST(CodeLengths, DistanceCodeTooLongGetsACompleteShortCode) {
    std::vector<int> deeper = DEEP;
    deeper.push_back(843 + 1364);  // one symbol more than the literal case: 16 bits without a limit
    HuffmanTree *tree = treeWith(DISTANCE_ALPHABET_SIZE, deeper);
    ASSERT_EQ(buildHuffmanCode(tree, 0), 0);
    Lengths expected(DISTANCE_ALPHABET_SIZE, 0);
    for (int s = 0; s < 30; s++) expected[size_t(s)] = s < 2 ? 4 : 5;
    EXPECT_EQ(lengthsOf(tree, DISTANCE_ALPHABET_SIZE), expected);
    EXPECT_EQ(kraft(tree), 32768u);
    releaseHuffmanTree(&tree);
}

TEST(CodeLengths, BoundedCodesStayWithin7Bits) {
    // Every Fibonacci-like distribution over the 19 code-length symbols.
    for (int used = 2; used <= 19; used++) {
        std::vector<int> frequencies;
        int a = 1, b = 1;
        for (int s = 0; s < used; s++) {
            frequencies.push_back(a);
            const int c = a + b;
            a = b;
            b = c;
        }
        HuffmanTree *tree = treeWith(CODE_LENGTH_ALPHABET_SIZE, frequencies);
        ASSERT_EQ(buildHuffmanCode(tree, 1), 0);
        for (int s = 0; s < used; s++) EXPECT_LE(tree->entries[s].length, 7) << used;
        EXPECT_EQ(kraft(tree), 32768u) << used;
        releaseHuffmanTree(&tree);
    }
}

CodeList *listWithCapacity(int capacity) {
    auto *list = new CodeList{0, capacity, new CodeItem[size_t(capacity)]{}};
    return list;
}
void freeList(CodeList *list) {
    delete[] list->items;
    delete list;
}
std::vector<SymbolEntry> entriesWithLengths(const std::vector<int> &lengths) {
    std::vector<SymbolEntry> entries(lengths.size());
    for (size_t s = 0; s < lengths.size(); s++) entries[s].length = uint8_t(lengths[s]);
    return entries;
}

TEST(CanonicalCodes, RfcExample) {
    // RFC 1951 section 3.2.2: lengths (3, 3, 3, 3, 3, 2, 4, 4) for A..H, with a
    // symbol of no code between them that the list leaves out.
    const std::vector<SymbolEntry> entries = entriesWithLengths({3, 3, 3, 3, 3, 2, 0, 4, 4});
    CodeList *list = listWithCapacity(8);
    fillCodeList(list, entries.data(), int32_t(entries.size()));
    ASSERT_EQ(assignCanonicalCodes(list), 0);
    const uint32_t symbols[8] = {5, 0, 1, 2, 3, 4, 7, 8};
    const uint32_t codes[8] = {0, 2, 6, 1, 5, 3, 7, 15};  // 00, 010, 011, 100, 101, 110, 1110, 1111 reversed
    ASSERT_EQ(list->count, 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(list->items[i].symbol, symbols[i]);
        EXPECT_EQ(list->items[i].code, codes[i]);
    }
    const std::vector<uint32_t> table = tableOf(list, 9);
    for (int i = 0; i < 8; i++) EXPECT_EQ(table[symbols[i]], codes[i] | uint32_t(entries[symbols[i]].length) << 16);
    EXPECT_EQ(table[6], 0u);
    freeList(list);
    EXPECT_TRUE(runtimeClean());
}

TEST(CanonicalCodes, ListOrderIsSortedInsertionOrder) {
    // Lengths 0..15 at random over the literal/length alphabet: the list is
    // what a stable sort by length of the coded symbols gives, and the table
    // holds every item's code under its symbol and nothing else.
    uint32_t seed = 12345;
    for (int round = 0; round < 50; round++) {
        std::vector<int> lengths(LITERAL_ALPHABET_SIZE);
        for (int &l : lengths) {
            seed = seed * 1103515245u + 12345u;
            l = int((seed >> 16) % 16);
        }
        const std::vector<SymbolEntry> entries = entriesWithLengths(lengths);
        CodeList *list = listWithCapacity(LITERAL_ALPHABET_SIZE);
        fillCodeList(list, entries.data(), LITERAL_ALPHABET_SIZE);
        std::vector<std::pair<int, uint32_t>> expected;
        for (int s = 0; s < LITERAL_ALPHABET_SIZE; s++)
            if (lengths[size_t(s)] != 0) expected.push_back({lengths[size_t(s)], uint32_t(s)});
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        ASSERT_EQ(list->count, int32_t(expected.size())) << round;
        for (int i = 0; i < list->count; i++) {
            ASSERT_EQ(list->items[i].symbol, expected[size_t(i)].second) << round << " item " << i;
            ASSERT_EQ(list->items[i].length, expected[size_t(i)].first) << round << " item " << i;
            list->items[i].code = uint32_t(i);  // a mark to find in the table
        }
        const std::vector<uint32_t> table = tableOf(list, LITERAL_LENGTH_VALUES);
        std::vector<uint32_t> wanted(LITERAL_LENGTH_VALUES, 0);
        for (int i = 0; i < list->count; i++)
            wanted[list->items[i].symbol] = uint32_t(i) | uint32_t(list->items[i].length) << 16;
        ASSERT_EQ(table, wanted) << round;
        freeList(list);
    }
}

TEST(CanonicalCodes, ListFromBuiltLengths) {
    HuffmanTree *tree = treeWith(LITERAL_ALPHABET_SIZE, {5, 0, 3, 3, 1, 0, 8});
    ASSERT_EQ(buildHuffmanCode(tree, 0), 0);
    const CodeList *list = tree->codeList;
    const uint32_t symbols[5] = {6, 0, 2, 3, 4}, codes[5] = {0, 1, 3, 7, 15};
    ASSERT_EQ(list->count, 5);
    const std::vector<uint32_t> table = tableOf(list);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(list->items[i].symbol, symbols[i]);
        EXPECT_EQ(list->items[i].code, codes[i]);
        EXPECT_EQ(codeBits(table[symbols[i]]), codes[i]);
        EXPECT_EQ(codeWidth(table[symbols[i]]), list->items[i].length);
    }
    EXPECT_EQ(table[1], 0u);
    releaseHuffmanTree(&tree);
}

TEST(CanonicalCodes, TableLeavesOutSymbolsBeyondIt) {
    // The distance tree has room for 33 symbols, its table for 32.
    std::vector<int> lengths(DISTANCE_ALPHABET_SIZE, 0);
    lengths[0] = 1;
    lengths[DISTANCE_ALPHABET_SIZE - 1] = 1;
    const std::vector<SymbolEntry> entries = entriesWithLengths(lengths);
    CodeList *list = listWithCapacity(DISTANCE_ALPHABET_SIZE);
    fillCodeList(list, entries.data(), DISTANCE_ALPHABET_SIZE);
    ASSERT_EQ(assignCanonicalCodes(list), 0);
    ASSERT_EQ(list->count, 2);
    std::vector<uint32_t> wanted(DISTANCE_VALUES, 0);
    wanted[0] = 0u | 1u << 16;
    EXPECT_EQ(tableOf(list, DISTANCE_VALUES), wanted);
    freeList(list);
}

TEST(HuffmanFailures, EveryAllocationFailsCleanly) {
    // createHuffmanTree: the record, then the entries.
    for (uint64_t k : {1u, 2u}) {
        runtimeReset();
        runtimeFailAllocation(k, 0);
        EXPECT_EQ(createHuffmanTree(LITERAL_ALPHABET_SIZE), nullptr);
        EXPECT_TRUE(runtimeClean());
    }
    // buildHuffmanCode: the list, its items, then the two working arrays of the
    // numbering. Lengths are final whatever fails.
    for (uint64_t k = 1; k <= 4; k++) {
        SCOPED_TRACE(k);
        runtimeReset();
        HuffmanTree *tree = treeWith(LITERAL_ALPHABET_SIZE, {5, 0, 3, 3, 1, 0, 8});
        runtimeFailAllocation(k, 0);
        EXPECT_EQ(buildHuffmanCode(tree, 0), ERR_OUT_OF_MEMORY);
        runtimeFailAllocation(0, 0);
        EXPECT_EQ(lengthsOf(tree, 7), (Lengths{2, 0, 3, 4, 4, 0, 1}));
        EXPECT_EQ(tree->codeList != nullptr, k > 2);
        releaseHuffmanTree(&tree);
        EXPECT_TRUE(runtimeClean());
    }
}

}  // namespace
