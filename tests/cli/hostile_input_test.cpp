// hostile_input_test.cpp: image inputs made by someone who wants the tool to
// fall over: headers of a few bytes that declare gigabytes, rasters that end
// long before their header said, header text meant for the terminal, and
// files that libpng and libtiff take with a warning. The tool must refuse
// what it cannot hold before it takes the memory, say why in bytes that
// cannot touch the terminal, and never pass a warning off as success.
#include "tests/cli/cli_harness.h"

#include <zlib.h>

namespace {

using namespace cli_harness;

// --- files built byte by byte --------------------------------------------------

void putBig32(Bytes *out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(value >> shift));
}

void putLittle(Bytes *out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) out->push_back(uint8_t(value >> (8 * i)));
}

// One PNG chunk; length is what the chunk declares, data what follows it.
void pngChunk(Bytes *out, const char *type, const Bytes &data, uint32_t length) {
    putBig32(out, length);
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out->insert(out->end(), typed.begin(), typed.end());
    putBig32(out, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
}
void pngChunk(Bytes *out, const char *type, const Bytes &data) { pngChunk(out, type, data, uint32_t(data.size())); }

Bytes pngStart(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType, uint8_t interlace) {
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    putBig32(&header, width);
    putBig32(&header, height);
    header.insert(header.end(), {depth, colourType, 0, 0, interlace});
    pngChunk(&png, "IHDR", header);
    return png;
}

Bytes zlibOf(const Bytes &raw) {
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, raw.data(), uLong(raw.size())), Z_OK);
    out.resize(size);
    return out;
}

// A whole PNG: header, the chunks between, the rows (filter bytes included)
// as one IDAT, IEND.
[[maybe_unused]] Bytes pngFile(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType,
              const std::vector<std::pair<const char *, Bytes>> &chunks, const Bytes &rows) {
    Bytes png = pngStart(width, height, depth, colourType, 0);
    for (const auto &chunk : chunks) pngChunk(&png, chunk.first, chunk.second);
    pngChunk(&png, "IDAT", zlibOf(rows));
    pngChunk(&png, "IEND", {});
    return png;
}

// A little-endian TIFF of one directory at offset 8, its entries given as
// (tag, type, count, value) with the value in the entry; data placed after it.
struct TiffEntry {
    uint16_t tag, type;
    uint32_t count, value;
};
Bytes tiffFile(std::vector<TiffEntry> entries, uint32_t nextDirectory = 0, const Bytes &data = {}) {
    std::sort(entries.begin(), entries.end(), [](const TiffEntry &a, const TiffEntry &b) { return a.tag < b.tag; });
    Bytes tiff{'I', 'I', 42, 0};
    putLittle(&tiff, 8, 4);
    putLittle(&tiff, entries.size(), 2);
    for (const TiffEntry &e : entries) {
        putLittle(&tiff, e.tag, 2);
        putLittle(&tiff, e.type, 2);
        putLittle(&tiff, e.count, 4);
        putLittle(&tiff, e.value, 4);
    }
    putLittle(&tiff, nextDirectory, 4);
    tiff.insert(tiff.end(), data.begin(), data.end());
    return tiff;
}
constexpr uint16_t SHORT = 3, LONG = 4;
// Where tiffFile's data begins for a directory of n entries.
uint32_t tiffDataAt(size_t n) { return uint32_t(8 + 2 + 12 * n + 4); }

// A grey 8-bit TIFF of width x height whose strip lies at tiffDataAt(entries).
std::vector<TiffEntry> greyTiff(uint32_t width, uint32_t height, uint32_t stripBytes, size_t extraEntries = 0) {
    const uint32_t at = tiffDataAt(9 + extraEntries);
    return {{256, LONG, 1, width}, {257, LONG, 1, height}, {258, SHORT, 1, 8}, {259, SHORT, 1, 1},
            {262, SHORT, 1, 1},     {273, LONG, 1, at},      {277, SHORT, 1, 1}, {278, LONG, 1, height},
            {279, LONG, 1, stripBytes}};
}

// --- memory bounded by the data ------------------------------------------------

