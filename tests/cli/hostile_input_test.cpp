// hostile_input_test.cpp: image inputs made by someone who wants the tool to
// fall over: headers of a few bytes that declare gigabytes, rasters that end
// long before their header said, header text meant for the terminal, and
// files that libpng and libtiff take with a warning. The tool must refuse
// what it cannot hold before it takes the memory, say why in bytes that
// cannot touch the terminal, and never pass a warning off as success.
#include "tests/cli/cli_harness.h"

#include <png.h>
#include <zlib.h>

#include "host/cli/terminal_text.h"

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
Bytes pngFile(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType,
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

namespace {

// --- messages ------------------------------------------------------------------

// Every byte of a message that came from an input (a header's text, a file
// name, a library's words about the file) reaches the terminal as text: no
// escape sequence, no NUL that cuts the line, no line end that forges another.
TEST(TerminalText, EveryByteThatIsNoCharacterIsEscaped) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"plain text, 100%", "plain text, 100%"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b]0;title\x07\x1b[2J", "\\033]0;title\\007\\033[2J"},
        {std::string("cut\0here", 8), "cut\\000here"},
        {"line\nforged: ok\r\t\x7f", "line\\012forged: ok\\015\\011\\177"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 stays
        {"\xc2\x9b" "31m", "\\xC2\\x9B31m"},                  // C1 CSI, as UTF-8
        {"\x9b" "31m", "\\x9B31m"},                           // C1 CSI, as a raw byte
        {"\xff\xfe", "\\xFF\\xFE"},                           // no UTF-8
        {"\xc0\xaf", "\\xC0\\xAF"},                           // overlong '/'
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                  // a surrogate
        {"\xe2\x82", "\\xE2\\x82"},                           // cut short
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},         // beyond U+10FFFF
    };
    for (const auto &c : cases) EXPECT_EQ(escapeForTerminal(c.text), c.shown) << c.shown;
}

TEST_F(Cli, WhatAnInputSaysReachesTheTerminalEscaped) {
    put("esc.pam", bytesOf(std::string("P7\nWIDTH \x1b]0;owned\x07\x1b[2J\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n") +
                           std::string(1, '\0')));
    put("nul.pam", bytesOf(std::string("P7\nWIDTH 1\0and more\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\0", 54)));
    const std::string oddName = "name\x1b[31m\xff.raw";
    put(oddName, bytesOf("P5 1 1 x"));
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere", path("d/x\x1b[2J").c_str()), 0);
    const struct {
        std::vector<std::string> args;
        std::string err;
        int exitCode = 1;
    } cases[] = {
        {{"--png", "-c", "esc.pam"},
         "imgdefl: esc.pam: bad netpbm image: bad width: '\\033]0;owned\\007\\033[2J' is not a decimal number\n"},
        {{"--pnm", "-c", "nul.pam"}, "imgdefl: nul.pam: bad netpbm image: bad width: '1\\000and more' is not a decimal number\n"},
        {{"--pnm", "-c", oddName},
         "imgdefl: name\\033[31m\\xFF.raw: bad netpbm image: missing maxval: 'x' is not a decimal digit\n"},
        {{"-d", "gone\x1b[2J.zz"}, "imgdefl: gone\\033[2J.zz: No such file or directory\n"},
        {{"-t", "gone\x07.zz"}, "imgdefl: gone\\007.zz: No such file or directory\n"},
        {{"-r", "d"}, "imgdefl: d/x\\033[2J: is a symbolic link to no regular file; not followed\n", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
    }
}

// --- warnings give status 2 ------------------------------------------------------

Bytes tiffWithStrip(std::vector<TiffEntry> entries, const Bytes &strip, uint32_t nextDirectory = 0) {
    return tiffFile(std::move(entries), nextDirectory, strip);
}

// What libpng and libtiff take with a warning about the file's content is a
// warning of the run: status 2, as a skipped input gives, silenced by -q or
// not. A palette index that the PLTE has no entry for is drawn black, and told.
TEST_F(Cli, EveryWarningAboutAnInputMakesTheStatus2) {
    // A TIFF whose one directory names itself as the next: an IFD loop.
    std::vector<TiffEntry> loop = greyTiff(2, 1, 2);
    put("loop.tif", tiffWithStrip(loop, Bytes{0x10, 0x20}, 8));
    // Grey and one extra sample of no stated kind (ExtraSamples 0).
    std::vector<TiffEntry> extra{{256, LONG, 1, 2}, {257, LONG, 1, 1},       {258, SHORT, 2, 8 | 8 << 16},
                                 {259, SHORT, 1, 1}, {262, SHORT, 1, 1},     {273, LONG, 1, tiffDataAt(10)},
                                 {277, SHORT, 1, 2}, {278, LONG, 1, 1},      {279, LONG, 1, 4},
                                 {338, SHORT, 1, 0}};
    put("extra.tif", tiffWithStrip(extra, Bytes{1, 2, 3, 4}));
    // Grey and alpha with a tRNS, which only images without alpha may have.
    put("trns.png", pngFile(2, 1, 8, 4, {{"tRNS", Bytes{0, 0}}}, Bytes{0, 1, 2, 3, 4}));
    // Four rows of image data for an image of one row.
    put("much.png", pngFile(4, 1, 8, 0, {}, Bytes(20, 0)));
    // Indices 5 and 7 in a PLTE of two entries.
    put("palette.png", pngFile(4, 1, 8, 3, {{"PLTE", Bytes{255, 0, 0, 0, 255, 0}}}, Bytes{0, 0, 1, 5, 7}));
    const struct {
        const char *input;
        const char *warning;
    } cases[] = {
        {"loop.tif", "IFD looping"},
        {"extra.tif", "warning: the TIFF's unspecified extra sample is taken as alpha"},
        {"trns.png", "warning: libpng: tRNS: invalid with alpha channel"},
        {"much.png", "warning: libpng: IDAT: Too much image data"},
        {"palette.png", "warning: 2 pixels with a palette index beyond the PLTE's 2 entries, drawn opaque black"},
    };
    for (const auto &c : cases) {
        for (const char *format : {"--png", "--tiff"}) {
            SCOPED_TRACE(std::string(c.input) + " " + format);
            ToolResult result = run({format, "-c", c.input});
            EXPECT_EQ(result.exitCode, 2) << result.err;
            EXPECT_TRUE(contains(result.err, c.warning)) << result.err;
            EXPECT_FALSE(result.out.empty());
            result = run({"-q", format, "-c", c.input});
            EXPECT_EQ(result.exitCode, 2) << result.err;
            EXPECT_EQ(result.err, "");
        }
    }
    // The palette's pixels: its two colours, then black for the two indices
    // it has no entry for.
    const ToolResult png = run({"--png", "-c", "palette.png"});
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.out.data(), png.out.size())) << image.message;
    image.format = PNG_FORMAT_RGB;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(pixels, (Bytes{255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0}));
}

