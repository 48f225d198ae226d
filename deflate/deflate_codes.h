// deflate_codes.h: the RFC 1951 tables the encoder needs, as constexpr data:
// length and distance codes with their extra bits (section 3.2.5) and the order
// of the code-length code lengths (section 3.2.7). Nothing is built at run time.
#ifndef IMGDEFL_DEFLATE_CODES_H
#define IMGDEFL_DEFLATE_CODES_H

#include <stdint.h>

inline constexpr int32_t MIN_MATCH = 3;
inline constexpr int32_t MAX_MATCH = 258;
inline constexpr int32_t MAX_DISTANCE = 32768;
inline constexpr uint32_t FIRST_LENGTH_CODE = 257;

// Alphabet sizes, named once. Section 3.2.5: a header carries at most 286
// literal/length code lengths (symbols 0..285) and 30 distance code lengths;
// section 3.2.7: the code-length alphabet has 19 symbols. Section 3.2.6 numbers
// the literal/length values 0..287 and the distance values 0..31, the top two of
// each never used: the code tables by symbol span those ranges.
inline constexpr int32_t LITERAL_LENGTH_SYMBOLS = 286;
inline constexpr int32_t DISTANCE_SYMBOLS = 30;
inline constexpr int32_t CODE_LENGTH_SYMBOLS = 19;
inline constexpr int32_t LITERAL_LENGTH_VALUES = 288;
inline constexpr int32_t DISTANCE_VALUES = 32;
// Length codes 257..285.
inline constexpr int32_t LENGTH_CODE_COUNT = LITERAL_LENGTH_SYMBOLS - int32_t(FIRST_LENGTH_CODE);

// Section 3.2.5: base length and extra bits of length codes 257..285.
inline constexpr uint16_t LENGTH_BASE[LENGTH_CODE_COUNT] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t LENGTH_EXTRA_BITS[LENGTH_CODE_COUNT] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Section 3.2.5: base distance and extra bits of distance codes 0..29.
inline constexpr uint16_t DISTANCE_BASE[DISTANCE_SYMBOLS] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                               33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t DISTANCE_EXTRA_BITS[DISTANCE_SYMBOLS] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Section 3.2.7: the order in which code-length code lengths are sent.
inline constexpr uint8_t CODE_LENGTH_ORDER[CODE_LENGTH_SYMBOLS] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                  11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length code (257..285) of every match length 0..258, derived from the bases.
struct LengthCodeTable {
    uint16_t code[MAX_MATCH + 1];
};
constexpr LengthCodeTable makeLengthCodeTable() {
    LengthCodeTable table{};
    for (int32_t c = 0; c < LENGTH_CODE_COUNT; c++) {
        // Code 284 ends at 257: 258 has code 285 of its own.
        const int32_t end = c == LENGTH_CODE_COUNT - 1 ? MAX_MATCH + 1 : LENGTH_BASE[c + 1];
        for (int32_t len = LENGTH_BASE[c]; len < end; len++)
            table.code[len] = uint16_t(FIRST_LENGTH_CODE + uint32_t(c));
    }
    return table;
}
inline constexpr LengthCodeTable LENGTH_CODES = makeLengthCodeTable();

// Distance code of distances 1..256 by (distance - 1), and of longer distances by
// (distance - 1) >> 7; the two ranges meet because codes 16 and up span
// multiples of 128.
struct DistanceCodeTable {
    uint8_t small[256];
    uint8_t large[256];
};
constexpr DistanceCodeTable makeDistanceCodeTable() {
    DistanceCodeTable table{};
    for (int32_t c = 0; c < DISTANCE_SYMBOLS; c++) {
        const int32_t end = c == DISTANCE_SYMBOLS - 1 ? MAX_DISTANCE + 1 : DISTANCE_BASE[c + 1];
        for (int32_t d = DISTANCE_BASE[c]; d < end; d++) {
            if (d <= 256) table.small[d - 1] = uint8_t(c);
            else table.large[(d - 1) >> 7] = uint8_t(c);
        }
    }
    return table;
}
inline constexpr DistanceCodeTable DISTANCE_CODES = makeDistanceCodeTable();

struct MatchCode {
    uint16_t code;       // length code 257..285 or distance code 0..29
    uint16_t extra;      // extra-bits value
    uint8_t extraBits;   // its width; 0 = none
};

// IN: 3 <= length <= 258. OUT: the code, its extra value (length - 3 of the
// code's base) and width.
inline MatchCode lengthCode(int32_t length) {
    const uint16_t code = LENGTH_CODES.code[length];
    const uint32_t index = code - FIRST_LENGTH_CODE;
    return MatchCode{code, uint16_t(length - LENGTH_BASE[index]), LENGTH_EXTRA_BITS[index]};
}

// IN: 1 <= distance <= 32768. OUT: the code with its extra value and width.
// hasExtra is the width's flag: 1 exactly when the code has extra bits.
inline uint16_t distanceCode(uint16_t distance, uint16_t *extra, uint8_t *hasExtra) {
    const uint32_t d = uint32_t(distance) - 1;
    // Both looked up, one kept: the choice is a select, not a branch that
    // short and long distances, mixed in a block, would often mispredict.
    const uint8_t near = DISTANCE_CODES.small[d & 0xFF];
    const uint8_t far = DISTANCE_CODES.large[(d >> 7) & 0xFF];
    const uint8_t code = d < 256 ? near : far;
    *extra = uint16_t(d + 1 - DISTANCE_BASE[code]);
    *hasExtra = DISTANCE_EXTRA_BITS[code] != 0;
    return code;
}

#endif
