// imgdefl --png and --tiff run as a person runs them, in a fresh folder per
// test. Every file the tool writes is read back here with libpng and libtiff
// (no transformation asked of them) and compared pixel for pixel with the
// input; the image data in the files is checked against the module's own
// stream of the rows; the readers people use (pngcheck, tiffinfo, Pillow) must
// take the files; refused inputs must say why and leave nothing behind.
#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/cli/image/image_file.h"
#include "host/cli/image/image_output.h"
#include "host/cli/image/png_filter.h"
#include "tests/cli/image_shape.h"
#include "tests/cli/tiff_oracle.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// What one child process left behind. exitCode keeps -1 when the process did not exit by itself,
// for instance when a signal killed it, so such an end matches none of the statuses the tests
// expect.
struct Ran {
    int exitCode = -1;
    std::string out, err;
};

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, just like
// an empty file, so a comparison of two results means something only beside a check of the exit
// status that produced them.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// --- what the test reads back, with the libraries alone --------------------------

// A PNG as libpng decodes it without transformations: rows in PNG's own terms
// (bilevel 0 = black, 16-bit big-endian), and the chunks as they lie in the file.
struct PngFile {
    png_uint_32 width = 0, height = 0;
    // colourType and interlace start at -1 because 0 is a real value of both (grey, not
    // interlaced): a file that was not decoded must not pass for a grey one.
    int bitDepth = 0, colourType = -1, interlace = -1;
    Bytes rows;
    std::vector<std::string> chunks;  // chunk types in file order
    std::vector<uint32_t> idatSizes;
    Bytes idat;                       // the image data, IDAT after IDAT
    // Empty after a full decode. Otherwise it holds libpng's message, or the reason why the file
    // could not be opened; callers look here before they trust rows.
    std::string error;
};

// libpng requires that an error handler does not return. This one keeps the message in the PngFile
// that decodePng registered as the error pointer, then jumps back to the setjmp in pngTestDecode.
void pngTestError(png_structp png, png_const_charp text) {
    static_cast<PngFile *>(png_get_error_ptr(png))->error = text;
    png_longjmp(png, 1);
}

// The part of the decoding that libpng may leave by longjmp, in a function of its own: no local
// here has a destructor that a jump would skip, and the results go straight into the caller's
// PngFile. Returns false after such a jump, when the fields may be partly filled.
bool pngTestDecode(png_structp png, png_infop info, PngFile *file) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    png_get_IHDR(png, info, &file->width, &file->height, &file->bitDepth, &file->colourType, &file->interlace, nullptr,
                 nullptr);
    const size_t rowBytes = png_get_rowbytes(png, info);
    file->rows.resize(rowBytes * file->height);
    for (png_uint_32 y = 0; y < file->height; y++) png_read_row(png, file->rows.data() + y * rowBytes, nullptr);
    // Reads on past the last row to IEND, so that damage after the pixels is an error too.
    png_read_end(png, nullptr);
    return true;
}

// Reads the file twice, by two means: first its own walk over the chunks, which records their
// types and collects the compressed image data, then libpng for the pixels. The chunk lists are
// therefore filled even when libpng rejects the file, and a test can compare the stored stream
// apart from its decoded rows.
PngFile decodePng(const std::string &path) {
    PngFile file;
    const std::string bytes = slurp(path);
    // The walk starts behind the 8-byte signature. Each chunk takes 12 bytes besides its data
    // (length, type, CRC), so the loop goes on only while a smallest chunk still fits.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
        const uint32_t size = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        const std::string type = bytes.substr(at + 4, 4);
        file.chunks.push_back(type);
        if (type == "IDAT") {
            file.idatSizes.push_back(size);
            // The length is what the file claims, so the copy is cut at the end of the file. The
            // loop's condition leaves at least 4 bytes behind the type, so the subtraction cannot
            // wrap.
            file.idat.insert(file.idat.end(), p + 8, p + 8 + std::min<size_t>(size, bytes.size() - at - 8));
        }
        // Length, type, data, CRC: an IHDR at 8 with 13 bytes of data puts the next chunk at 8 +
        // 12 + 13 = 33. The length is widened before the sum, so that a length near 2^32 is not
        // wrapped in 32 bits.
        at += 12 + size_t(size);
    }
    FILE *in = fopen(path.c_str(), "rb");
    if (in == nullptr) {
        file.error = "cannot open " + path;
        return file;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &file, pngTestError, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, in);
    // A failed decode must not look like success to callers that test error alone, so a failure
    // without a message gets one here.
    if (!pngTestDecode(png, info, &file) && file.error.empty()) file.error = "libpng failed";
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(in);
    return file;
}

// A TIFF as libtiff decodes it, 16-bit samples turned big-endian to compare
// with netpbm rasters, and its strips as stored.
struct TiffFile {
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    uint16_t samples = 0, bits = 0, photometric = 0, compression = 0, predictor = 0, planar = 0;
    uint16_t extraCount = 0, extraKind = 0;
    bool bigEndian = false;
    Bytes rows;
    std::vector<Bytes> strips;
    // False until the file is open, and false again as soon as a row or a raw strip cannot be
    // read.
    bool ok = false;
};

// Collects two views of the file: the rows as libtiff decodes them, with any predictor undone, and
// each strip's compressed bytes as they lie in the file. The first is compared with the input's
// pixels, the second with streams made by the module. When the file cannot be opened, the result
// is returned with ok still false.
TiffFile decodeTiff(const std::string &path) {
    TiffFile file;
    TIFF *tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) return file;
    uint16_t *extraKinds = nullptr;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &file.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &file.height);
    // The Defaulted calls supply TIFF's default for a tag that the file leaves out, so a file
    // without a Predictor tag reports 1, PREDICTOR_NONE.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &file.rowsPerStrip);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &file.samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &file.bits);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &file.photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &file.compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &file.predictor);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &file.planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &file.extraCount, &extraKinds);
    // The array belongs to libtiff and is gone after TIFFClose, so the one value needed is copied
    // while the file is open.
    if (file.extraCount > 0) file.extraKind = extraKinds[0];
    file.bigEndian = TIFFIsBigEndian(tiff);
    const size_t rowBytes = size_t(TIFFScanlineSize64(tiff));
    file.rows.resize(rowBytes * file.height);
    file.ok = true;
    // Stops at the first row that libtiff cannot decode; the rows after it stay zero.
    for (uint32_t y = 0; y < file.height && file.ok; y++)
        file.ok = TIFFReadScanline(tiff, file.rows.data() + y * rowBytes, y, 0) >= 0;
    // libtiff hands 16-bit samples over in the host's byte order, whatever the file's. Taking each
    // as a number and storing its high byte first gives the order of netpbm on any host: the
    // sample 0x1234 becomes the bytes 12 34. memcpy keeps the access free of alignment and
    // aliasing trouble.
    if (file.bits == 16)
        for (size_t i = 0; i + 1 < file.rows.size(); i += 2) {
            uint16_t value;
            memcpy(&value, &file.rows[i], 2);
            file.rows[i] = uint8_t(value >> 8);
            file.rows[i + 1] = uint8_t(value);
        }
    // The raw read returns a strip's stored bytes without decompressing them. The byte counts say
    // how large each buffer must be; their array is libtiff's and is not freed here.
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tiff); s++) {
        uint64_t *counts = nullptr;
        TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts);
        Bytes strip(static_cast<size_t>(counts[s]));
        if (TIFFReadRawStrip(tiff, s, strip.data(), tmsize_t(strip.size())) < 0) file.ok = false;
        file.strips.push_back(strip);
    }
    TIFFClose(tiff);
    return file;
}

Bytes inverted(Bytes bytes) {
    for (uint8_t &b : bytes) b = uint8_t(~b);
    return bytes;
}

// Bilevel rows with the padding bits at each row's end cleared: they carry no
// pixel, and no reader promises to keep them.
Bytes clearPadding(Bytes rows, uint32_t width, size_t rowBytes) {
    // A width that is a multiple of 8 has no padding, and must leave here: a shift by 0 below
    // would give the mask 0x00 and clear eight real pixels at the end of each row.
    if (width % 8 == 0) return rows;
    // The mask keeps the leading width % 8 bits of a row's last byte. For width 1001, 1001 % 8 =
    // 1, and 0xFF00 >> 1 = 0x7F80, whose low byte 0x80 keeps the single pixel there and clears 7
    // bits.
    const uint8_t keep = uint8_t(0xFF00u >> (width % 8));
    for (size_t at = rowBytes - 1; at < rows.size(); at += rowBytes) rows[at] &= keep;
    return rows;
}

