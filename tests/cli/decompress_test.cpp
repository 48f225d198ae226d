// The decoder behind -d and -t, as a unit: every input, good or broken, must
// give the same decoded bytes, the same fault and the same fault offset however
// it is cut into pieces; concatenated streams decode one after another; every
// broken input names the right fault at the byte where it is.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/cli/decode/decompress.h"
#include "tests/support/test_support.h"

namespace {

Bytes zlibStream(const Bytes &data, int level = 6) {
    uLongf size = compressBound(uLong(data.size()));
    Bytes stream(size);
    EXPECT_EQ(compress2(stream.data(), &size, data.data(), uLong(data.size()), level), Z_OK);
    stream.resize(size);
    return stream;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes bytesOfText(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes cut(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// The empty stream: a final fixed-Huffman block holding only its end code, and
// the Adler-32 of nothing (1).
const Bytes EMPTY_STREAM{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

// A final fixed-Huffman block whose first symbol is a match of length 3 at
// distance 1, before any byte exists to copy: bits 1 (BFINAL), 1 0 (BTYPE 01),
// 0000001 (length code 257), 00000 (distance code 0). The distance ends in byte
// 3; zeros follow so that zlib's fast loop, which needs a few bytes ahead, can
// be the one that finds the fault.
const Bytes TOO_FAR_BACK{0x78, 0x9C, 0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// A final stored block whose NLEN is not the complement of LEN: the four bytes
// from byte 3.
const Bytes BAD_STORED_LENGTHS{0x78, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};

Bytes withByte(Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

struct Decoded {
    bool ok = false;
    DecodeFault fault = DecodeFault::NONE;
    uint64_t faultOffset = 0;
    std::string description;
    Bytes out;
    uint32_t streams = 0;
    size_t largestPiece = 0;
};

// Decodes input in pieces whose sizes come from next (0 = the rest at once).
Decoded decode(const Bytes &input, const std::function<uint32_t()> &next) {
    Decoded result;
    ZlibStreamsDecoder decoder([&](const uint8_t *bytes, size_t count) {
        result.out.insert(result.out.end(), bytes, bytes + count);
        result.largestPiece = std::max(result.largestPiece, count);
        return true;
    });
    size_t offset = 0;
    bool going = true;
    while (going && offset < input.size()) {
        const size_t size = next ? std::min<size_t>(next(), input.size() - offset) : input.size() - offset;
        going = decoder.feed(input.data() + offset, size);
        offset += size;
    }
    result.ok = going && decoder.finish();
    result.fault = decoder.fault();
    result.faultOffset = decoder.faultOffset();
    result.description = decoder.describeFault();
    result.streams = decoder.streams();
    return result;
}

TEST(ZlibStreamsDecoder, GoodInputsInAnyPiecesDecodeToTheirBytes) {
    const Bytes text = textBytes(200000), raster = rasterBytes(150000, 3), noise = randomBytes(70000, 4);
    const Bytes textStream = zlibStream(text), rasterStream = zlibStream(raster, 9), noiseStream = zlibStream(noise, 0);
    const struct {
        const char *what;
        Bytes input;
        Bytes decoded;
        uint32_t streams;
    } cases[] = {
        {"one stream", textStream, text, 1},
        {"the empty stream", EMPTY_STREAM, {}, 1},
        {"three streams one after another", join({textStream, rasterStream, noiseStream}), join({text, raster, noise}), 3},
        {"empty streams around and between", join({EMPTY_STREAM, rasterStream, EMPTY_STREAM, EMPTY_STREAM, textStream}),
         join({raster, text}), 5},
        {"a stored stream", noiseStream, noise, 1},
    };
    for (const auto &c : cases) {
        for (uint32_t seed : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces " +
                         (seed == 0 ? "all at once" : seed == 1 ? "of 1 byte" : "of random sizes"));
            std::function<uint32_t()> pieces;
            if (seed == 1) pieces = fixedSize(1);
            if (seed >= 2) pieces = randomSizes(seed, 1, 70000);
            const Decoded d = decode(c.input, pieces);
            EXPECT_TRUE(d.ok) << d.description;
            EXPECT_EQ(d.fault, DecodeFault::NONE);
            EXPECT_EQ(d.streams, c.streams);
            EXPECT_TRUE(d.out == c.decoded) << d.out.size() << " bytes decoded of " << c.decoded.size();
            // Output leaves in bounded pieces, never as one buffer of the whole.
            EXPECT_LE(d.largestPiece, size_t(1) << 16);
        }
    }
}

TEST(ZlibStreamsDecoder, NamesEachFaultAtItsByteWhateverThePieces) {
    const Bytes text = textBytes(30000);
    const Bytes stream = zlibStream(text);
    const size_t n = stream.size();
    const std::string size = std::to_string(n);
    // FLG with FDICT (0x20) and a valid check: (0x78 << 8 | FLG) % 31 == 0.
    uint8_t dictFlag = 0x20;
    while ((0x7800 + dictFlag) % 31 != 0) dictFlag++;
    const struct {
        const char *what;
        Bytes input;
        DecodeFault fault;
        uint64_t offset;
        std::string description;
    } cases[] = {
        {"no byte at all", {}, DecodeFault::TRUNCATED, 0, "truncated: the input is empty, no zlib stream"},
        {"one byte", {0x78}, DecodeFault::TRUNCATED, 1, "truncated: the input ends at byte 1 inside zlib stream"},
        {"the header only", cut(stream, 2), DecodeFault::TRUNCATED, 2,
         "truncated: the input ends at byte 2 inside zlib stream"},
        {"cut in the data", cut(stream, n / 2), DecodeFault::TRUNCATED, n / 2,
         "truncated: the input ends at byte " + std::to_string(n / 2) + " inside zlib stream"},
        {"the last trailer byte missing", cut(stream, n - 1), DecodeFault::TRUNCATED, n - 1,
         "truncated: the input ends at byte " + std::to_string(n - 1) + " inside zlib stream"},
        {"the second stream cut", join({stream, cut(stream, 100)}), DecodeFault::TRUNCATED, n + 100,
         "truncated: the input ends at byte " + std::to_string(n + 100) + " inside zlib stream 2 (from byte " + size +
             ")"},
        {"method 7 in the header", withByte(stream, 0, 0x77), DecodeFault::NOT_ZLIB, 0,
         "not a zlib stream (incorrect header check at byte 0)"},
        {"a header that fails its check", withByte(stream, 1, 0x9D), DecodeFault::NOT_ZLIB, 0,
         "not a zlib stream (incorrect header check at byte 0)"},
        {"plain text", bytesOfText("hello, world\n"), DecodeFault::NOT_ZLIB, 0,
         "not a zlib stream (incorrect header check at byte 0)"},
        {"a preset dictionary", {0x78, dictFlag, 0, 0, 0, 1, 0x03, 0x00}, DecodeFault::NEEDS_DICTIONARY, 0,
         "zlib stream needs a preset dictionary at byte 0"},
        {"block type 3", {0x78, 0x9C, 0x07, 0, 0, 0, 0, 0}, DecodeFault::CORRUPT, 2,
         "corrupt zlib stream: invalid block type at byte 2"},
        {"a distance before the first byte", TOO_FAR_BACK, DecodeFault::CORRUPT, 3,
         "corrupt zlib stream: invalid distance too far back at byte 3"},
        {"stored lengths that disagree", BAD_STORED_LENGTHS, DecodeFault::CORRUPT, 3,
         "corrupt zlib stream: invalid stored block lengths at byte 3"},
        {"a wrong Adler-32", withByte(stream, n - 1, uint8_t(stream[n - 1] ^ 1)), DecodeFault::CORRUPT, n - 4,
         "corrupt zlib stream: incorrect data check at byte " + std::to_string(n - 4)},
        {"a wrong Adler-32 in the second stream", join({EMPTY_STREAM, withByte(EMPTY_STREAM, 7, 2)}),
         DecodeFault::CORRUPT, 12, "corrupt zlib stream 2 (from byte 8): incorrect data check at byte 12"},
        {"text after the stream", join({stream, bytesOfText("junk")}), DecodeFault::TRAILING_GARBAGE, n,
         "trailing garbage at byte " + size + ": the bytes after zlib stream 1 do not begin another zlib stream"},
        {"one byte after the stream", join({stream, {0x78}}), DecodeFault::TRAILING_GARBAGE, n,
         "trailing garbage at byte " + size + ": the bytes after zlib stream 1 do not begin another zlib stream"},
        {"zeros after two streams", join({stream, EMPTY_STREAM, Bytes(512, 0)}), DecodeFault::TRAILING_GARBAGE, n + 8,
         "trailing garbage at byte " + std::to_string(n + 8) +
             ": the bytes after zlib stream 2 do not begin another zlib stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded whole = decode(c.input, nullptr);
        EXPECT_FALSE(whole.ok);
        EXPECT_EQ(whole.fault, c.fault);
        EXPECT_EQ(whole.faultOffset, c.offset);
        EXPECT_EQ(whole.description, c.description);
        // Cut anywhere, the input tells the same: the bytes before the fault,
        // the fault and its byte.
        const std::function<uint32_t()> cuts[] = {fixedSize(1), fixedSize(7), randomSizes(5, 1, 3000),
                                                  randomSizes(6, 1, 70000)};
        for (const auto &pieces : cuts) {
            const Decoded split = decode(c.input, pieces);
            EXPECT_FALSE(split.ok);
            EXPECT_EQ(split.fault, whole.fault);
            EXPECT_EQ(split.faultOffset, whole.faultOffset);
            EXPECT_EQ(split.description, whole.description);
            EXPECT_TRUE(split.out == whole.out) << split.out.size() << " bytes decoded against " << whole.out.size();
        }
    }
}

TEST(ZlibStreamsDecoder, ASinkThatRefusesEndsTheDecoding) {
    const Bytes text = textBytes(300000);
    const Bytes stream = zlibStream(text);
    size_t calls = 0;
    ZlibStreamsDecoder decoder([&](const uint8_t *, size_t) { return ++calls < 2; });
    EXPECT_FALSE(decoder.feed(stream.data(), stream.size()));
    EXPECT_EQ(decoder.fault(), DecodeFault::OUTPUT_FAILED);
    EXPECT_EQ(calls, 2u);
    // Nothing more is decoded or handed on after the refusal.
    EXPECT_FALSE(decoder.feed(stream.data(), stream.size()));
    EXPECT_FALSE(decoder.finish());
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(decoder.fault(), DecodeFault::OUTPUT_FAILED);
}

}  // namespace
