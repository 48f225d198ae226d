// imgdefl --png and --tiff over inputs of any size: the input is read a row at
// a time and the file written as it goes, so a raster of 200 MB, from a file or
// a pipe, as netpbm, PNG or TIFF, to either format, verified or not, keeps the
// tool's peak memory small. And the files so written are, byte for byte, the
// files made here from the whole raster at once: the PNG from its filtered
// image and the module's stream of it, the TIFF by libtiff from the module's
// stream of each predicted strip.
#include "tests/cli/cli_harness.h"

#include <png.h>
#include <tiffio.h>

#include "filter/imgdefl.h"
#include "host/cli/image/image_file.h"
#include "host/cli/image/image_output.h"
#include "host/cli/image/png_filter.h"
#include "tests/cli/image_shape.h"

namespace {

using namespace cli_harness;

// --- the files read back here, a row at a time ---------------------------------

struct PngBytes {
    const Bytes *file;
    size_t at = 0;
};

void pngBytesRead(png_structp png, png_bytep out, size_t count) {
    auto *source = static_cast<PngBytes *>(png_get_io_ptr(png));
    if (count > source->file->size() - source->at) png_error(png, "truncated");
    memcpy(out, source->file->data() + source->at, count);
    source->at += count;
}

void pngTestError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Each row of the PNG in file, as libpng gives it without transformations, to
// check(y, row, rowBytes); the rows counted into *rows.
template <typename Check>
bool readPngRows(png_structp png, png_infop info, Check &check, uint32_t *rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    Bytes row(rowBytes);
    for (png_uint_32 y = 0; y < height; y++) {
        png_read_row(png, row.data(), nullptr);
        check(y, row.data(), rowBytes);
        ++*rows;
    }
    png_read_end(png, nullptr);
    return true;
}

template <typename Check>
uint32_t forEachPngRow(const Bytes &file, Check check) {
    PngBytes source{&file};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngTestError, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &source, pngBytesRead);
    uint32_t rows = 0;
    EXPECT_TRUE(readPngRows(png, info, check, &rows)) << "libpng cannot read the PNG";
    png_destroy_read_struct(&png, &info, nullptr);
    return rows;
}

template <typename Check>
uint32_t forEachTiffRow(const std::string &file, Check check) {
    TIFF *tiff = TIFFOpen(file.c_str(), "r");
    EXPECT_NE(tiff, nullptr) << "libtiff cannot open " << file;
    if (tiff == nullptr) return 0;
    uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    Bytes row(size_t(TIFFScanlineSize64(tiff)));
    uint32_t rows = 0;
    for (uint32_t y = 0; y < height; y++, rows++) {
        if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) break;
        check(y, row.data(), row.size());
    }
    TIFFClose(tiff);
    return rows;
}

// --- peak memory -----------------------------------------------------------------------