// The reference for compressed data: the module is run here in the test's own process, and the
// tool's IDAT data or strips must equal the result byte for byte. A negative finish status is
// reported as a failure, but the stream is returned all the same.
Bytes moduleStream(const Bytes &data) {
    const ModuleRun run = compressWithModule(data, randomSizes(7, 1, 65535));
    EXPECT_GE(run.finishStatus, 0);
    return run.stream;
}

// --- the folder and the tool -------------------------------------------------------

class ImageFiles : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in the string it is given, so pattern holds the real folder's name
    // afterwards and must be writable. An empty TMPDIR counts as unset.
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/imgdefl-image-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw for a file that cannot be removed, so
        // trouble in cleaning up does not change a test's result.
        fs::remove_all(dir_, ignored);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before any program is started on it.
    void put(const std::string &name, const Bytes &bytes) {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    bool exists(const std::string &name) const { return fs::exists(path(name)); }
    // The names in the folder, dot files included, so a temporary file left by the tool would
    // show. They are sorted because a directory is read in no fixed order, while the tests compare
    // a listing from before a run with one from after it.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A program in the folder, its standard output and error caught in files.
    Ran command(const std::vector<std::string> &argv) {
        Ran run;
        // Files rather than pipes take the output: the parent can wait first and read afterwards,
        // and the child does not block on a full pipe however much it writes.
        const std::string outPath = path(".out"), errPath = path(".err");
        const pid_t pid = fork();
        // The child leaves by _exit alone, which runs no exit handlers and flushes no buffers
        // inherited from the test process. The statuses 120, 121 and 122 tell a failed chdir, a
        // failed redirection and a failed exec apart from the statuses expected of the tool.
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(120);
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Standard input is empty, so a program that reads it sees its end at once and does
            // not wait for the terminal.
            const int in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0) _exit(121);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char *> args;
            // The pointers lead into argv's strings, which outlive the call; execvp takes them as
            // non-const but does not write to them. It needs the null that is added at the end,
            // and looks up a name without a slash in PATH, which is how pngcheck or sh are found.
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(122);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
        run.out = slurp(outPath);
        run.err = slurp(errPath);
        // The captured files lie in the same folder as the images, so they are removed before
        // returning; otherwise listing() would count them as something the tool left.
        fs::remove(outPath);
        fs::remove(errPath);
        return run;
    }
    // Takes its arguments by value, since it puts the program's path in front of them; the
    // caller's vector stays as it was.
    Ran tool(std::vector<std::string> args) {
        args.insert(args.begin(), IMGDEFL_CLI_PATH);
        return command(args);
    }

    std::string dir_;
};

const std::vector<ImageShape> &shapes() {
    // One entry per layout the tests go through: bilevel, and 8 or 16 bits with one to four
    // channels, from plain netpbm and from PAM. The width 1001 is not a multiple of 8 on purpose
    // of the padding checks: 126 bytes hold 1008 bits, so 7 of them carry no pixel.
    static const std::vector<ImageShape> all = {
        {"bilevel.pbm", "P4\n1001 40\n", 1001, 40, 1, 1},
        {"grey.pgm", "P5 300 200 255\n", 300, 200, 1, 8},
        {"grey16.pgm", "P5 150 101 65535\n", 150, 101, 1, 16},
        {"rgb.ppm", "P6 256 256 255\n", 256, 256, 3, 8},
        {"rgb16.ppm", "P6 100 70 65535\n", 100, 70, 3, 16},
        {"grey.pam", pamHeader(99, 77, 1, 255, "GRAYSCALE"), 99, 77, 1, 8},
        {"ga.pam", pamHeader(120, 90, 2, 255, "GRAYSCALE_ALPHA"), 120, 90, 2, 8},
        {"ga16.pam", pamHeader(99, 101, 2, 65535, "GRAYSCALE_ALPHA"), 99, 101, 2, 16},
        {"rgb.pam", pamHeader(64, 64, 3, 255, "RGB"), 64, 64, 3, 8},
        {"rgba.pam", pamHeader(200, 150, 4, 255, "RGB_ALPHA"), 200, 150, 4, 8},
        {"rgba16.pam", pamHeader(61, 59, 4, 65535, "RGB_ALPHA"), 61, 59, 4, 16},
    };
    return all;
}

int pngColourType(uint32_t channels) {
    // Indexed by the number of channels, 1 to 4; the entry at 0 just fills the place.
    static const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
    return types[channels];
}

// The PNG at name must hold exactly raster (netpbm rows) in the kind's shape.
void expectPngOf(const std::string &file, const ImageShape &k, const Bytes &raster) {
    SCOPED_TRACE(file);
    const PngFile png = decodePng(file);
    // An ASSERT in a helper ends the helper, not the test that called it: the checks below are
    // skipped and the test goes on to its next step.
    ASSERT_EQ(png.error, "");
    EXPECT_EQ(png.width, k.width);
    EXPECT_EQ(png.height, k.height);
    EXPECT_EQ(png.bitDepth, int(k.bits));
    EXPECT_EQ(png.colourType, pngColourType(k.channels));
    EXPECT_EQ(png.interlace, PNG_INTERLACE_NONE);
    ASSERT_FALSE(png.chunks.empty());
    EXPECT_EQ(png.chunks.front(), "IHDR");
    EXPECT_EQ(png.chunks.back(), "IEND");
    const size_t rowBytes = k.rowBytes();
    // PNG's grey 0 is black, netpbm's bilevel 1 is.
    const Bytes expected = k.bits == 1 ? clearPadding(inverted(raster), k.width, rowBytes) : raster;
    // Padding is cleared on both sides. The expected rows were inverted bytewise, padding
    // included, so bits that carry no pixel could otherwise differ.
    const Bytes actual = k.bits == 1 ? clearPadding(png.rows, k.width, rowBytes) : png.rows;
    EXPECT_TRUE(actual == expected) << "the PNG's pixels differ from the input's";
}

