// symbol_buffer.h: the format of the SymbolBuffer, the matches of one block in
// parse order, each a record of three 16-bit entries: the window position at
// which the match begins; its head, the distance code (0..29) in bits 8..12
// and the length - 3 (0..255) in bits 0..7; the distance's extra value
// (0..8191). Literals are not stored: every window byte that no match covers
// is a literal, and the block's bytes stay in the window until the block is
// written, so the writer reads each run of literals from there, from the end
// of the previous match (or the block's start) to the next record's position
// (or the block's end). The end-of-block symbol is never stored.
#ifndef IMGDEFL_SYMBOL_BUFFER_H
#define IMGDEFL_SYMBOL_BUFFER_H

#include <stdint.h>

#include "deflate/deflate_codes.h"

// The entries of a match record, by index from the record's first.
inline constexpr int32_t MATCH_RECORD_ENTRIES = 3;
inline constexpr int32_t MATCH_POSITION = 0;
inline constexpr int32_t MATCH_HEAD = 1;
inline constexpr int32_t MATCH_EXTRA = 2;

inline constexpr uint32_t MATCH_DISTANCE_SHIFT = 8;

// The head of a match of length 3..258 whose distance has code distanceCode.
inline uint16_t matchHead(int32_t length, uint32_t distanceCode) {
    return uint16_t((distanceCode << MATCH_DISTANCE_SHIFT) | uint32_t(length - MIN_MATCH));
}

// A head the parse can store: bits 13..15 clear and a distance code below
// DISTANCE_SYMBOLS. One compare, on the full entry.
inline bool isMatchHead(uint32_t head) { return head < (uint32_t(DISTANCE_SYMBOLS) << MATCH_DISTANCE_SHIFT); }

// The parts of a match head (isMatchHead).
inline int32_t headLength(uint32_t head) { return int32_t(head & 0xFF) + MIN_MATCH; }
inline uint32_t headDistanceCode(uint32_t head) { return (head >> MATCH_DISTANCE_SHIFT) & 0x1F; }

#endif