// A P6 raster of 5000 x 13334 pixels (200 MB), two different rows over and
// over: made on the fly for a pipe, written once for a file. The rows are
// ramps that compress well, so that the files the test holds stay small: the
// test forks the tool, whose peak counts the test's own pages until it runs.
TEST_F(Cli, A200MBRasterBecomesAPngAndATiffInLittleMemoryFromAFileOrAPipe) {
    constexpr uint32_t WIDTH = 5000, HEIGHT = 13334;
    constexpr size_t ROW = size_t(WIDTH) * 3;
    Bytes block(2 * ROW);
    for (size_t x = 0; x < ROW; x++) {
        block[x] = uint8_t(x * 7 + x / 3 % 50);
        block[ROW + x] = uint8_t(x * 5 + x / 5 % 70);
    }
    const Bytes header = bytesOf("P6 " + std::to_string(WIDTH) + " " + std::to_string(HEIGHT) + " 255\n");
    {
        std::ofstream big(path("big.ppm"), std::ios::binary);
        big.write(reinterpret_cast<const char *>(header.data()), std::streamsize(header.size()));
        for (uint32_t i = 0; i < HEIGHT / 2; i++)
            big.write(reinterpret_cast<const char *>(block.data()), std::streamsize(block.size()));
    }
    ToolOptions fromFile, fromPipe;
    fromPipe.input = header;
    fromPipe.inputBlock = block;
    fromPipe.inputRepeats = HEIGHT / 2;
    // AddressSanitizer's quarantine of freed blocks is no memory of the tool's.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string noQuarantine = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0";
    fromFile.env.push_back(noQuarantine);
    fromPipe.env.push_back(noQuarantine);
    const auto expectSmall = [](const ToolResult &result) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The sanitized build's bound leaves room for the sanitizer's own memory
        // (libtiff's strip buffers, freed and taken again, brought a TIFF input
        // to 65 MB under AddressSanitizer); with an image of 200 MB, it still
        // shows that no image is held whole.
        EXPECT_LT(result.maxRssKiB, (SANITIZED ? 96 : 32) * 1024) << "peak RSS in KiB";
    };
    const auto expectRows = [&](uint32_t y, const uint8_t *row, size_t size) {
        ASSERT_EQ(size, ROW);
        if (memcmp(row, block.data() + (y % 2) * ROW, ROW) != 0) FAIL() << "row " << y << " differs";
    };

    // From the netpbm file and from the pipe: the same files.
    const struct {
        const char *what;
        std::vector<std::string> args;
        const ToolOptions &options;
        const char *output;  // the file written, or null: standard output
    } fromRaster[] = {
        {"PNG from a file", {"--png", "big.ppm"}, fromFile, "big.png"},
        {"PNG from a pipe, verified, to standard output", {"--png", "--verify", "-c"}, fromPipe, nullptr},
        {"TIFF from a file, verified, 4 strips at a time", {"--tiff", "--verify", "-T", "4", "big.ppm"}, fromFile,
         "big.tif"},
        {"TIFF from a pipe to standard output", {"--tiff", "-c"}, fromPipe, nullptr},
    };
    Bytes png, tiff;
    for (const auto &c : fromRaster) {
        SCOPED_TRACE(c.what);
        const ToolResult result = run(c.args, c.options);
        expectSmall(result);
        const Bytes file = c.output ? get(c.output) : result.out;
        Bytes &first = c.args[0] == "--png" ? png : tiff;
        if (first.empty()) first = file;
        EXPECT_TRUE(file == first) << "every way gives the same file";
    }
    fs::remove(path("big.ppm"));
    EXPECT_EQ(forEachPngRow(png, expectRows), HEIGHT);
    EXPECT_EQ(forEachTiffRow(path("big.tif"), expectRows), HEIGHT);

    // The PNG and the TIFF as inputs, whose pixels are 200 MB again: libpng
    // reads a row at a time, libtiff from the file or a scratch copy of the pipe.
    ToolOptions pngPipe, tiffPipe;
    pngPipe.input = png;
    tiffPipe.input = tiff;
    for (ToolOptions *options : {&pngPipe, &tiffPipe}) options->env.push_back(noQuarantine);
    const struct {
        const char *what;
        std::vector<std::string> args;
        const ToolOptions &options;
        const char *output;
        const Bytes &expected;
    } fromFiles[] = {
        {"TIFF from the PNG file, verified", {"--tiff", "--verify", "-o", "again.tif", "big.png"}, fromFile,
         "again.tif", tiff},
        {"TIFF from the PNG on a pipe", {"--tiff", "-c"}, pngPipe, nullptr, tiff},
        {"PNG from the TIFF file, verified", {"--png", "--verify", "-o", "again.png", "big.tif"}, fromFile,
         "again.png", png},
        {"PNG from the TIFF on a pipe, verified", {"--png", "--verify", "-c"}, tiffPipe, nullptr, png},
    };
    for (const auto &c : fromFiles) {
        SCOPED_TRACE(c.what);
        const ToolResult result = run(c.args, c.options);
        expectSmall(result);
        EXPECT_TRUE((c.output ? get(c.output) : result.out) == c.expected) << "the same file as from the raster";
        if (c.output) fs::remove(path(c.output));
    }
}

// --- the files of the whole raster -------------------------------------------------------