// Checks the tags and then the pixels of a TIFF against the netpbm rows. Bilevel rows need no
// inversion here, unlike in expectPngOf: the file is MinIsWhite, in which 1 is black as in netpbm.
// libtiff has already undone the predictor in the decoded rows, so the predictor tag is checked on
// its own.
void expectTiffOf(const std::string &file, const ImageShape &k, const Bytes &raster, uint16_t predictor) {
    SCOPED_TRACE(file);
    const TiffFile tiff = decodeTiff(file);
    ASSERT_TRUE(tiff.ok) << "libtiff cannot read it";
    EXPECT_EQ(tiff.width, k.width);
    EXPECT_EQ(tiff.height, k.height);
    EXPECT_EQ(tiff.samples, k.channels);
    EXPECT_EQ(tiff.bits, k.bits);
    EXPECT_EQ(tiff.compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(tiff.planar, PLANARCONFIG_CONTIG);
    EXPECT_EQ(tiff.predictor, predictor);
    EXPECT_EQ(tiff.photometric, k.bits == 1      ? PHOTOMETRIC_MINISWHITE
                                : k.channels >= 3 ? PHOTOMETRIC_RGB
                                                  : PHOTOMETRIC_MINISBLACK);
    // Two and four channels are grey or RGB with alpha, and the alpha is the one extra sample; one
    // and three channels have none.
    EXPECT_EQ(tiff.extraCount, k.channels % 2 == 0 ? 1 : 0);
    if (tiff.extraCount == 1) {
        EXPECT_EQ(tiff.extraKind, EXTRASAMPLE_UNASSALPHA);
    }
    const size_t rowBytes = k.rowBytes();
    const Bytes expected = k.bits == 1 ? clearPadding(raster, k.width, rowBytes) : raster;
    const Bytes actual = k.bits == 1 ? clearPadding(tiff.rows, k.width, rowBytes) : tiff.rows;
    EXPECT_TRUE(actual == expected) << "the TIFF's pixels differ from the input's";
}

// --- every input kind, both ways ------------------------------------------------------

TEST_F(ImageFiles, EveryInputKindBecomesAPngAndATiffWithItsPixels) {
    uint32_t seed = 40;
    std::vector<std::string> written;
    for (const ImageShape &k : shapes()) {
        SCOPED_TRACE(k.name);
        const Bytes raster = rasterBytes(k.rasterSize(), seed++);
        put(k.name, netpbmFile(k, raster));
        // The extension goes into the stem because two inputs may share a name without it:
        // grey.pgm and grey.pam become grey_pgm and grey_pam, whose outputs do not collide.
        const std::string stem = fs::path(k.name).stem().string() + "_" + fs::path(k.name).extension().string().substr(1);
        ASSERT_EQ(tool({"--png", "--verify", "-o", stem + ".png", k.name}).exitCode, 0);
        ASSERT_EQ(tool({"--tiff", "--verify", "-o", stem + ".tif", k.name}).exitCode, 0);
        // Horizontal differences are taken between whole samples of 8 or 16 bits, so bilevel files
        // are expected without a predictor.
        const uint16_t predictor = k.bits == 1 ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL;
        expectPngOf(path(stem + ".png"), k, raster);
        expectTiffOf(path(stem + ".tif"), k, raster, predictor);

        // The written files as inputs: PNG into TIFF and TIFF into PNG.
        Ran run = tool({"--tiff", "--verify", "-o", stem + ".from_png.tif", stem + ".png"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        run = tool({"--png", "--verify", "-o", stem + ".from_tif.png", stem + ".tif"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // The converted files are compared with the first raster, not with the file they came
        // from, so an error that both directions share still shows as a difference.
        expectTiffOf(path(stem + ".from_png.tif"), k, raster, predictor);
        expectPngOf(path(stem + ".from_tif.png"), k, raster);
        written.insert(written.end(), {stem + ".png", stem + ".tif", stem + ".from_png.tif", stem + ".from_tif.png"});
    }

    // The readers people use take every file.
    std::vector<std::string> pngs, tiffs;
    // Sorts the names by extension: the conditional yields one of the two vectors itself, and the
    // name is added to that one.
    for (const std::string &name : written) (name.ends_with(".png") ? pngs : tiffs).push_back(name);
    std::vector<std::string> args{"pngcheck", "-q"};
    args.insert(args.end(), pngs.begin(), pngs.end());
    Ran run = command(args);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const std::string &name : tiffs) {
        // With -D tiffinfo reads and decompresses the image data too. libtiff's warnings go to
        // standard error, so that must be empty besides the status being 0.
        run = command({"tiffinfo", "-D", name});
        EXPECT_EQ(run.exitCode, 0) << name << ": " << run.err;
        EXPECT_EQ(run.err, "") << name;
    }
    // Image.open reads little more than the header; load() makes Pillow decode the pixels. One
    // line is printed per file, and their number is compared with the number of files below, so
    // the script must have got through the whole list.
    std::string script = "import sys\nfrom PIL import Image\nfor name in sys.argv[1:]:\n"
                         "    image = Image.open(name)\n    image.load()\n    print(name, image.mode, *image.size)\n";
    // Debian 12's Pillow has no mode for a TIFF of 16-bit grey and alpha, from
    // any writer; every other file must open.
    std::vector<std::string> forPillow;
    for (const std::string &name : written)
        if (!(name.starts_with("ga16_") && name.ends_with(".tif"))) forPillow.push_back(name);
    args = {"/usr/bin/python3", "-c", script};
    args.insert(args.end(), forPillow.begin(), forPillow.end());
    run = command(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(size_t(std::count(run.out.begin(), run.out.end(), '\n')), forPillow.size()) << run.out;
}

TEST_F(ImageFiles, RealPhotographsAndAScannedPage) {
    const struct {
        const char *file;
        ImageShape kind;
    } images[] = {
        {"photo.rgb", {"photo_rgb.ppm", "P6\n741 1000\n255\n", 741, 1000, 3, 8}},
        {"photo.grey", {"photo_grey.pgm", "P5\n512 2048\n255\n", 512, 2048, 1, 8}},
        {"photo.rgba", {"photo_rgba.pam", pamHeader(512, 1024, 4, 255, "RGB_ALPHA"), 512, 1024, 4, 8}},
        {"photo.bilevel", {"photo_bilevel.pbm", "P4\n2822 2822\n", 2822, 2822, 1, 1}},
    };
    const std::vector<std::string> corpus = rasterCorpus();
    ASSERT_EQ(corpus.size(), std::size(images)) << "tests/make_test_data.sh makes the test rasters";
    for (const auto &image : images) {
        SCOPED_TRACE(image.file);
        // The raster is found by position: the table above must be in the order of rasterCorpus().
        // The size check that follows catches a mix-up, since the four shapes have four different
        // sizes.
        const Bytes raster = readFile(corpus[size_t(&image - images)]);
        ASSERT_EQ(raster.size(), image.kind.rasterSize());
        put(image.kind.name, netpbmFile(image.kind, raster));
        const std::string stem = fs::path(image.kind.name).stem().string();
        Ran run = tool({"--png", "--verify", image.kind.name});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        run = tool({"--tiff", "--verify", image.kind.name});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        expectPngOf(path(stem + ".png"), image.kind, raster);
        // 1 is PREDICTOR_NONE and 2 is PREDICTOR_HORIZONTAL.
        expectTiffOf(path(stem + ".tif"), image.kind, raster, image.kind.bits == 1 ? 1 : 2);
        // Strips of about 256 KB, each one job of its own.
        const TiffFile tiff = decodeTiff(path(stem + ".tif"));
        const size_t rowBytes = image.kind.rowBytes();
        // As many whole rows as fit in 262144 bytes, and no more than the image has. The RGB
        // photograph has rows of 2223 bytes, so 117 rows to a strip; its 1000 rows then need (1000
        // + 116) / 117 = 9 strips, the last with 64 rows.
        EXPECT_EQ(tiff.rowsPerStrip, std::min<size_t>(image.kind.height, (256 * 1024) / rowBytes));
        EXPECT_EQ(tiff.strips.size(), (image.kind.height + tiff.rowsPerStrip - 1) / tiff.rowsPerStrip);
    }
}

// --- the image data is the filter's stream ----------------------------------------------

TEST_F(ImageFiles, WithoutFiltersTheImageDataIsTheModulesStreamOfTheRows) {
    // Random bytes compress badly, so the PNG's stream spans several pieces.
    const ImageShape cases[] = {
        {"noise.ppm", "P6 160 120 255\n", 160, 120, 3, 8},
        {"noise16.pgm", "P5 90 70 65535\n", 90, 70, 1, 16},
        {"page.pbm", "P4 1003 90\n", 1003, 90, 1, 1},
    };
    uint32_t seed = 60;
    for (const ImageShape &k : cases) {
        SCOPED_TRACE(k.name);
        const size_t rowBytes = k.rowBytes();
        const Bytes raster = randomBytes(rowBytes * k.height, seed++);
        put(k.name, netpbmFile(k, raster));
        const std::string stem = fs::path(k.name).stem().string();

        Ran run = tool({"--png", "--png-filter=none", k.name});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Each row behind its filter-type byte 0; bilevel rows inverted.
        Bytes rows;
        // Rebuilds the bytes that the tool must have compressed. A bilevel byte is inverted whole,
        // with its padding bits, because streams are compared here and not pixels: a single
        // different bit would change the stream.
        for (uint32_t y = 0; y < k.height; y++) {
            rows.push_back(0);
            for (size_t i = 0; i < rowBytes; i++) {
                const uint8_t b = raster[y * rowBytes + i];
                rows.push_back(k.bits == 1 ? uint8_t(~b) : b);
            }
        }
        const PngFile png = decodePng(path(stem + ".png"));
        EXPECT_TRUE(png.idat == moduleStream(rows)) << "the IDAT data is not the module's stream of the rows";
        // One chunk per piece: 8192 bytes each but the last.
        ASSERT_GE(png.idatSizes.size(), 2u);
        for (size_t i = 0; i + 1 < png.idatSizes.size(); i++) EXPECT_EQ(png.idatSizes[i], OUTPUT_PIECE_SIZE);
        EXPECT_LT(png.idatSizes.back(), OUTPUT_PIECE_SIZE);
        // As many IDAT as were counted, plus the two ends. Comparing the whole list also shows
        // that the file has no other chunk and that the IDAT chunks follow one another.
        std::vector<std::string> chunks(png.idatSizes.size() + 2, "IDAT");
        chunks.front() = "IHDR";
        chunks.back() = "IEND";
        EXPECT_EQ(png.chunks, chunks);

        // One strip: the strip is the module's stream of the raster.
        run = tool({"--tiff", "--tiff-predictor=none", "--strip-rows=" + std::to_string(k.height), k.name});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        TiffFile tiff = decodeTiff(path(stem + ".tif"));
        ASSERT_EQ(tiff.strips.size(), 1u);
        EXPECT_TRUE(tiff.strips[0] == moduleStream(raster)) << "the strip is not the module's stream of the raster";
        EXPECT_TRUE(tiff.bigEndian);

        // Strips of 7 rows: each its own stream of its rows.
        run = tool({"-f", "--tiff", "--tiff-predictor=none", "--strip-rows=7", k.name});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        tiff = decodeTiff(path(stem + ".tif"));
        EXPECT_EQ(tiff.rowsPerStrip, 7u);
        ASSERT_EQ(tiff.strips.size(), (k.height + 6) / 7);
        for (size_t s = 0; s < tiff.strips.size(); s++) {
            // The last strip may be shorter, so its end is held to the raster's. With 120 rows of
            // 480 bytes there are 18 strips, and strip 17 runs from 57120 to 57600: a single row.
            const size_t begin = s * 7 * rowBytes, end = std::min(raster.size(), begin + 7 * rowBytes);
            EXPECT_TRUE(tiff.strips[s] == moduleStream(Bytes(raster.begin() + long(begin), raster.begin() + long(end))))
                << "strip " << s;
        }
        expectTiffOf(path(stem + ".tif"), k, raster, PREDICTOR_NONE);
    }
}

// The TIFF the tool writes is, byte for byte, the file libtiff writes for the
// same tags and strips (tiff_oracle.h), on each path the strips take: coded
// one after another, in batches on the pool's threads (strips of 4 to 32 KB),
// and a few strips' blocks on the threads (-T 4 on a photograph's few large
// strips); and libtiff reads it back to the raster.
TEST_F(ImageFiles, TheTiffIsTheFileLibtiffWritesForTheSameStrips) {
    struct Case {
        ImageShape k;
        // Plain pointers, the rest null: a vector of strings beside the
        // shape's string trips GCC 12's maybe-uninitialized at -O3.
        const char *options[3];
    };
    // The shapes go to the edges: one pixel, one row, one column, strips of one row, rows with
    // padding bits. An empty option list leaves all three pointers null, which asks for the tool's
    // defaults. batches.ppm makes 100 strips of 20 rows with 300 bytes each, 6000 bytes a strip.
    const Case cases[] = {
        {{"bilevel.pbm", "P4\n1001 40\n", 1001, 40, 1, 1}, {}},
        {{"bilevel7.pbm", "P4\n77 39\n", 77, 39, 1, 1}, {"--strip-rows=7"}},
        {{"grey.pgm", "P5 300 200 255\n", 300, 200, 1, 8}, {}},
        {{"grey1.pgm", "P5 300 200 255\n", 300, 200, 1, 8}, {"--strip-rows=1"}},
        {{"grey7.pgm", "P5 301 200 255\n", 301, 200, 1, 8}, {"--tiff-predictor=none", "--strip-rows=7"}},
        {{"grey16.pgm", "P5 150 101 65535\n", 150, 101, 1, 16}, {"--strip-rows=10"}},
        {{"rgb.ppm", "P6 256 256 255\n", 256, 256, 3, 8}, {"--strip-rows=3"}},
        {{"rgb16.ppm", "P6 333 77 65535\n", 333, 77, 3, 16}, {"--strip-rows=5", "--tiff-predictor=none"}},
        {{"rgba.pam", pamHeader(200, 150, 4, 255, "RGB_ALPHA"), 200, 150, 4, 8}, {}},
        {{"ga.pam", pamHeader(120, 90, 2, 255, "GRAYSCALE_ALPHA"), 120, 90, 2, 8}, {"--strip-rows=1"}},
        {{"column.pgm", "P5 1 500 255\n", 1, 500, 1, 8}, {"--strip-rows=7"}},
        {{"row.ppm", "P6 3000 1 255\n", 3000, 1, 3, 8}, {}},
        {{"dot.pgm", "P5 1 1 255\n", 1, 1, 1, 8}, {}},
        {{"batches.ppm", "P6 100 2000 255\n", 100, 2000, 3, 8}, {"--strip-rows=20", "-T", "4"}},
        {{"photo.ppm", "P6 1000 700 255\n", 1000, 700, 3, 8}, {"-T", "4"}},
        {{"rows.pgm", "P5 40 300 255\n", 40, 300, 1, 8}, {"--strip-rows=1", "-T", "4"}},
    };
    uint32_t seed = 90;
    for (const Case &c : cases) {
        const ImageShape &k = c.k;
        SCOPED_TRACE(k.name);
        const Bytes raster = rasterBytes(k.rasterSize(), seed++);
        put(k.name, netpbmFile(k, raster));
        // All cases write the same out.tif, so -f is needed from the second one on.
        std::vector<std::string> args{"--tiff", "-o", "out.tif", "-f"};
        for (const char *option : c.options)
            if (option != nullptr) args.push_back(option);
        args.push_back(k.name);
        const Ran run = tool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;

        // The strips for the reference are taken from the tool's own file, so the comparison with
        // libtiff is about everything around them: header, tags, offsets and order. Whether the
        // strips hold the right pixels is settled by expectTiffOf at the end of the loop.
        const TiffFile tiff = decodeTiff(path("out.tif"));
        ASSERT_TRUE(tiff.ok);
        // What the tool should have chosen, worked out from the input and the options: horizontal
        // differences unless the image is bilevel or the option turned them off.
        const bool predictor = k.bits != 1 && std::none_of(std::begin(c.options), std::end(c.options), [](const char *o) {
                                   return o != nullptr && std::string(o) == "--tiff-predictor=none";
                               });
        TiffImageTags tags;
        tags.width = k.width;
        tags.height = k.height;
        tags.bitsPerSample = uint16_t(k.bits);
        tags.samplesPerPixel = uint16_t(k.channels);
        tags.photometric = k.bits == 1      ? PHOTOMETRIC_MINISWHITE
                           : k.channels >= 3 ? PHOTOMETRIC_RGB
                                             : PHOTOMETRIC_MINISBLACK;
        tags.rowsPerStrip = tiff.rowsPerStrip;
        tags.predictor = predictor;
        tags.alpha = k.channels % 2 == 0;
        const Bytes expected = libtiffFile(tags, tiff.strips);
        const Bytes written = bytesOf(slurp(path("out.tif")));
        // An empty reference would mean that libtiff wrote nothing, and the comparison would tell
        // nothing about the tool.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected) << "the file is not libtiff's for the same strips";
        expectTiffOf(path("out.tif"), k, raster, predictor ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
    }
}

TEST_F(ImageFiles, StripsOnSeveralThreadsGiveTheOneThreadFile) {
    // 900 rows in strips of 40 are 22 full strips and one of 20 rows.
    const ImageShape k{"big.ppm", "P6 400 900 255\n", 400, 900, 3, 8};
    const Bytes raster = rasterBytes(k.rasterSize(), 75);
    put(k.name, netpbmFile(k, raster));
    // 23 strips of 40 rows, the last shorter, on 1, 4 and 8 threads.
    for (const char *threads : {"1", "4", "8"}) {
        const Ran run = tool({"--tiff", "--verify", "--strip-rows=40", "-T", threads, "-o",
                              std::string("t") + threads + ".tif", k.name});
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
    // The file of one thread is the reference for the others. As all three are equal, checking the
    // pixels of one of them is enough.
    const std::string one = slurp(path("t1.tif"));
    EXPECT_EQ(decodeTiff(path("t1.tif")).strips.size(), 23u);
    EXPECT_TRUE(slurp(path("t4.tif")) == one);
    EXPECT_TRUE(slurp(path("t8.tif")) == one);
    expectTiffOf(path("t8.tif"), k, raster, PREDICTOR_HORIZONTAL);

    // A failing strip fails the file, whichever thread ran it, and the strip
    // told is the first that failed. With the runtime refusing its allocations
    // from the k-th on, one thread fails the strip that asked for the k-th; the
    // smallest k that fails strip 4 first leaves strips 0 to 3 all theirs. On 2
    // and 4 threads strips are coded as they are read, later ones beside
    // earlier ones, so the allocations before the k-th go to whichever strips
    // run: too few for strips 0 to 4 all, so one of them must be told.
    const std::string told = "imgdefl: big.ppm: strip ";
    // Runs the tool in a new process whose environment alone carries the setting, so one attempt
    // has no effect on the next. There is no -f, so fail.tif must be gone before each run.
    const auto failingFrom = [&](uint32_t from, const char *threads) {
        return command({"env", "IMGDEFL_TEST_FAIL_ALLOCATION=" + std::to_string(from) + "+", IMGDEFL_CLI_PATH,
                        "--tiff", "--strip-rows=40", "-T", threads, "-o", "fail.tif", k.name});
    };
    // The strip told, or 23 when the file was written.
    const auto stripTold = [&](const Ran &run) -> unsigned long {
        // A run that succeeded has left fail.tif, which would stop the next one as an existing
        // output. The strips are numbered 0 to 22, so 23 counts as later than any of them in the
        // comparisons below.
        if (run.exitCode == 0) {
            fs::remove(path("fail.tif"));
            return 23;
        }
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.starts_with(told)) << run.err;
        EXPECT_FALSE(exists("fail.tif"));
        // Reads the strip's number right behind the fixed beginning of the message. A message of
        // another kind has already failed the check above and gives 0.
        return run.err.starts_with(told) ? strtoul(run.err.c_str() + told.size(), nullptr, 10) : 0;
    };
    // The search for the smallest starting point that spares strips 0 to 3. The later the
    // allocations begin to fail, the later the strip that is told, so doubling finds a bound above
    // and halving narrows it. The limit in the loop ends the doubling if strip 4 is not reached.
    uint32_t below = 1, from = 2;  // strip 4 is told from `from` on, not at `below`
    while (stripTold(failingFrom(from, "1")) < 4) {
        below = from;
        from *= 2;
        ASSERT_LT(from, 1u << 24) << "strip 4 never fails first";
    }
    // Keeps `below` at a point where an earlier strip is told and `from` at one where none is,
    // until they are neighbours. With 64 and 128 the middle is 96; if a strip before 4 is told
    // there, `below` becomes 96, otherwise `from` does.
    while (from - below > 1) {
        const uint32_t middle = below + (from - below) / 2;
        (stripTold(failingFrom(middle, "1")) < 4 ? below : from) = middle;
    }
    // The halving shows just that no strip before 4 is told; it could have skipped to a later
    // strip or to a written file. This makes sure that it is strip 4 itself.
    ASSERT_EQ(stripTold(failingFrom(from, "1")), 4u);
    for (const char *threads : {"2", "4"}) {
        SCOPED_TRACE(threads);
        const Ran run = failingFrom(from, threads);
        // An earlier strip is right as well, as the threads share the allocations. A run that
        // wrote the file gives 23 and fails here.
        EXPECT_LE(stripTold(run), 4u) << run.err;
    }
}

TEST_F(ImageFiles, EachPngFilterGivesItsFilterBytesAndThePixels) {
    const ImageShape k{"grad.ppm", "P6 333 64 255\n", 333, 64, 3, 8};
    const Bytes raster = rasterBytes(k.rasterSize(), 70);
    put(k.name, netpbmFile(k, raster));
    const struct {
        const char *option;
        int type;  // the filter byte of every row, -1 for a choice per row
    } cases[] = {{"none", 0}, {"sub", 1}, {"up", 2}, {"average", 3}, {"paeth", 4}, {"adaptive", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        const std::string out = std::string(c.option) + ".png";
        const Ran run = tool({"--png", std::string("--png-filter=") + c.option, "-o", out, k.name});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        expectPngOf(path(out), k, raster);
        Bytes rows;
        // Inflating the collected image data gives the rows still filtered, each behind its type
        // byte: 333 x 3 + 1 = 1000 bytes a row, 64000 in all. The type bytes can be read from
        // there, which libpng's decoded rows no longer show.
        ASSERT_TRUE(inflateWithZlib(decodePng(path(out)).idat, &rows));
        ASSERT_EQ(rows.size(), (k.rowBytes() + 1) * k.height);
        std::vector<int> used(5, 0);
        // Counts the rows per filter type. at() throws for a type byte above 4, so an unknown type
        // cannot be counted past the end.
        for (uint32_t y = 0; y < k.height; y++) used.at(rows[y * (k.rowBytes() + 1)])++;
        if (c.type >= 0) {
            EXPECT_EQ(used[size_t(c.type)], int(k.height));
        } else {
            // The smooth raster favours the filters that look around; the
            // choice per row must not fall back on one filter everywhere.
            EXPECT_LT(*std::max_element(used.begin(), used.end()), int(k.height));
        }
    }
}

TEST(PngRowFilters, TheAdaptiveChoiceIsTheCheapestRowAndLowerTypesWinTies) {
    // Two pixels of one byte: none costs |10| + |20| = 30, sub 10 + 10 = 20, up
    // (above all zero) 30, average 10 - 5 = 5 and 20 - 5 = 15 -> 5 + 15 = 20,
    // paeth as sub: 20. Sub, the lowest of the cheapest, wins.
    Raster raster;
    raster.width = 2;
    raster.height = 1;
    raster.channels = 1;
    raster.bits = 8;
    const uint8_t pixels[2] = {10, 20};
    // The raster points at pixels without a copy here, so the array must stay alive until the
    // filtering is done.
    raster.external = pixels;
    Bytes out;
    filterPngImage(raster, PngFilter::ADAPTIVE, &out);
    EXPECT_EQ(out, (Bytes{1, 10, 10}));
    // Bytes above 127 count as negative numbers: 0xF6 is -10.
    const uint8_t filtered[3] = {0xF6, 0x80, 0x7F};
    // 0x80 is the turning point, -128 and so the highest cost of a byte, and 0x7F is the largest
    // positive one at 127; the sum is 265.
    EXPECT_EQ(pngRowCost(filtered, 3), 10u + 128u + 127u);
}

// The filters and their cost as PNG defines them, byte by byte: the vector
// loops must give every byte of these, whatever the row's length against
// their sixteen bytes, the pixel's size and the values (the extremes make the
// mean's carry and the predictor's ties).
uint8_t referencePaeth(int left, int above, int aboveLeft) {
    // Worked in int, as the estimate leaves the range of a byte: from 0 + 0 - 255 = -255 up to 255
    // + 255 - 0 = 510. Ties go to left, then above, then above left. With left 0, above 30 and
    // above left 10 the estimate is 20, the distances are 20, 10 and 10, and above wins with 30.
    const int estimate = left + above - aboveLeft;
    const int toLeft = abs(estimate - left), toAbove = abs(estimate - above), toAboveLeft = abs(estimate - aboveLeft);
    if (toLeft <= toAbove && toLeft <= toAboveLeft) return uint8_t(left);
    return uint8_t(toAbove <= toAboveLeft ? above : aboveLeft);
}

Bytes referenceFilter(int type, const Bytes &row, const Bytes &prior, size_t pixelBytes) {
    Bytes out(row.size());
    for (size_t i = 0; i < row.size(); i++) {
        // Neighbours are the unfiltered bytes one whole pixel back, in this row and in the one
        // above. The first pixel has none and takes 0.
        const int left = i >= pixelBytes ? row[i - pixelBytes] : 0;
        const int aboveLeft = i >= pixelBytes ? prior[i - pixelBytes] : 0;
        const int predicted = type == 0   ? 0
                              : type == 1 ? left
                              : type == 2 ? prior[i]
                              : type == 3 ? (left + prior[i]) / 2
                                          : referencePaeth(left, prior[i], aboveLeft);
        // The difference is kept modulo 256: 5 with a prediction of 10 is stored as 251. The mean
        // above is formed in int, so 255 + 255 keeps its ninth bit before it is halved.
        out[i] = uint8_t(row[i] - predicted);
    }
    return out;
}

TEST(PngRowFilters, EveryFilterAndItsCostAreThoseOfTheBytesOneByOne) {
    // Four sorts of contents, chosen by kind: 0 keeps the generated raster, 1 makes runs of three
    // bytes of 0 or 255, 2 stays between 127 and 130, where a byte's cost turns, and 3 climbs by
    // the seed and wraps.
    const auto contents = [](int kind, size_t size, uint32_t seed) {
        Bytes bytes = rasterBytes(size, seed);
        for (size_t i = 0; i < size; i++) {
            if (kind == 1) bytes[i] = (i / 3 + seed) % 2 != 0 ? 255 : 0;  // extremes side by side
            if (kind == 2) bytes[i] = uint8_t(127 + (bytes[i] & 3));       // around the sign's turn
            if (kind == 3) bytes[i] = uint8_t(i * seed);                    // ramps
        }
        return bytes;
    };
    // The pixel sizes are those of one to four channels of 8 or 16 bits. The row lengths lie
    // around multiples of sixteen and need not be whole pixels; some are shorter than one pixel,
    // so that no byte of the row has a left neighbour.
    for (const size_t pixelBytes : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(6), size_t(8)}) {
        for (const size_t rowBytes : {size_t(1), size_t(5), size_t(15), size_t(16), size_t(17), size_t(24),
                                      size_t(31), size_t(33), size_t(48), size_t(100), size_t(257), size_t(4099)}) {
            for (int kind = 0; kind < 4; kind++) {
                SCOPED_TRACE(std::to_string(pixelBytes) + "-byte pixels, " + std::to_string(rowBytes) +
                             " bytes, contents " + std::to_string(kind));
                const Bytes row = contents(kind, rowBytes, uint32_t(7 * rowBytes + pixelBytes));
                const Bytes prior = contents(kind, rowBytes, uint32_t(3 * rowBytes + kind + 1));
                uint64_t best = UINT64_MAX;
                int chosen = 0;
                Bytes chosenRow;
                for (int type = 0; type < 5; type++) {
                    const Bytes expected = referenceFilter(type, row, prior, pixelBytes);
                    Bytes got(rowBytes);
                    filterPngRow(PngFilter(type), row.data(), prior.data(), rowBytes, pixelBytes, got.data());
                    ASSERT_EQ(got, expected) << "filter " << type;
                    uint64_t cost = 0;
                    // The cost of a byte is its distance from 0 as a signed number: 246 counts 10,
                    // and 128 counts 128.
                    for (const uint8_t b : expected) cost += b < 128 ? b : 256 - b;
                    ASSERT_EQ(pngRowCost(got.data(), rowBytes), cost) << "filter " << type;
                    // Strictly less, so at equal cost the lower type stays chosen, which is the
                    // rule the adaptive choice is held to.
                    if (cost < best) {
                        best = cost;
                        chosen = type;
                        chosenRow = expected;
                    }
                }
                // Room for one row of each of the five filters to be tried in, and for the result
                // with its type byte in front.
                Bytes candidates(5 * rowBytes), adaptive(rowBytes + 1);
                filterPngRowWithType(PngFilter::ADAPTIVE, row.data(), prior.data(), rowBytes, pixelBytes,
                                     candidates.data(), adaptive.data());
                chosenRow.insert(chosenRow.begin(), uint8_t(chosen));
                ASSERT_EQ(adaptive, chosenRow);
            }
        }
    }
}

// --- naming and options --------------------------------------------------------------

TEST(ImageFileNames, TheLastExtensionOfTheFileNameIsReplaced) {
    // A dot that starts the file's name is part of the name, and a dot in a folder's name is no
    // extension: both keep what they have and get the new extension added. With several dots, the
    // last part alone is replaced.
    const struct {
        const char *input;
        ImageFileKind kind;
        const char *target;
    } cases[] = {
        {"photo.ppm", ImageFileKind::PNG_FILE, "photo.png"},  {"a.b.pgm", ImageFileKind::TIFF_FILE, "a.b.tif"},
        {"raw", ImageFileKind::PNG_FILE, "raw.png"},          {"dir.d/raw", ImageFileKind::TIFF_FILE, "dir.d/raw.tif"},
        {".hidden", ImageFileKind::PNG_FILE, ".hidden.png"},  {"d/.hidden", ImageFileKind::TIFF_FILE, "d/.hidden.tif"},
        {"x.png", ImageFileKind::TIFF_FILE, "x.tif"},
    };
    for (const auto &c : cases) EXPECT_EQ(imageFileTarget(c.input, c.kind), c.target) << c.input;
}

TEST_F(ImageFiles, StandardOutputVerboseAndOptionErrors) {
    const ImageShape k{"small.pgm", "P5 40 30 255\n", 40, 30, 1, 8};
    put(k.name, netpbmFile(k, rasterBytes(k.rasterSize(), 80)));
    Ran run = tool({"--png", "-v", k.name});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // 1230 is the size of the filtered image that goes into the compressor: 30 rows of 40 bytes,
    // each with a filter-type byte.
    EXPECT_TRUE(run.err.starts_with("small.pgm: P5 40x30 grey 8-bit -> PNG, filter adaptive, 1230 -> ")) << run.err;
    EXPECT_TRUE(contains(run.err, " -> small.png\n")) << run.err;
    run = tool({"--png", "-c", k.name});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.out == slurp(path("small.png"))) << "standard output holds the same file";
    run = tool({"--tiff", "-v", "--verify", "-c", k.name});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "Compression 8 (Adobe Deflate) where the filter announces 50013")) << run.err;
    EXPECT_TRUE(contains(run.err, ", verified -> standard output")) << run.err;
    EXPECT_TRUE(run.out.starts_with("MM")) << "a big-endian TIFF";
    run = tool({"--tiff", k.name});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(slurp(path("small.tif")) == tool({"--tiff", "-c", k.name}).out);
    // An existing output is left alone with a warning, as for .zz.
    run = tool({"--tiff", k.name});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "imgdefl: small.pgm: small.tif already exists; not overwritten (use -f)\n");

    const struct {
        std::vector<std::string> args;
        const char *message;
    } bad[] = {
        {{"--png", "--tiff", k.name}, "imgdefl: --png and --tiff exclude each other\n"},
        {{"--png", "--png-filter=best", k.name},
         "imgdefl: --png-filter takes none, sub, up, average, paeth or adaptive, not 'best'\n"},
        {{"--tiff", "--tiff-predictor=2", k.name}, "imgdefl: --tiff-predictor takes none or horizontal, not '2'\n"},
        {{"--tiff", "--strip-rows=0", k.name}, "imgdefl: --strip-rows needs a number of rows from 1, not '0'\n"},
        {{"-d", "--png", k.name}, "imgdefl: --png and --tiff write image files; they do not go with -d, -t or -l\n"},
        {{"-l", "--tiff", k.name}, "imgdefl: --png and --tiff write image files; they do not go with -d, -t or -l\n"},
        {{"--tiff", "-T", "x", k.name}, "imgdefl: -T needs a number of threads from 0 to 4096, not 'x'\n"},
    };
    // The whole of standard error is compared, so one line must be all that a wrong option draws,
    // and the status is 1 where a mere warning gives 2.
    for (const auto &c : bad) {
        run = tool(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, c.message);
    }
}

// --- samples of fewer bits than a byte or two hold --------------------------------------

// Samples from 0 to maxval (the raster's bytes taken modulo maxval + 1), as
// netpbm stores them, and the same samples scaled to 8 or 16 bits, rounded.
struct Samples {
    Bytes stored, scaled;
};
// Builds count samples together with the result expected of the tool, so the scaling is checked
// against arithmetic done here. A maxval above 255 means two bytes a sample, the high one first,
// and a full range of 65535.
Samples samplesOf(size_t count, uint32_t maxval, uint32_t seed) {
    const bool wide = maxval > 255;
    const uint32_t full = wide ? 65535 : 255;
    const Bytes noise = randomBytes(count * (wide ? 2 : 1), seed);
    Samples samples;
    for (size_t i = 0; i < count; i++) {
        const uint32_t value = (wide ? uint32_t(noise[2 * i]) << 8 | noise[2 * i + 1] : noise[i]) % (maxval + 1);
        // Rounded to the nearest, halves upwards: 7 of 15 gives 7 x 255 / 15 = 119, and 500 of
        // 1000 gives 32767.5 and so 32768.
        const uint32_t scaled = uint32_t(std::lround(double(value) * full / maxval));
        for (Bytes *out : {&samples.stored, &samples.scaled}) {
            const uint32_t v = out == &samples.stored ? value : scaled;
            if (wide) out->push_back(uint8_t(v >> 8));
            out->push_back(uint8_t(v));
        }
    }
    return samples;
}

TEST_F(ImageFiles, SamplesOfAnotherMaxvalAreScaledToTheFullRange) {
    const struct {
        ImageShape shape;  // the file's, in the tool's 8 or 16 bits
        uint32_t maxval;
    } cases[] = {
        {{"m15.pgm", "P5 71 40 15\n", 71, 40, 1, 8}, 15},
        {{"bw.pam", pamHeader(64, 30, 1, 1, "BLACKANDWHITE"), 64, 30, 1, 8}, 1},
        {{"m100.ppm", "P6 33 20 100\n", 33, 20, 3, 8}, 100},
        {{"m3.pam", pamHeader(20, 21, 4, 3, "RGB_ALPHA"), 20, 21, 4, 8}, 3},
        {{"m1000.pgm", "P5 40 25 1000\n", 40, 25, 1, 16}, 1000},
        {{"m4095.pam", pamHeader(30, 10, 2, 4095, "GRAYSCALE_ALPHA"), 30, 10, 2, 16}, 4095},
    };
    uint32_t seed = 120;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape.name);
        // The number of samples, not of bytes; samplesOf decides from the maxval how many bytes
        // each takes.
        const Samples samples = samplesOf(size_t(c.shape.width) * c.shape.height * c.shape.channels, c.maxval, seed++);
        put(c.shape.name, netpbmFile(c.shape, samples.stored));
        const std::string stem = fs::path(c.shape.name).stem().string();
        // A warning, and so status 2, even when -q silences it.
        Ran run = tool({"--png", "--verify", c.shape.name});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.err, "imgdefl: " + std::string(c.shape.name) + ": warning: maxval " + std::to_string(c.maxval) +
                               ": samples scaled to " + std::to_string(c.shape.bits) + " bits (0 to " +
                               (c.shape.bits == 16 ? "65535" : "255") + ")\n");
        expectPngOf(path(stem + ".png"), c.shape, samples.scaled);
        run = tool({"-q", "--tiff", "--verify", c.shape.name});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        expectTiffOf(path(stem + ".tif"), c.shape, samples.scaled, PREDICTOR_HORIZONTAL);
        // A stream of the raster takes the samples as the file holds them.
        run = tool({"--pnm", "-c", c.shape.name});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        Bytes raster;
        EXPECT_TRUE(inflateWithZlib(bytesOf(run.out), &raster));
        EXPECT_TRUE(raster == samples.stored) << "--pnm compresses the raster as it is";
    }

    // One picture, one set of pixels: netpbm's own PNGs of 4-bit and 2-bit grey
    // (libpng expands them to 8 bits) give the files the netpbm inputs give.
    for (const uint32_t maxval : {15u, 3u}) {
        SCOPED_TRACE(maxval);
        const ImageShape shape{"low.pgm", "P5 90 50 " + std::to_string(maxval) + "\n", 90, 50, 1, 8};
        put(shape.name, netpbmFile(shape, samplesOf(shape.rasterSize(), maxval, seed++).stored));
        ASSERT_EQ(command({"sh", "-c", "pnmtopng low.pgm > low_in.png"}).exitCode, 0);
        // Makes sure that the input really packs its samples into fewer than 8 bits; otherwise the
        // expansion would not be exercised.
        ASSERT_EQ(decodePng(path("low_in.png")).bitDepth, maxval == 15 ? 4 : 2);
        for (const char *option : {"--png", "--tiff"}) {
            // Both draw a warning (maxval scaled, grey expanded).
            Ran run = tool({"-q", option, "-o", "from_pgm", "low.pgm"});
            EXPECT_EQ(run.exitCode, 2) << run.err;
            run = tool({"-q", option, "-o", "from_png", "low_in.png"});
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_TRUE(slurp(path("from_pgm")) == slurp(path("from_png"))) << option;
            // Both are written again for the next option without -f, so they must not exist then.
            fs::remove(path("from_pgm"));
            fs::remove(path("from_png"));
        }
    }

    // A sample above the maxval is no picture: refused, nothing left.
    put("over.pgm", netpbmFile("P5 4 2 15\n", Bytes{1, 2, 3, 4, 5, 16, 7, 8}));
    // Taken after the input is written, so the listing that follows the run may differ only by
    // what the tool left.
    const std::vector<std::string> before = listing();
    const Ran run = tool({"--png", "over.pgm"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "imgdefl: over.pgm: warning: maxval 15: samples scaled to 8 bits (0 to 255)\n"
                       "imgdefl: over.pgm: bad netpbm image: sample 16 in row 1 is above the maxval 15\n");
    EXPECT_EQ(listing(), before);
}

