// symbol_buffer.h: the format of the SymbolBuffer, the LZ77 symbols of one block
// as 16-bit entries in parse order. A literal is one entry, its byte (0..255).
// A match is two: a head with MATCH_FLAG set, the distance code (0..29) in bits
// 8..12 and the length - 3 (0..255) in bits 0..7; then the distance's extra
// value (0..8191). The head holds what the writer needs to look up the length's
// code and extra bits in one table and the distance's in another, and the two
// entries never cost more than the three or more bytes the match covers, so a
// block needs at most one entry per byte. The end-of-block symbol is never
// stored.
#ifndef IMGDEFL_SYMBOL_BUFFER_H
#define IMGDEFL_SYMBOL_BUFFER_H

#include <stdint.h>

#include "deflate/deflate_codes.h"

inline constexpr uint32_t MATCH_FLAG = 0x8000;
inline constexpr uint32_t MATCH_DISTANCE_SHIFT = 8;

// The head of a match of length 3..258 whose distance has code distanceCode.
inline uint16_t matchHead(int32_t length, uint32_t distanceCode) {
    return uint16_t(MATCH_FLAG | (distanceCode << MATCH_DISTANCE_SHIFT) | uint32_t(length - MIN_MATCH));
}

inline bool isLiteralEntry(uint32_t entry) { return entry < 256; }

// A head the parse can store: MATCH_FLAG, bits 13 and 14 clear and a distance
// code below DISTANCE_SYMBOLS. One compare, on the full entry.
inline bool isMatchHead(uint32_t entry) {
    return entry - MATCH_FLAG < (uint32_t(DISTANCE_SYMBOLS) << MATCH_DISTANCE_SHIFT);
}

// The parts of a match head (isMatchHead).
inline int32_t headLength(uint32_t head) { return int32_t(head & 0xFF) + MIN_MATCH; }
inline uint32_t headDistanceCode(uint32_t head) { return (head >> MATCH_DISTANCE_SHIFT) & 0x1F; }

#endif