// The PNG of the whole raster: header, the module's stream of every filtered
// row in chunks of the filter's pieces, IEND.
Bytes wholePng(const Raster &raster) {
    Bytes image;
    filterPngImage(raster, raster.bits == 1 ? PngFilter::NONE : PngFilter::ADAPTIVE, &image);
    const Bytes stream = moduleStream(image);
    Bytes file = pngHead(raster);
    for (size_t at = 0; at < stream.size(); at += OUTPUT_PIECE_SIZE)
        appendPngChunk(&file, "IDAT", stream.data() + at,
                       uint32_t(std::min<size_t>(OUTPUT_PIECE_SIZE, stream.size() - at)));
    appendPngChunk(&file, "IEND", nullptr, 0);
    return file;
}

// The TIFF of the whole raster, written here with libtiff from the module's
// stream of each strip after the predictor.
Bytes wholeTiff(const Raster &raster, uint32_t requestedRows, const std::string &file) {
    const uint32_t stripRows = tiffStripRows(raster, requestedRows);
    const bool predictor = tiffUsesPredictor(raster, TiffPredictor::DEFAULT);
    TIFF *tiff = TIFFOpen(file.c_str(), "wb");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, raster.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, raster.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(raster.bits));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(raster.channels));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 raster.bits == 1 ? PHOTOMETRIC_MINISWHITE
                                  : raster.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, stripRows);
    TIFFSetField(tiff, TIFFTAG_SOFTWARE, "imgdefl");
    if (predictor) TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (raster.channels == 2 || raster.channels == 4) {
        const uint16_t alpha[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), alpha);
    }
    const size_t rowBytes = raster.rowBytes();
    for (uint32_t strip = 0; strip * stripRows < raster.height; strip++) {
        const uint32_t rows = std::min(stripRows, raster.height - strip * stripRows);
        const uint8_t *first = raster.rows() + size_t(strip) * stripRows * rowBytes;
        Bytes data(first, first + size_t(rows) * rowBytes);
        if (predictor) applyHorizontalPredictor(data.data(), rows, raster);
        Bytes stream = moduleStream(data);
        EXPECT_GE(TIFFWriteRawStrip(tiff, strip, stream.data(), tmsize_t(stream.size())), 0);
    }
    EXPECT_TRUE(TIFFWriteDirectory(tiff));
    TIFFClose(tiff);
    return readFile(file);
}

TEST_F(Cli, ImageFilesWrittenARowAtATimeAreTheFilesOfTheWholeRaster) {
    const ImageShape shapes[] = {
        {"smooth.ppm", "P6 317 150 255\n", 317, 150, 3, 8},
        {"noise16.pgm", "P5 90 70 65535\n", 90, 70, 1, 16},
        {"page.pbm", "P4 1003 90\n", 1003, 90, 1, 1},
        {"rgba.pam", pamHeader(64, 300, 4, 255, "RGB_ALPHA"), 64, 300, 4, 8},
    };
    uint32_t seed = 80;
    for (const ImageShape &s : shapes) {
        SCOPED_TRACE(s.name);
        const size_t rowBytes = s.rowBytes();
        Bytes rows = s.bits == 8 ? rasterBytes(s.rasterSize(), seed++) : randomBytes(s.rasterSize(), seed++);
        // The padding bits of bilevel rows carry no pixel; a PNG read back keeps none.
        if (s.width % 8 != 0 && s.bits == 1)
            for (size_t at = rowBytes - 1; at < rows.size(); at += rowBytes) rows[at] &= uint8_t(0xFF00u >> (s.width % 8));
        const Bytes input = netpbmFile(s, rows);
        put(s.name, input);
        const Raster raster = s.raster(&rows);
        const Bytes png = wholePng(raster);
        const Bytes tiff = wholeTiff(raster, 0, path("whole.tif"));
        const Bytes tiff7 = wholeTiff(raster, 7, path("whole7.tif"));
        // libpng hands a bilevel row over with its padding bits cleared, which
        // the tool's inversion (PNG's 0 is black) sets: the TIFF of a PNG input
        // has them set, as the whole-image reading gave.
        Bytes rowsOfPng = rows;
        if (s.width % 8 != 0 && s.bits == 1)
            for (size_t at = rowBytes - 1; at < rowsOfPng.size(); at += rowBytes) rowsOfPng[at] |= uint8_t(0xFFu >> (s.width % 8));
        const Bytes tiffOfPng = wholeTiff(s.raster(&rowsOfPng), 0, path("whole_of_png.tif"));
        put("whole.png", png);
        const ToolOptions none;
        ToolOptions piped, pngPiped, tiffPiped;
        piped.input = input;
        pngPiped.input = png;
        tiffPiped.input = tiff;
        const struct {
            const char *what;
            std::vector<std::string> args;
            const ToolOptions &options;
            const Bytes &expected;
        } cases[] = {
            {"PNG from the file", {"--png", "-c", s.name}, none, png},
            {"PNG from a pipe, verified", {"--png", "--verify", "-c"}, piped, png},
            {"TIFF from the file, verified", {"--tiff", "--verify", "-c", s.name}, none, tiff},
            {"TIFF from a pipe", {"--tiff", "-c"}, piped, tiff},
            {"TIFF of 7-row strips, 3 at a time", {"--tiff", "--strip-rows=7", "-T", "3", "-c", s.name}, none, tiff7},
            {"TIFF from the PNG file", {"--tiff", "-c", "whole.png"}, none, tiffOfPng},
            {"TIFF from the PNG on a pipe, verified", {"--tiff", "--verify", "-c"}, pngPiped, tiffOfPng},
            {"PNG from the TIFF file, verified", {"--png", "--verify", "-c", "whole.tif"}, none, png},
            {"PNG from the TIFF on a pipe", {"--png", "-c"}, tiffPiped, png},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            const ToolResult result = run(c.args, c.options);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(result.out == c.expected) << "the file differs from the whole raster's";
        }
    }
}

}  // namespace