// Every case ends at once with a sentence, and its resident memory stays that
// of a small job. Where the tool may not take what the header asks even for a
// moment, the address space is held to 512 MiB, so that an allocation of the
// header's size fails the case instead of passing unseen.
TEST_F(Cli, AHeaderThatDeclaresGigabytesIsRefusedBeforeTheMemoryIsTaken) {
    // 12 bytes of a zlib stream: the image data ends long before the image.
    Bytes someData = zlibOf(Bytes(100, 0));
    someData.resize(12);
    const auto interlaced = [&](uint32_t side, uint8_t colourType) {
        Bytes png = pngStart(side, side, 16, colourType, 1);
        pngChunk(&png, "IDAT", someData);
        pngChunk(&png, "IEND", {});
        return png;
    };
    put("rgb16.png", interlaced(24000, 2));
    put("rgba16.png", interlaced(30000, 6));
    put("wide.tif", tiffFile(greyTiff(1u << 30, 1, 1u << 30)));
    // An ancillary chunk that declares 2 GiB, in a file of 56 bytes.
    Bytes chunk = pngStart(16, 16, 8, 0, 0);
    putBig32(&chunk, 0x7FFFFFFF);
    for (char c : std::string("tEXtComment")) chunk.push_back(uint8_t(c));
    chunk.resize(56, 0);
    put("chunk.png", chunk);
    // netpbm headers on a pipe, then 1 MB of the raster.
    const Bytes megabyte(1000000, 7);
    auto piped = [&](const std::string &header) {
        Bytes in = bytesOf(header);
        in.insert(in.end(), megabyte.begin(), megabyte.end());
        return in;
    };
    constexpr rlim_t TIGHT = rlim_t(512) << 20;
    const struct {
        const char *what;
        std::vector<std::string> args;
        Bytes stdinBytes;
        rlim_t addressSpace;
        std::string message;
    } cases[] = {
        {"interlaced RGB16", {"--tiff", "-c", "rgb16.png"}, {}, TIGHT,
         "imgdefl: rgb16.png: interlaced PNG of 24000x24000x6 needs 3.2 GiB; --memory-limit is 1 GiB\n"},
        {"interlaced RGBA16", {"--png", "-c", "rgba16.png"}, {}, TIGHT,
         "imgdefl: rgba16.png: interlaced PNG of 30000x30000x8 needs 6.7 GiB; --memory-limit is 1 GiB\n"},
        // Let in, the image is decoded into pages that only its data touches.
        {"interlaced, limit raised", {"--memory-limit=4G", "--tiff", "-c", "rgb16.png"}, {}, RLIM_INFINITY,
         "imgdefl: rgb16.png: bad PNG image: Not enough image data\n"},
        {"TIFF row of 1 GiB to PNG", {"--png", "-c", "wide.tif"}, {}, TIGHT,
         "imgdefl: wide.tif: TIFF of 1073741824x1x1 needs 9.0 GiB; --memory-limit is 1 GiB\n"},
        {"TIFF row of 1 GiB to TIFF", {"--tiff", "-c", "wide.tif"}, {}, TIGHT,
         "imgdefl: wide.tif: TIFF of 1073741824x1x1 needs 3.0 GiB; --memory-limit is 1 GiB\n"},
        {"PNG chunk of 2 GiB", {"--tiff", "-c", "chunk.png"}, {}, TIGHT,
         "imgdefl: chunk.png: bad PNG image: tEXt: chunk data is too large (above the tool's limit for one chunk)\n"},
        {"PNG chunk of 2 GiB, -j 4", {"--tiff", "-j", "4", "-c", "chunk.png", "chunk.png", "chunk.png", "chunk.png"}, {},
         TIGHT, ""},
        {"netpbm row of 1.2 GB on a pipe", {"--png", "-c"}, piped("P5\n1200000000 1\n255\n"), TIGHT,
         "imgdefl: standard input: netpbm image of 1200000000x1x1 needs 10.1 GiB; --memory-limit is 1 GiB\n"},
        // Within the limit, a pipe's raster that ends early is found having
        // held only what came, as a file's size shows it at once.
        {"netpbm rows of 100 MB on a pipe", {"--png", "-c"}, piped("P5\n100000000 2\n255\n"), TIGHT,
         "imgdefl: standard input: bad netpbm image: raster truncated: expected 200000000 bytes, got 1000000\n"},
        {"netpbm row of 1.2 GB on a pipe, limit raised", {"--memory-limit=16G", "--tiff", "-c"},
         piped("P5\n1200000000 1\n255\n"), TIGHT,
         "imgdefl: standard input: bad netpbm image: raster truncated: expected 1200000000 bytes, got 1000000\n"},
        {"a lower limit", {"--memory-limit=2M", "--png", "-c", "in.ppm"}, {}, RLIM_INFINITY,
         "imgdefl: in.ppm: netpbm image of 100000x2x3 needs 2.3 MiB; --memory-limit is 2 MiB\n"},
    };
    Bytes ppm = bytesOf("P6 100000 2 255\n");
    ppm.resize(ppm.size() + 600000, 9);
    put("in.ppm", ppm);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolOptions options;
        options.input = c.stdinBytes;
        if (!SANITIZED) options.addressSpaceLimit = c.addressSpace;
        const ToolResult result = run(c.args, options);
        EXPECT_EQ(result.exitCode, 1) << result.err;
        if (c.message.empty()) {
            EXPECT_TRUE(contains(result.err, "chunk data is too large")) << result.err;
        } else {
            // The refusal is the last line; libtiff's warnings on the way may come before it.
            EXPECT_TRUE(result.err.size() >= c.message.size() &&
                        result.err.compare(result.err.size() - c.message.size(), c.message.size(), c.message) == 0)
                << result.err;
        }
        EXPECT_TRUE(result.out.empty());
        if (!SANITIZED) {
            EXPECT_LT(result.maxRssKiB, 64 << 10) << "KiB resident";
        }
    }
    // The same image within the limit is written.
    const ToolResult fits = run({"--memory-limit=3M", "--png", "-c", "in.ppm"});
    EXPECT_EQ(fits.exitCode, 0) << fits.err;
}

TEST_F(Cli, TheMemoryLimitTakesBytesOrKMG) {
    const struct {
        const char *value;
        bool taken;
    } cases[] = {{"1048576", true}, {"1024K", true}, {"1M", true}, {"1g", true}, {"64G", true},
                 {"1048575", false}, {"1", false}, {"", false}, {"2X", false}, {"1MB", false}, {"-1G", false},
                 {"99999999999999999999", false}, {"17179869184G", false}};
    put("a", Bytes(100, 1));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const ToolResult result = run({std::string("--memory-limit=") + c.value, "-c", "a"});
        EXPECT_EQ(result.exitCode, c.taken ? 0 : 1) << result.err;
        if (!c.taken) {
            EXPECT_EQ(result.err, std::string("imgdefl: --memory-limit needs a size from 1M, in bytes or with K, M or G, "
                                              "not '") + c.value + "'\n");
        }
    }
}

}  // namespace
