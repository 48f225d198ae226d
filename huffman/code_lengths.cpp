// code_lengths.cpp: code lengths from frequencies by repeated full scans of the
// entry array, merging the two lightest live nodes until one is left. The tie
// rules decide the lengths, so they are part of the output format:
//   lowest weight first; among equal weights an unmerged leaf before a merged
//   node; among leaves the highest symbol; among merged nodes the lowest
//   representing entry.
#include "huffman/code_lengths.h"

#include <assert.h>

#include "filter/host_runtime.h"
#include "huffman/canonical_codes.h"

namespace {

int32_t significantBits(uint32_t value) {
    int32_t bits = 0;
    while (value != 0) {
        bits++;
        value >>= 1;
    }
    return bits;
}

// The entry of the live node that the tie rules pick, leaving out exclude; -1
// when there is no candidate.
int32_t pickNode(const SymbolEntry *entries, int32_t size, uint16_t leafCount, bool bounded,
                 uint16_t bound, int32_t exclude) {
    int32_t best = -1;
    for (int32_t s = 0; s < size; s++) {
        const SymbolEntry &e = entries[s];
        if (s == exclude || e.weight == 0 || (bounded && e.height > bound)) continue;
        const bool isLeaf = e.nodeId <= leafCount;
        if (best >= 0) {
            const uint32_t bestWeight = entries[best].weight;
            if (e.weight > bestWeight) continue;
            // Equal weights: a later leaf beats anything; a merged node never
            // displaces an earlier pick of the same weight.
            if (e.weight == bestWeight && !isLeaf) continue;
        }
        best = s;
    }
    return best;
}

// Flat lengths for a literal/length code that would exceed 15 bits: 8 bits up to
// symbol 512 - alphabetSize, 9 above. For 287 symbols the 226 lengths of 8 bits
// and the 60 of 9 bits that a header carries (symbols 0..285) fill the code space.
void flattenLiteralLengths(HuffmanTree *tree) {
    const int32_t last8 = 512 - tree->alphabetSize;
    for (int32_t s = 0; s < tree->alphabetSize; s++) tree->entries[s].length = s <= last8 ? 8 : 9;
}

// A distance code that would exceed 15 bits gets a complete code within 5 bits,
// acceptable to decoders that demand complete codes: codes 0 and 1 take 4 bits,
// 2 to 29 take 5 (2/16 + 28/32 = 1); the unused symbols 30 and up get none.
void flattenDistanceLengths(HuffmanTree *tree) {
    for (int32_t s = 0; s < tree->alphabetSize; s++) tree->entries[s].length = s < 2 ? 4 : s < 30 ? 5 : 0;
}

}  // namespace

int32_t buildHuffmanCode(HuffmanTree *tree, int32_t limitLengths) {
    if (tree == nullptr || tree->totalCount == 0) return 0;
    SymbolEntry *entries = tree->entries;
    const int32_t size = tree->alphabetSize;

    uint16_t leafCount = 0;
    for (int32_t s = 0; s < size; s++) {
        if (entries[s].frequency == 0) continue;
        entries[s].weight = entries[s].frequency;
        entries[s].nodeId = ++leafCount;
        entries[s].height = 0;
    }
    if (leafCount == 1) {
        for (int32_t s = 0; s < size; s++)
            if (entries[s].nodeId != 0) entries[s].length = 1;
    }

    uint16_t nextId = uint16_t(leafCount + 1);
    for (uint32_t remaining = leafCount - 1u; remaining >= 1; remaining--, nextId++) {
        const bool bounded = limitLengths != 0;
        int32_t bound = MAX_CODE_LENGTH_CODE_LENGTH - significantBits(remaining);
        if (bound < 4) bound = 4;
        const int32_t first = pickNode(entries, size, leafCount, bounded, uint16_t(bound), -1);
        const int32_t second =
            first < 0 ? -1 : pickNode(entries, size, leafCount, bounded, uint16_t(bound), first);
        assert(second >= 0 && "a bounded merge always has two candidates in the 19-symbol alphabet");
        if (second < 0) return ERR_INVALID_OBJECT;

        const uint16_t firstId = entries[first].nodeId;
        const uint16_t secondId = entries[second].nodeId;
        for (int32_t s = 0; s < size; s++) {
            if (entries[s].nodeId == firstId || entries[s].nodeId == secondId) {
                entries[s].nodeId = nextId;
                entries[s].length++;
            }
        }
        entries[first].weight += entries[second].weight;
        entries[first].height = uint16_t(
            (entries[first].height > entries[second].height ? entries[first].height : entries[second].height) + 1);
        entries[second].weight = 0;
    }

    if (limitLengths == 0) {
        bool tooLong = false;
        for (int32_t s = 0; s < size; s++) tooLong |= entries[s].length > MAX_CODE_LENGTH;
        if (tooLong) {
            if (size == DISTANCE_ALPHABET_SIZE)
                flattenDistanceLengths(tree);
            else
                flattenLiteralLengths(tree);
        }
    }

    auto *list = static_cast<CodeList *>(HostAlloc(sizeof(CodeList), HOST_ZERO_FILL));
    if (list == nullptr) return ERR_OUT_OF_MEMORY;
    list->items = static_cast<CodeItem *>(HostAlloc(uint32_t(size) * sizeof(CodeItem), HOST_ZERO_FILL));
    if (list->items == nullptr) {
        (void)HostFree(list);
        return ERR_OUT_OF_MEMORY;
    }
    list->capacity = size;
    tree->codeList = list;
    for (int32_t s = 0; s < size; s++) {
        const int32_t status = insertCodeItem(list, uint32_t(s), entries[s].length);
        if (status < 0) return status;
    }
    return assignCanonicalCodes(list);
}