// An input that runs out or breaks after rows have been written: the file
// under way is dropped, whatever the formats, and the reader's reason is told.
TEST_F(Cli, AnImageThatBreaksMidwayLeavesNoFile) {
    constexpr uint32_t WIDTH = 300, HEIGHT = 400;
    const Bytes rows = rasterBytes(size_t(WIDTH) * 3 * HEIGHT, 9);
    const Bytes ppm = netpbmFile("P6 300 400 255\n", rows);
    put("whole.ppm", ppm);
    ASSERT_EQ(run({"--png", "whole.ppm"}).exitCode, 0);
    ASSERT_EQ(run({"--tiff", "--strip-rows=16", "whole.ppm"}).exitCode, 0);
    const Bytes png = get("whole.png"), tiff = get("whole.tif");
    fs::remove(path("whole.ppm"));
    const auto firstHalf = [](const Bytes &bytes, size_t keep) { return Bytes(bytes.begin(), bytes.begin() + long(keep)); };
    ToolOptions cutPpm, cutPng, brokenTiff;
    cutPpm.input = firstHalf(ppm, ppm.size() / 2);
    cutPng.input = firstHalf(png, png.size() / 2);
    // The last strips' data overwritten: libtiff finds the directory, then
    // cannot decode a strip when its rows come.
    brokenTiff.input = tiff;
    for (size_t at = tiff.size() / 2; at < tiff.size() * 3 / 4; at++) brokenTiff.input[at] ^= 0x5A;
    const std::string expectedPpm = "imgdefl: standard input: bad netpbm image: raster truncated: expected " +
                                    std::to_string(rows.size()) + " bytes, got ";
    const struct {
        const char *what;
        const ToolOptions &options;
        const char *option;
        std::string message;  // what standard error starts with
    } cases[] = {
        {"netpbm cut short, to a PNG", cutPpm, "--png", expectedPpm},
        {"netpbm cut short, to a TIFF", cutPpm, "--tiff", expectedPpm},
        {"PNG cut short, to a TIFF", cutPng, "--tiff", "imgdefl: standard input: bad PNG image: "},
        {"TIFF with broken strips, to a PNG", brokenTiff, "--png", "imgdefl: standard input: bad TIFF image: row "},
    };
    const Names before = listing();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *verify : {"-q", "--verify"}) {
            const ToolResult result = run({c.option, verify, "-o", "out"}, c.options);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
            EXPECT_EQ(listing(), before) << "no output and no temporary file is left";
        }
    }
}
