// code_lengths.cpp: code lengths from frequencies, merging the two lightest live
// nodes until one is left. The tie rules decide the lengths, so they are part of
// the output format:
//   lowest weight first; among equal weights an unmerged leaf before a merged
//   node; among leaves the highest symbol; among merged nodes the lowest
//   representing entry (the entry of the first node picked for the merge).
// Two queues make the same picks as a full scan of the entry array (see
// mergeByQueues); the code-length alphabet, whose merges are bounded in height,
// falls back to the scans when the bound would change a pick.
#include "huffman/code_lengths.h"

#include "filter/host_runtime.h"
#include "huffman/canonical_codes.h"
#include "zstream/invariant.h"

namespace {

int32_t significantBits(uint32_t value) {
    int32_t bits = 0;
    while (value != 0) {
        bits++;
        value >>= 1;
    }
    return bits;
}

// How high a node may stand to be picked for a merge of the bounded
// code-length alphabet, with remaining merges still to make (this one among
// them): lower while more merges are left, each of which may stack above the
// node, so that no length passes MAX_CODE_LENGTH_CODE_LENGTH; never below 4. The scans and the queues' check
// of their picks must apply the very same bound.
int32_t heightBound(uint32_t remaining) {
    const int32_t bound = MAX_CODE_LENGTH_CODE_LENGTH - significantBits(remaining);
    return bound < 4 ? 4 : bound;
}

// The entry of the live node that the tie rules pick among the count live
// entries at live (in ascending order), leaving out exclude; -1 when there is
// no candidate.
int32_t pickNode(const SymbolEntry *entries, const int32_t *live, int32_t count, uint16_t leafCount, bool bounded,
                 uint16_t bound, int32_t exclude) {
    int32_t best = -1;
    for (int32_t i = 0; i < count; i++) {
        const int32_t s = live[i];
        const SymbolEntry &e = entries[s];
        if (s == exclude || (bounded && e.height > bound)) continue;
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
    for (int32_t s = 0; s < tree->alphabetSize; s++) tree->entries[s].length = s < 2 ? 4 : s < DISTANCE_SYMBOLS ? 5 : 0;
}

// The merging by two queues, with the picks of the full scan. Leaves wait
// sorted by weight, and by symbol from the highest among equal weights; merged
// nodes are made in order of nondecreasing weight, so they queue in the order
// made, and among the equal weights at the head of that queue the lowest
// representing entry is taken first. A leaf goes before a merged node of equal
// weight. Sets the length of every leaf to its depth, which is what the scan's
// one increment per merge above it gives.
// Bounded (limitLengths != 0, the code-length alphabet), a merge that would
// take a node higher than the scan's bound for it stops the merging before
// any length is set: the bound only takes candidates away, so while every
// pick of the unbounded merging is within it, the bounded scan makes the very
// same picks, and otherwise the scan must decide.
// Returns the longest length given (a single leaf gets length 1), or -1 when
// the bound stopped the merging and no length was set.
int32_t mergeByQueues(SymbolEntry *entries, int32_t size, int32_t limitLengths) {
    // Leaves sorted by weight << 16 | (0xFFFF - symbol): weight ascending, then
    // symbol descending. Weights stay below 65536 (a block has at most 32768
    // symbols and one end), so two stable counting passes over the weight's
    // bytes sort the symbols, taken from the highest, completely.
    uint32_t leafKeys[LITERAL_ALPHABET_SIZE];
    uint32_t scratch[LITERAL_ALPHABET_SIZE];
    int32_t leafCount = 0;
    // Every key is written and the unused ones overwritten, which keeps the
    // loop free of a branch on each symbol.
    for (int32_t s = size - 1; s >= 0; s--) {
        const uint32_t frequency = entries[s].frequency;
        leafKeys[leafCount] = (frequency << 16) | uint32_t(0xFFFF - s);
        leafCount += frequency != 0;
    }
    if (leafCount == 1) {
        entries[0xFFFF - (leafKeys[0] & 0xFFFF)].length = 1;
        return 1;
    }
    // One stable pass by a byte of the key, from one array into the other;
    // the byte values below buckets hold every one that occurs (the OR of the
    // keys' bytes bounds the largest), so only their starts are kept.
    auto sortPass = [leafCount](const uint32_t *from, uint32_t *to, int32_t shift, int32_t buckets) {
        int32_t start[256];
        for (int32_t b = 0; b < buckets; b++) start[b] = 0;
        for (int32_t i = 0; i < leafCount; i++) start[(from[i] >> shift) & 0xFF]++;
        int32_t sum = 0;
        for (int32_t b = 0; b < buckets; b++) {
            const int32_t count = start[b];
            start[b] = sum;
            sum += count;
        }
        for (int32_t i = 0; i < leafCount; i++) to[start[(from[i] >> shift) & 0xFF]++] = from[i];
    };
    // The high byte's pass is left out when every weight is below 256, as in
    // most blocks of a few kilobytes; the keys are then in scratch.
    uint32_t highest = 0;
    for (int32_t i = 0; i < leafCount; i++) highest |= leafKeys[i];
    sortPass(leafKeys, scratch, 16, int32_t((highest >> 16) & 0xFF) + 1);
    const uint32_t *sorted = scratch;
    if (highest >> 24 != 0) {
        sortPass(scratch, leafKeys, 24, int32_t(highest >> 24) + 1);
        sorted = leafKeys;
    }
    // Nodes 0..leafCount-1 are the sorted leaves, leafCount.. the merged nodes in
    // the order made; parent links give the depths afterwards. Each queue ends
    // in a weight above every real one, so a take compares the two heads
    // without asking whether a queue is empty (both never are).
    constexpr int32_t MAX_NODES = 2 * LITERAL_ALPHABET_SIZE;
    constexpr uint32_t PAST_THE_END = 0xFFFFFFFF;
    uint32_t leafWeight[LITERAL_ALPHABET_SIZE + 1];
    int32_t leafSymbol[LITERAL_ALPHABET_SIZE];
    for (int32_t i = 0; i < leafCount; i++) {
        leafWeight[i] = sorted[i] >> 16;
        leafSymbol[i] = int32_t(0xFFFF - (sorted[i] & 0xFFFF));
    }
    leafWeight[leafCount] = PAST_THE_END;
    int32_t parent[MAX_NODES];
    // Heights of the nodes, for the bounded merging only.
    int32_t height[MAX_NODES];
    uint32_t mergedWeight[LITERAL_ALPHABET_SIZE];
    int32_t mergedRep[LITERAL_ALPHABET_SIZE];
    int32_t mergedNode[LITERAL_ALPHABET_SIZE];
    // A merged node by its representing entry, while a run is sorted.
    int32_t nodeOfRep[LITERAL_ALPHABET_SIZE];
    int32_t leafNext = 0;
    int32_t mergedHead = 0;
    int32_t mergedTail = 0;
    mergedWeight[0] = PAST_THE_END;
    // The merged nodes before this index, from mergedHead on, are one run of
    // equal weights sorted by representing entry, lowest first.
    int32_t sortedEnd = 0;
    // Puts the merged run of equal weights at mergedHead in order of
    // representing entry.
    auto sortRun = [&]() {
        // The first take of a run of equal weights W finds the run whole: a
        // merged node is taken only when the next leaf weighs more than W, so
        // from here on every node left weighs W or more and every node made
        // (this one too) more than W. Sorted by representing entry once, the
        // run gives its lowest entry first at each take, the pick of a scan of
        // the equal weights at the head.
        int32_t end = mergedHead + 1;
        while (end < mergedTail && mergedWeight[end] == mergedWeight[mergedHead]) end++;
        sortedEnd = end;
        if (end - mergedHead == 1) return;
        // The representing entries of live merged nodes are distinct symbols
        // (each lies in its own node's subtree), so the run is sorted by
        // marking them in a bit set of the alphabet and reading it back in
        // ascending order: linear in the run, where an insertion sort of a run
        // nearly in descending order, as runs made from leaves of one weight
        // are, would be quadratic.
        constexpr int32_t SET_WORDS = (LITERAL_ALPHABET_SIZE + 63) / 64;
        uint64_t present[SET_WORDS] = {};
        for (int32_t k = mergedHead; k < end; k++) {
            const int32_t r = mergedRep[k];
            present[r >> 6] |= uint64_t{1} << (r & 63);
            nodeOfRep[r] = mergedNode[k];
        }
        int32_t k = mergedHead;
        for (int32_t w = 0; w < SET_WORDS; w++) {
            for (uint64_t bits = present[w]; bits != 0; bits &= bits - 1) {
                const int32_t r = 64 * w + __builtin_ctzll(bits);
                mergedRep[k] = r;
                mergedNode[k] = nodeOfRep[r];
                k++;
            }
        }
    };
    // Takes the next node by the tie rules: its id, weight and representing
    // entry. The choice between the heads is data, not a branch.
    auto take = [&](int32_t *node, uint32_t *weight, int32_t *rep) {
        const bool leaf = leafWeight[leafNext] <= mergedWeight[mergedHead];
        if (!leaf && mergedHead >= sortedEnd) sortRun();
        *node = leaf ? leafNext : mergedNode[mergedHead];
        *weight = leaf ? leafWeight[leafNext] : mergedWeight[mergedHead];
        *rep = leaf ? leafSymbol[leafNext] : mergedRep[mergedHead];
        leafNext += leaf;
        mergedHead += !leaf;
    };
    const bool bounded = limitLengths != 0;
    if (bounded)
        for (int32_t i = 0; i < leafCount; i++) height[i] = 0;
    for (int32_t made = 0; made < leafCount - 1; made++) {
        int32_t firstNode, secondNode, firstRep, secondRep;
        uint32_t firstWeight, secondWeight;
        take(&firstNode, &firstWeight, &firstRep);
        take(&secondNode, &secondWeight, &secondRep);
        const int32_t node = leafCount + made;
        if (bounded) {
            // The scan's bound for this merge, with leafCount - made nodes live.
            const int32_t bound = heightBound(uint32_t(leafCount - 1 - made));
            if (height[firstNode] > bound || height[secondNode] > bound) return -1;
            height[node] = (height[firstNode] > height[secondNode] ? height[firstNode] : height[secondNode]) + 1;
        }
        parent[firstNode] = node;
        parent[secondNode] = node;
        mergedWeight[mergedTail] = firstWeight + secondWeight;
        mergedRep[mergedTail] = firstRep;
        mergedNode[mergedTail] = node;
        mergedTail++;
        mergedWeight[mergedTail] = PAST_THE_END;
    }
    // Depths from the root down: a merged node is made after both its children,
    // so walking the nodes from the last made gives every parent's depth first.
    int32_t depth[MAX_NODES];
    const int32_t root = 2 * leafCount - 2;
    depth[root] = 0;
    for (int32_t node = root - 1; node >= 0; node--) depth[node] = depth[parent[node]] + 1;
    int32_t longest = 0;
    for (int32_t i = 0; i < leafCount; i++) {
        entries[leafSymbol[i]].length = uint8_t(depth[i]);
        longest = depth[i] > longest ? depth[i] : longest;
    }
    return longest;
}

// The merging by scans, for the bounded code-length alphabet when the bound
// takes away a pick of the queues: the bound depends on the heights of the
// nodes, which the queues do not order by. Each
// pick scans the live nodes only, by their entries in ascending order, as a
// scan of the whole entry array would meet them; each node keeps the list of
// its symbols, whose lengths a merge above them lengthens.
int32_t mergeByScans(SymbolEntry *entries, int32_t size, int32_t limitLengths) {
    // The live nodes' entries, ascending; a merge takes out its second node's.
    int32_t live[LITERAL_ALPHABET_SIZE];
    // A node's symbols, by the entry that represents it: the first and last
    // symbol of its list, each symbol's successor (-1 ends a list).
    int32_t firstSymbol[LITERAL_ALPHABET_SIZE];
    int32_t lastSymbol[LITERAL_ALPHABET_SIZE];
    int32_t nextSymbol[LITERAL_ALPHABET_SIZE];
    int32_t liveCount = 0;
    uint16_t leafCount = 0;
    for (int32_t s = 0; s < size; s++) {
        if (entries[s].frequency == 0) continue;
        entries[s].weight = entries[s].frequency;
        entries[s].nodeId = ++leafCount;
        entries[s].height = 0;
        live[liveCount++] = s;
        firstSymbol[s] = s;
        lastSymbol[s] = s;
        nextSymbol[s] = -1;
    }
    uint16_t nextId = uint16_t(leafCount + 1);
    for (uint32_t remaining = leafCount - 1u; remaining >= 1; remaining--, nextId++) {
        const bool bounded = limitLengths != 0;
        const int32_t bound = heightBound(remaining);
        const int32_t first = pickNode(entries, live, liveCount, leafCount, bounded, uint16_t(bound), -1);
        const int32_t second =
            first < 0 ? -1 : pickNode(entries, live, liveCount, leafCount, bounded, uint16_t(bound), first);
        IMGDEFL_ASSERT(second >= 0, "a bounded merge always has two candidates in the 19-symbol alphabet");
        if (second < 0) return ERR_INVALID_OBJECT;

        // The merged node's list is first's followed by second's; each of its
        // symbols goes one level deeper.
        nextSymbol[lastSymbol[first]] = firstSymbol[second];
        lastSymbol[first] = lastSymbol[second];
        for (int32_t symbol = firstSymbol[first]; symbol >= 0; symbol = nextSymbol[symbol]) {
            entries[symbol].nodeId = nextId;
            entries[symbol].length++;
        }
        entries[first].weight += entries[second].weight;
        entries[first].height = uint16_t(
            (entries[first].height > entries[second].height ? entries[first].height : entries[second].height) + 1);
        entries[second].weight = 0;
        int32_t i = 0;
        while (live[i] != second) i++;
        for (liveCount--; i < liveCount; i++) live[i] = live[i + 1];
    }
    return 0;
}

}  // namespace

int32_t buildHuffmanCode(HuffmanTree *tree, int32_t limitLengths) {
    if (tree == nullptr || tree->totalCount == 0) return 0;
    SymbolEntry *entries = tree->entries;
    const int32_t size = tree->alphabetSize;

    if (limitLengths != 0) {
        if (mergeByQueues(entries, size, limitLengths) < 0) {
            const int32_t status = mergeByScans(entries, size, limitLengths);
            if (status < 0) return status;
        }
    } else if (mergeByQueues(entries, size, 0) > MAX_CODE_LENGTH) {
        if (size == DISTANCE_ALPHABET_SIZE)
            flattenDistanceLengths(tree);
        else
            flattenLiteralLengths(tree);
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
    fillCodeList(list, entries, size);
    return assignCanonicalCodes(list);
}
