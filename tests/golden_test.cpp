// golden_test.cpp: golden vectors. The encoder is fixed to the bit, so the
// exact stream of each fixed input is part of the product: hosts store these
// streams and compare them. The sizes and CRC-32s below were taken from this
// encoder once every stream had been checked against zlib and libdeflate; no
// change to the code may change them. Inputs come from the deterministic
// generators of tests/support (std::mt19937 is the same on every platform).
#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/test_support.h"

namespace {

struct Golden {
    const char *name;
    Bytes (*make)();
    size_t size;
    uint32_t crc;
};

const Golden GOLDEN[] = {
    {"one byte 0x01", [] { return Bytes{0x01}; }, 19, 0x5B352F7Cu},
    {"abcabc", [] { return Bytes{'a', 'b', 'c', 'a', 'b', 'c'}; }, 23, 0x822114DEu},
    {"32768 zeros", [] { return Bytes(32768, 0); }, 55, 0x2BAFDADEu},
    {"32769 random", [] { return randomBytes(32769, 32769); }, 32838, 0x9C72A3D0u},
    {"65536 random", [] { return randomBytes(65536, 65536); }, 65639, 0xD5B294AAu},
    {"1,2 pattern", [] { return periodicBytes(100000, {1, 2}); }, 175, 0x8A9D75B8u},
    {"text", [] { return textBytes(200000); }, 38643, 0x21000B6Du},
    {"raster", [] { return rasterBytes(500000, 5); }, 412639, 0x524C0175u},
};

TEST(Golden, StreamsAreFixedToTheBit) {
    for (const Golden &g : GOLDEN) {
        SCOPED_TRACE(g.name);
        const Bytes input = g.make();
        const Bytes stream = compressWithEngine(input).stream;
        const uint32_t crc = uint32_t(crc32(0, stream.data(), uInt(stream.size())));
        Bytes decoded;
        ASSERT_TRUE(inflateWithZlib(stream, &decoded));
        ASSERT_EQ(decoded, input);
        EXPECT_EQ(stream.size(), g.size);
        EXPECT_EQ(crc, g.crc);
    }
}

TEST(Golden, OneByteInFull) {
    const Bytes stream = compressWithEngine(Bytes{0x01}).stream;
    // Header, one final dynamic block (one literal and the end-of-block code,
    // padded with zero bits), and the Adler-32 0x00020002.
    const Bytes expected = {0x78, 0x9C, 0x05, 0xC0, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00,
                            0x20, 0xFD, 0x3F, 0x1D, 0x01, 0x00, 0x02, 0x00, 0x02};
    EXPECT_EQ(stream, expected);
}

}  // namespace
