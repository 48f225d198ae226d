// match_index.h: hash chains over the window positions that the parse of the
// current block has passed, keyed by a hash of the three bytes at each position.
// One index per block, created empty by the block set-up and released whole by
// the block completion; positions are window offsets, so an index never refers
// to an earlier block.
#ifndef IMGDEFL_MATCH_INDEX_H
#define IMGDEFL_MATCH_INDEX_H

#include <stdint.h>

inline constexpr int32_t HASH_SIZE = 32768;  // prefixHash gives 15 bits; heads is indexed directly
// Nodes per pool: a block inserts at most 32766 positions, which 13 pools hold.
inline constexpr int32_t POOL_CAPACITY = 2730;

struct MatchNode {
    MatchNode *next;   // next older node of the same chain; null ends it
    int32_t position;  // window offset of the indexed position
    uint32_t prefix;   // b0 + 256*b1 + 65536*b2 of the bytes at position; rejects other prefixes in a chain
};

struct MatchIndex {
    MatchNode **heads;   // HASH_SIZE chain heads, newest node first; null = empty chain
    MatchNode **pools;   // poolCount pools in order of creation; null until the first insertion
    int32_t currentPool; // index in pools of the pool being filled; poolCount - 1 after an insertion
    int32_t poolCount;   // pools made, also the slots of pools
    int32_t poolUsed;    // nodes handed out from the current pool, at most poolCapacity
    int32_t poolCapacity;  // POOL_CAPACITY
};

// The pool being filled, or null before the first insertion.
inline MatchNode *currentPoolOf(const MatchIndex *index) {
    return index->poolCount == 0 ? nullptr : index->pools[index->currentPool];
}

// b2 << 7 ^ b1 << 4 ^ b0: 0..32767, in window order b0, b1, b2.
inline uint32_t prefixHash(uint32_t b0, uint32_t b1, uint32_t b2) { return (((b2 << 3) ^ b1) << 4) ^ b0; }

// The three bytes at bytes as a node's prefix. One four-byte load where the
// byte order allows: every caller has a fourth byte of the window after them.
inline uint32_t prefixOf(const uint8_t *bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t word;
    __builtin_memcpy(&word, bytes, 4);
    return word & 0xFFFFFF;
#else
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16);
#endif
}

// prefixHash of the bytes of a prefix.
inline uint32_t prefixHashOf(uint32_t prefix) {
    return prefixHash(prefix & 0xFF, (prefix >> 8) & 0xFF, prefix >> 16);
}

// An empty index, or null with nothing left allocated.
[[nodiscard]] MatchIndex *createMatchIndex();

// Makes position, whose three bytes start at bytes, the newest node of its chain.
// 0, or ERR_OUT_OF_MEMORY when a pool or the pool array cannot be had; the
// index is then unchanged and stays releasable.
// Inline: the parse inserts almost every position of the block.
[[nodiscard]] int32_t openNextPool(MatchIndex *index);

// Fills node, a fresh node of the current pool, with position and the prefix at
// bytes and makes it the newest of its chain.
inline void linkNode(MatchIndex *index, MatchNode *node, const uint8_t *bytes, int32_t position) {
    const uint32_t prefix = prefixOf(bytes);
    MatchNode **head = &index->heads[prefixHashOf(prefix)];
    node->next = *head;
    node->position = position;
    node->prefix = prefix;
    *head = node;
}

[[nodiscard]] inline int32_t insertPosition(MatchIndex *index, const uint8_t *bytes, int32_t position) {
    if (index->poolCount == 0 || index->poolUsed == index->poolCapacity) {
        const int32_t status = openNextPool(index);
        if (status < 0) return status;
    }
    linkNode(index, &index->pools[index->currentPool][index->poolUsed++], bytes, position);
    return 0;
}

// Releases heads, every pool, the pool array and the record; the holder is null.
void releaseMatchIndex(MatchIndex **holder);

#endif
