// bit_writer_test.cpp: putBits packs least significant bit first, stops the
// moment the area is full, and keeps what it could not store for the next put.
#include <gtest/gtest.h>

#include "zstream/bit_writer.h"

namespace {

struct Area {
    DeflateStream stream{};
    uint8_t bytes[16] = {};
    explicit Area(int32_t size) {
        stream.nextOut = bytes;
        stream.availOut = size;
    }
    int32_t stored() const { return int32_t(stream.nextOut - bytes); }
};

TEST(BitWriter, PacksLeastSignificantBitFirst) {
    Area area(16);
    EXPECT_FALSE(putBits(&area.stream, 0x5, 3));   // 101
    EXPECT_FALSE(putBits(&area.stream, 0x1, 2));   // 01
    EXPECT_FALSE(putBits(&area.stream, 0x7FFF, 15));
    EXPECT_EQ(area.stored(), 2);
    EXPECT_EQ(area.bytes[0], 0xED);  // 111 01 101
    EXPECT_EQ(area.bytes[1], 0xFF);
    EXPECT_EQ(area.stream.bitCount, 4);
    EXPECT_EQ(area.stream.bitBuffer, 0xFu);
}

TEST(BitWriter, FifteenBitsOntoSevenWithOneFreeByte) {
    Area area(1);
    area.stream.bitBuffer = 0x55;
    area.stream.bitCount = 7;
    EXPECT_TRUE(putBits(&area.stream, 0x7ABC, 15));
    EXPECT_EQ(area.stored(), 1);
    EXPECT_EQ(area.bytes[0], uint8_t(0x55 | (0x7ABC << 7)));
    EXPECT_EQ(area.stream.bitCount, 14);
    EXPECT_EQ(area.stream.availOut, 0);
    // A fresh area: the next put stores the 14 pending bits before its own.
    area.stream.nextOut = area.bytes + 1;
    area.stream.availOut = 8;
    EXPECT_FALSE(putBits(&area.stream, 0x3, 2));
    EXPECT_EQ(area.stored(), 3);
    const uint32_t all = 0x55u | (0x7ABCu << 7) | (0x3u << 22);
    EXPECT_EQ(area.bytes[1], uint8_t(all >> 8));
    EXPECT_EQ(area.bytes[2], uint8_t(all >> 16));
    EXPECT_EQ(area.stream.bitBuffer, all >> 24);
    EXPECT_EQ(area.stream.bitCount, 0);
}

TEST(BitWriter, ExactFillReportsFull) {
    Area area(1);
    EXPECT_TRUE(putBits(&area.stream, 0xA5, 8));
    EXPECT_EQ(area.bytes[0], 0xA5);
    EXPECT_EQ(area.stream.bitCount, 0);
}

}  // namespace
