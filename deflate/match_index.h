// match_index.h: hash chains over the window positions that the parse of the
// current block has passed, keyed by a hash of the three bytes at each position.
// One index per block, created empty by the block set-up and released whole by
// the block completion; positions are window offsets, so an index never refers
// to an earlier block.
//
// A block inserts each of its positions at most once, so a chain node is kept
// by position: position p's node is the reference p + 1 (0 ends a chain), and
// links[p + 1] its link to the next older node of its chain. A block inserts no
// position above 32765, so heads and links both hold 16-bit references: the
// heads are 64 KiB to zero-fill per block, and more of a walk stays in the
// first-level cache. The 32-bit DLL and the 64-bit library hold the same
// bytes: references are numbers, never pointers. links is indexed by
// reference, so that each step of a walk is one load addressed by the
// reference it has. A node's three bytes are read from the window rather than
// copied.
//
// Beside each link, the node's skip: the node three steps down the chain,
// fixed when the node is inserted (older links never change). A walk that
// follows skips has the loads of three nodes in flight at once, one for each
// residue of the chain's nodes modulo three, where links alone would make it
// wait for each node before it can ask for the next. Three rather than two:
// on long chains the walk waits on these loads, which often miss the
// first-level cache, and a third strand cuts that wait by a third for the
// cost of one more load at an insertion (off any chain of loads) and at the
// start of a walk.
#ifndef IMGDEFL_MATCH_INDEX_H
#define IMGDEFL_MATCH_INDEX_H

#include <stdint.h>

inline constexpr int32_t HASH_SIZE = 32768;   // prefixHash gives 15 bits; heads is indexed directly
// References 0 .. 32766: NO_NODE and one per position a block inserts (0 .. 32765).
inline constexpr int32_t LINK_COUNT = 32767;

// A reference to the node of position p is p + 1; NO_NODE ends a chain.
inline constexpr uint32_t NO_NODE = 0;

struct MatchIndex {
    uint16_t *heads;  // HASH_SIZE chain heads: the newest node of each chain, NO_NODE = empty
    uint16_t *links;  // LINK_COUNT links by node reference, then LINK_COUNT skips, in one allocation;
                      // NO_NODE's link and skip are NO_NODE, a node's are written when it is inserted
};

// The skips, skips[n] = links[links[links[n]]]: found from links rather than
// kept, so that the record stays two pointers.
inline uint16_t *skipsOf(const MatchIndex *index) { return index->links + LINK_COUNT; }

// The skip of a node inserted with the link older: two links below older,
// which makes three steps from the node. Every insertion path takes it from
// here, so that the walk's strands and the index agree in one place.
inline uint16_t skipBelow(const uint16_t *links, uint32_t older) { return links[links[older]]; }

// The position a node reference (not NO_NODE) stands for.
inline int32_t nodePosition(uint32_t node) { return int32_t(node) - 1; }

// b2 << 7 ^ b1 << 4 ^ b0: 0..32767, in window order b0, b1, b2.
inline uint32_t prefixHash(uint32_t b0, uint32_t b1, uint32_t b2) { return (((b2 << 3) ^ b1) << 4) ^ b0; }

// The three bytes at bytes as b0 + 256*b1 + 65536*b2. One four-byte load where
// the byte order allows: every caller has a fourth byte of the window after them.
inline uint32_t prefixOf(const uint8_t *bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t word;
    __builtin_memcpy(&word, bytes, 4);
    return word & 0xFFFFFF;
#else
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16);
#endif
}

// prefixHash of the bytes of a prefix (bits above 23 ignored), each byte
// masked into place rather than taken apart: b0 in bits 0..7, b1 shifted to
// 4..11, b2 to 7..14.
inline uint32_t prefixHashOf(uint32_t prefix) {
    return (prefix & 0xFF) ^ ((prefix >> 4) & 0xFF0) ^ ((prefix >> 9) & 0x7F80);
}

// An empty index (heads all NO_NODE), or null with nothing left allocated:
// three allocations, the record, the heads (zero-filled) and the links.
[[nodiscard]] MatchIndex *createMatchIndex();

// Makes position the newest node of the chain hash. Each position of a block
// goes in at most once, in ascending order; nothing is allocated, so it cannot
// fail. Inline: the parse inserts almost every position of the block, and
// passes the hash where it has it already.
inline void linkPosition(MatchIndex *index, uint32_t hash, int32_t position) {
    uint16_t *head = &index->heads[hash];
    const uint16_t node = uint16_t(position + 1);  // a reference of at most 32766
    const uint16_t older = *head;
    index->links[node] = older;
    skipsOf(index)[node] = skipBelow(index->links, older);
    *head = node;
}

// linkPosition of position, whose three bytes start at bytes (with a fourth
// byte of the window after them), into the chain of their hash.
inline void insertPosition(MatchIndex *index, const uint8_t *bytes, int32_t position) {
    linkPosition(index, prefixHashOf(prefixOf(bytes)), position);
}

// insertPosition of positions first .. first + count - 1 of window, in that
// order: the positions a match covers. The three bytes of each lie within the
// block; wider loads read no further than WINDOW_SIZE bytes from window, the
// size of every window. repeat is 0 or the distance of the match: every byte
// from first to first + count + 1 (the last position's three) equals the byte
// repeat before it, so a periodic stretch of that period is known to last to
// the run's end, without a scan for it. insertRunWide takes the widest form
// the build has; insertRunPlain, 64-bit words, serves every processor (and
// tests the other).
void insertRunWide(MatchIndex *index, const uint8_t *window, int32_t first, int32_t count, uint32_t repeat);
void insertRunPlain(MatchIndex *index, const uint8_t *window, int32_t first, int32_t count, uint32_t repeat);
#if defined(__x86_64__) || defined(__i386__)
#define IMGDEFL_MATCH_SSE2 1
// Eight hashes a step in SSE2 (the baseline of both builds), and eight links
// in one store where all eight continue the chain of the position before them.
void insertRunSse2(MatchIndex *index, const uint8_t *window, int32_t first, int32_t count, uint32_t repeat);
#endif

// Most matches are short: their positions one by one, in line, cost less than
// a call and a wide step.
inline void insertRun(MatchIndex *index, const uint8_t *window, int32_t first, int32_t count, uint32_t repeat) {
    if (count >= 8) {
        insertRunWide(index, window, first, count, repeat);
        return;
    }
    for (int32_t p = first; p < first + count; p++) insertPosition(index, window + p, p);
}

// Releases heads, links and the record; the holder is null.
void releaseMatchIndex(MatchIndex **holder);

#endif