// --- images that one of the formats cannot hold for its readers -------------------------

TEST_F(ImageFiles, APngThatReadersRefuseIsNotWrittenAndATiffHoldsIt) {
    // libpng reads at most 1000000 pixels a side unless told otherwise; so do
    // the viewers and converters built on it.
    const ImageShape limit{"limit.pgm", "P5 1000000 1 255\n", 1000000, 1, 1, 8};
    // One image exactly at the limit and two beyond it, one by its width and one by its height,
    // the latter by a single pixel.
    const ImageShape wide{"wide.pgm", "P5 2000000 1 255\n", 2000000, 1, 1, 8};
    const ImageShape tall{"tall.pbm", "P4 1 1000001\n", 1, 1000001, 1, 1};
    // The seeds follow the order of the list: 110, 111 and 112. The rasters are not kept but made
    // again from these numbers for the comparisons below, so order and seeds have to change
    // together.
    uint32_t seed = 110;
    for (const ImageShape *k : {&limit, &wide, &tall}) put(k->name, netpbmFile(*k, rasterBytes(k->rasterSize(), seed++)));

    Ran run = tool({"--png", "--verify", limit.name});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    expectPngOf(path("limit.png"), limit, rasterBytes(limit.rasterSize(), 110));
    fs::remove(path("limit.png"));

    const std::vector<std::string> before = listing();
    for (const ImageShape *k : {&wide, &tall}) {
        SCOPED_TRACE(k->name);
        const std::string refused = "imgdefl: " + std::string(k->name) + ": image of " + std::to_string(k->width) +
                                    "x" + std::to_string(k->height) +
                                    " pixels: PNG readers (libpng and the programs built on it) refuse widths and "
                                    "heights above 1000000; --tiff writes it\n";
        for (const std::vector<std::string> &args : {std::vector<std::string>{"--png", k->name},
                                                     {"--png", "--verify", k->name},
                                                     {"--png", "-c", k->name}}) {
            run = tool(args);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, refused);
            EXPECT_EQ(run.out, "") << "not a byte of the file goes out";
            EXPECT_EQ(listing(), before);
        }
        run = tool({"--tiff", "--verify", "-o", "out.tif", k->name});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        expectTiffOf(path("out.tif"), *k, rasterBytes(k->rasterSize(), k == &wide ? 111 : 112),
                     k->bits == 1 ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL);
        // Leaves the folder as it was listed in `before`, which the next image is compared with,
        // and frees the name out.tif.
        fs::remove(path("out.tif"));
    }
}