// libtiff warns for every row of a Group 4 strip that decodes wrong, and a
// few bytes of strip can stand for any number of rows: the warnings kept stay
// a few lines, however many rows the file declares (here 20,000; one of a
// billion rows took gigabytes before the tool capped them).
TEST_F(Cli, AWarningForEveryRowIsCountedNotKept) {
    const Bytes strip{0x30, 0x88, 0xf8, 0x28, 0x4b, 0x08, 0xd2, 0x30, 0x56, 0x12, 0xa0, 0x81, 0x10, 0x22, 0x87, 0x8d};
    const std::vector<TiffEntry> fax{{256, LONG, 1, 13},  {257, LONG, 1, 20000}, {258, SHORT, 1, 1},
                                     {259, SHORT, 1, 4},  {262, SHORT, 1, 0},    {273, LONG, 1, tiffDataAt(9)},
                                     {277, SHORT, 1, 1},  {278, LONG, 1, 20000}, {279, LONG, 1, uint32_t(strip.size())}};
    put("fax.tif", tiffFile(fax, 0, strip));
    for (const char *format : {"--png", "--tiff"}) {
        SCOPED_TRACE(format);
        const ToolResult result = run({format, "-c", "fax.tif"});
        EXPECT_EQ(result.exitCode, 2) << result.err.substr(0, 2000);
        EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 20) << result.err.substr(0, 2000);
        EXPECT_TRUE(contains(result.err, "more warnings not shown")) << result.err.substr(0, 2000);
        EXPECT_FALSE(result.out.empty());
    }
}

// A refusal always says why: libtiff's reason, or the tool's own where libtiff
// gives none.
TEST_F(Cli, ARefusedTiffSaysWhy) {
    std::vector<TiffEntry> huge{{256, LONG, 1, 4},      {257, LONG, 1, 4},  {258, SHORT, 1, 65535},
                                {259, SHORT, 1, 1},     {262, SHORT, 1, 2}, {273, LONG, 1, 200},
                                {277, SHORT, 1, 65535}, {278, LONG, 1, 4},  {279, LONG, 1, 16}};
    put("huge.tif", tiffFile(huge));
    put("cut.tif", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 9});
    put("nowhere.tif", Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0});
    for (const char *input : {"huge.tif", "cut.tif", "nowhere.tif"}) {
        SCOPED_TRACE(input);
        const ToolResult result = run({"--png", "-c", input});
        EXPECT_EQ(result.exitCode, 1);
        const std::string last = result.err.substr(result.err.rfind("imgdefl: "));
        EXPECT_FALSE(std::regex_search(last, std::regex(": \n$"))) << result.err;
        EXPECT_GT(last.size(), std::string("imgdefl: ") .size() + strlen(input) + 20) << result.err;
    }
}

}  // namespace
