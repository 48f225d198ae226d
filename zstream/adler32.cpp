// adler32.cpp: updateAdler, the running checksum of the input taken.
#include "zstream/adler32.h"

namespace {

// The sums are reduced once per ADLER_RUN bytes instead of once per byte:
// 5552 is the longest run after which s2 still fits in 32 bits when both sums
// start below the modulus and every byte is 255.
constexpr int32_t ADLER_RUN = 5552;

}  // namespace

uint32_t updateAdler(uint32_t adler, const uint8_t *bytes, int32_t count) {
    uint32_t s1 = adler & 0xFFFF;
    uint32_t s2 = adler >> 16;
    while (count > 0) {
        const int32_t run = count < ADLER_RUN ? count : ADLER_RUN;
        int32_t i = 0;
        // Eight bytes a step: s2 gains eight times s1 and the bytes weighted by
        // how many of the eight sums each one enters; the same integers as byte
        // by byte, so the same bound on the run holds.
        for (; i + 8 <= run; i += 8) {
            const uint8_t *b = bytes + i;
            s2 += 8 * s1 + 8u * b[0] + 7u * b[1] + 6u * b[2] + 5u * b[3] + 4u * b[4] + 3u * b[5] + 2u * b[6] + b[7];
            s1 += uint32_t(b[0]) + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + b[7];
        }
        for (; i < run; i++) {
            s1 += bytes[i];
            s2 += s1;
        }
        s1 %= ADLER_MODULUS;
        s2 %= ADLER_MODULUS;
        bytes += run;
        count -= run;
    }
    return (s2 << 16) | s1;
}