// --- inputs made by other tools, and inputs refused ---------------------------------------

// A TIFF layout that other programs write and the tool refuses: 32x32 pixels,
// uncompressed, written with libtiff.
struct TestTiff {
    // Fields without a default must be given; the others stand for a plain image in interleaved
    // strips of unsigned integers, so an entry in the table names just what sets its layout apart.
    const char *name;
    uint16_t samples, bits, photometric;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t format = SAMPLEFORMAT_UINT;
    uint16_t extraKind = 0;  // an extra sample of this kind, or none when 0
    bool tiled = false;      // tiles of 16x16 in place of strips
};

// Sets the tags before asking libtiff for a tile's or a row's size, as both sizes are worked out
// from them. The pixels are one repeated byte, since these files are to be refused for their
// layout. A file that cannot be created ends the helper, not the test.
void writeTestTiff(const std::string &file, const TestTiff &layout) {
    constexpr uint32_t SIDE = 32;
    TIFF *tiff = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, SIDE);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, SIDE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.planar);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, layout.format);
    // One zero-filled table serves as red, green and blue. It has the 256 entries of an 8-bit
    // palette, which is what the palette layout uses.
    static uint16_t colourMap[256];
    if (layout.photometric == PHOTOMETRIC_PALETTE) TIFFSetField(tiff, TIFFTAG_COLORMAP, colourMap, colourMap, colourMap);
    const uint16_t extra[1] = {layout.extraKind};
    if (layout.extraKind != 0) TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    if (layout.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        const Bytes tile(size_t(TIFFTileSize(tiff)), 0x5A);
        for (uint32_t t = 0; t < TIFFNumberOfTiles(tiff); t++)
            TIFFWriteEncodedTile(tiff, t, const_cast<uint8_t *>(tile.data()), tmsize_t(tile.size()));
    } else {
        // A separate-plane image is written plane by plane.
        const uint16_t planes = layout.planar == PLANARCONFIG_SEPARATE ? layout.samples : 1;
        // For separate planes a scanline holds one plane's samples, so the same buffer fits every
        // pass of the loop below.
        const Bytes row(size_t(TIFFScanlineSize64(tiff)), 0x5A);
        for (uint16_t plane = 0; plane < planes; plane++)
            for (uint32_t y = 0; y < SIDE; y++)
                TIFFWriteScanline(tiff, const_cast<uint8_t *>(row.data()), y, plane);
    }
    // Closing also writes the directory with the tags; until then the file is not complete.
    TIFFClose(tiff);
}

TEST_F(ImageFiles, InputsOfOtherWritersAreReadAsTheirPixels) {
    // Made by netpbm from a raster: a palette PNG (few colours), an interlaced
    // PNG, a little-endian 16-bit TIFF, a MinIsBlack bilevel TIFF and a
    // MinIsWhite grey TIFF.
    Bytes few(48 * 32 * 3);
    // Two colours alone: each seventh pixel is 200, 200, 200 and the rest are 0, 60, 120. So few
    // let pnmtopng write a palette.
    for (size_t i = 0; i < few.size(); i++) few[i] = uint8_t(((i / 3) % 7 == 0) ? 200 : (i % 3) * 60);
    put("few.ppm", netpbmFile("P6 48 32 255\n", few));
    const Bytes rgb16 = rasterBytes(50 * 40 * 6, 90);
    put("rgb16.ppm", netpbmFile("P6 50 40 65535\n", rgb16));
    // 77 pixels take 10 bytes with 3 padding bits, which hold whatever the generator gave; the
    // comparisons clear them.
    const Bytes bits = rasterBytes(((77 + 7) / 8) * 33, 91);
    put("bits.pbm", netpbmFile("P4 77 33\n", bits));
    const Bytes grey = rasterBytes(64 * 20, 92);
    put("grey.pgm", netpbmFile("P5 64 20 255\n", grey));
    // The commands are joined by &&, so a converter that is absent or fails makes the status
    // non-zero, and the test stops before it reads a missing input.
    ASSERT_EQ(command({"sh", "-c",
                       "pnmtopng few.ppm > palette.png && pnmtopng -interlace rgb16.ppm > interlaced.png && "
                       "pamtotiff rgb16.ppm > le16.tif && pamtotiff -minisblack bits.pbm > minisblack.tif && "
                       "pamtotiff -miniswhite grey.pgm > miniswhite.tif"})
                  .exitCode,
              0);
    ASSERT_EQ(slurp(path("le16.tif")).substr(0, 2), "II") << "the 16-bit input must be little-endian";

    const struct {
        // The shapes here serve the comparison of pixels and nothing is written from them, so
        // their names and headers stay empty.
        const char *input;
        ImageShape kind;
        const Bytes *raster;
        const char *warning;  // expected on standard error, or ""
    } cases[] = {
        {"palette.png", {"", "", 48, 32, 3, 8}, &few, "imgdefl: palette.png: warning: palette expanded to RGB 8-bit\n"},
        {"interlaced.png", {"", "", 50, 40, 3, 16}, &rgb16, ""},
        {"le16.tif", {"", "", 50, 40, 3, 16}, &rgb16, ""},
        {"minisblack.tif", {"", "", 77, 33, 1, 1}, &bits, ""},
        {"miniswhite.tif", {"", "", 64, 20, 1, 8}, &grey,
         "imgdefl: miniswhite.tif: warning: MinIsWhite grey inverted to MinIsBlack\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        const std::string stem = fs::path(c.input).stem().string();
        // A warning makes the status 2, silenced by -q or not.
        const int status = *c.warning != '\0' ? 2 : 0;
        Ran run = tool({"--tiff", "--verify", "-o", stem + ".out.tif", c.input});
        EXPECT_EQ(run.exitCode, status) << run.err;
        EXPECT_EQ(run.err, c.warning);
        expectTiffOf(path(stem + ".out.tif"), c.kind, *c.raster, c.kind.bits == 1 ? 1 : 2);
        run = tool({"-q", "--png", "--verify", "-o", stem + ".out.png", c.input});
        EXPECT_EQ(run.exitCode, status) << run.err;
        EXPECT_EQ(run.err, "") << "-q silences warnings";
        expectPngOf(path(stem + ".out.png"), c.kind, *c.raster);
    }
}

TEST_F(ImageFiles, InputsThatAreNoRasterOfPixelsAreRefusedWithAReason) {
    // A good PNG to break.
    put("good.pgm", netpbmFile("P5 64 64 255\n", randomBytes(64 * 64, 100)));
    ASSERT_EQ(tool({"--png", "good.pgm"}).exitCode, 0);
    ASSERT_EQ(tool({"--tiff", "good.pgm"}).exitCode, 0);
    const std::string good = slurp(path("good.png")), goodTiff = slurp(path("good.tif"));
    for (const char *name : {"good.pgm", "good.png", "good.tif"}) fs::remove(path(name));
    put("cut.png", bytesOf(good.substr(0, good.size() / 2)));
    // The first IDAT's CRC, after its length, type and data.
    std::string badCrc = good;
    // Finds the first chunk's length in the two bytes before its type, enough for a length below
    // 65536: 0x10 and 0x50 give 4176. The CRC begins 4 bytes of type and that many of data further
    // on, and flipping one bit of it is sure to make it wrong.
    const size_t idat = good.find("IDAT");
    const size_t idatSize = size_t(uint8_t(good[idat - 2])) << 8 | uint8_t(good[idat - 1]);
    badCrc[idat + 4 + idatSize] ^= 0x01;
    put("badcrc.png", bytesOf(badCrc));
    put("words.txt", bytesOf("hello, world\n"));
    put("five.pam", netpbmFile(pamHeader(2, 2, 5, 255, "FIVE"), Bytes(20, 1)));
    put("short.tif", bytesOf(goodTiff.substr(0, goodTiff.size() / 2)));

    const TestTiff refused[] = {
        {"cmyk.tif", 4, 8, PHOTOMETRIC_SEPARATED},
        {"planar.tif", 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE},
        {"float.tif", 1, 32, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, SAMPLEFORMAT_IEEEFP},
        {"nibbles.tif", 1, 4, PHOTOMETRIC_MINISBLACK},
        {"palette.tif", 1, 8, PHOTOMETRIC_PALETTE},
        {"premultiplied.tif", 4, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, EXTRASAMPLE_ASSOCALPHA},
        {"tiled.tif", 1, 8, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, 0, true},
    };
    // Each is a well-formed TIFF, so the tool has to refuse it for its layout and not for damage.
    for (const TestTiff &layout : refused) writeTestTiff(path(layout.name), layout);
    put("bits.pbm", netpbmFile("P4 16 2\n", Bytes(4, 0x0F)));

    const struct {
        const char *input;
        const char *option;
        const char *message;  // what standard error starts with
    } cases[] = {
        {"cut.png", "--tiff", "imgdefl: cut.png: bad PNG image: "},
        {"badcrc.png", "--tiff", "imgdefl: badcrc.png: bad PNG image: IDAT: CRC error"},
        {"words.txt", "--png", "imgdefl: words.txt: not an image the tool reads (binary netpbm P4 to P7, PNG or TIFF)"},
        {"five.pam", "--png",
         "imgdefl: five.pam: PAM depth 5: an image file holds 1 to 4 channels (grey, grey+alpha, RGB, RGBA)"},
        {"short.tif", "--png", "imgdefl: short.tif: bad TIFF image: "},
        {"cmyk.tif", "--png",
         "imgdefl: cmyk.tif: separated (CMYK) TIFF: only grey and RGB samples are taken (no colour conversion)"},
        {"planar.tif", "--png", "imgdefl: planar.tif: planar TIFF (one plane per sample): only interleaved samples"},
        {"float.tif", "--png", "imgdefl: float.tif: TIFF of floating-point samples: only unsigned integers"},
        {"nibbles.tif", "--png", "imgdefl: nibbles.tif: TIFF of 4-bit samples: 1-bit bilevel, 8-bit and 16-bit"},
        {"palette.tif", "--png", "imgdefl: palette.tif: palette colour TIFF: only grey and RGB samples are taken"},
        {"premultiplied.tif", "--png",
         "imgdefl: premultiplied.tif: TIFF with associated (premultiplied) alpha: only unassociated alpha is taken"},
        {"tiled.tif", "--png", "imgdefl: tiled.tif: tiled TIFF: only images stored in strips are taken"},
        {"bits.pbm", "--tiff-predictor=horizontal",
         "imgdefl: bits.pbm: the horizontal predictor needs 8- or 16-bit samples; bilevel rows take "
         "--tiff-predictor=none"},
    };
    const std::vector<std::string> before = listing();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<std::string> args{c.option, c.input};
        // --tiff-predictor sets how a TIFF is written but does not ask for one, so this case needs
        // --tiff in front.
        if (strcmp(c.option, "--tiff-predictor=horizontal") == 0) args.insert(args.begin(), "--tiff");
        const Ran run = tool(args);
        EXPECT_EQ(run.exitCode, 1);
        // The beginning alone is compared, as the rest of some messages is the wording of libpng
        // or libtiff.
        EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    }
    EXPECT_EQ(listing(), before) << "no output and no temporary file is left";
}

}  // namespace
