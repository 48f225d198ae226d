// image_input.cpp: netpbm, PNG and TIFF files read into rows of the raster
// model. libpng reports failures by longjmp, so its reading lives in functions
// that hold no C++ object of their own across the calls that may jump.
#include "host/cli/image/image_input.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>

#include "host/cli/module_host.h"
#include "host/cli/image/pnm.h"
#include "host/cli/image/tiff_io.h"

namespace {

// Rows the PNG and TIFF formats can describe; also keeps size arithmetic small.
constexpr uint64_t MAX_DIMENSION = 0x7FFFFFFFu;

// The largest ancillary chunk libpng takes whole (an ICC profile, a text).
constexpr uint64_t PNG_CHUNK_LIMIT = 16u << 20;

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool hostIsLittleEndian() {
    const uint16_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    return first == 1;
}

void swapSamplePairs(uint8_t *bytes, size_t size) {
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t t = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = t;
    }
}

void invertBytes(uint8_t *bytes, size_t size) {
    for (size_t i = 0; i < size; i++) bytes[i] = uint8_t(~bytes[i]);
}

// a * b, or UINT64_MAX when it does not fit: a declared size may not.
uint64_t timesSaturated(uint64_t a, uint64_t b) {
    const unsigned __int128 product = (unsigned __int128)a * b;
    return product > UINT64_MAX ? UINT64_MAX : uint64_t(product);
}

uint64_t plusSaturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Rows of the shape's width, whatever its height: what a reader or writer
// that holds rows needs.
uint64_t rowsOf(const Raster &shape, uint64_t rows) {
    return timesSaturated(rows, (uint64_t(shape.width) * shape.channels * shape.bits + 7) / 8);
}

// --- PNG ------------------------------------------------------------------------

// What libpng's callbacks reach: the input's bytes, the message of the error
// that ends the read, the list that takes the warnings.
struct PngInput {
    RasterSource *bytes;
    char error[256];
    std::vector<std::string> *warnings;
};

void pngRead(png_structp png, png_bytep out, size_t count) {
    auto *source = static_cast<PngInput *>(png_get_io_ptr(png));
    const long got = pullRaster(source->bytes, out, count);
    if (got < 0) png_error(png, source->bytes->error.c_str());
    if (size_t(got) < count) png_error(png, "file truncated");
}

[[noreturn]] void pngError(png_structp png, png_const_charp text) {
    auto *source = static_cast<PngInput *>(png_get_error_ptr(png));
    snprintf(source->error, sizeof(source->error), "%s", text);
    png_longjmp(png, 1);
}

void pngWarning(png_structp png, png_const_charp text) {
    // libpng only warns of a chunk longer than its limit, then takes it whole:
    // a few bytes that declare 2 GiB must end the read instead.
    const char *const TOO_LARGE = "chunk data is too large";
    const size_t length = strlen(text), tail = strlen(TOO_LARGE);
    if (length >= tail && strcmp(text + length - tail, TOO_LARGE) == 0) {
        char error[256];
        snprintf(error, sizeof(error), "%s (above the tool's limit for one chunk)", text);
        png_error(png, error);
    }
    static_cast<PngInput *>(png_get_error_ptr(png))->warnings->push_back(std::string("libpng: ") + text);
}

// What the header says and what the reader will deliver.
struct PngLayout {
    png_uint_32 width, height;
    int bitDepth, colorType, interlace;
    bool palette, transparency, bilevel;
    int passes;
    png_uint_32 channels, bits;
    // A palette image is read as indices, one byte each, and expanded here:
    // libpng draws an index beyond the PLTE's entries black without a word.
    size_t libpngRowBytes;     // a row as libpng delivers it
    int paletteEntries;
    uint8_t colours[256][4];   // RGBA of each index; opaque black beyond the PLTE
};

// The rows libpng delivers: samples, or a palette image's indices.
size_t libpngRowSize(const PngLayout &layout, size_t rowBytes) {
    return layout.palette ? size_t(layout.width) : rowBytes;
}

// A row of indices to RGB or RGBA; counts the indices beyond the PLTE.
void expandPaletteRow(const PngLayout &layout, const uint8_t *indices, uint8_t *row, uint64_t *beyond) {
    const size_t channels = layout.transparency ? 4 : 3;
    for (size_t x = 0; x < layout.width; x++) {
        const uint8_t index = indices[x];
        if (index >= layout.paletteEntries) ++*beyond;
        memcpy(row + x * channels, layout.colours[index], channels);
    }
}

// Reads the header and sets up the expansions; false after a libpng error.
bool pngReadHeader(png_structp png, png_infop info, PngLayout *layout) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    png_get_IHDR(png, info, &layout->width, &layout->height, &layout->bitDepth, &layout->colorType,
                 &layout->interlace, nullptr, nullptr);
    layout->palette = layout->colorType == PNG_COLOR_TYPE_PALETTE;
    layout->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    layout->bilevel = layout->colorType == PNG_COLOR_TYPE_GRAY && layout->bitDepth == 1 && !layout->transparency;
    if (layout->palette) {
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &entries, &count);
        png_bytep alpha = nullptr;
        int alphaCount = 0;
        if (layout->transparency) png_get_tRNS(png, info, &alpha, &alphaCount, nullptr);
        layout->paletteEntries = entries != nullptr ? count : 0;
        for (int i = 0; i < 256; i++) {
            const bool known = i < layout->paletteEntries;
            layout->colours[i][0] = known ? entries[i].red : 0;
            layout->colours[i][1] = known ? entries[i].green : 0;
            layout->colours[i][2] = known ? entries[i].blue : 0;
            layout->colours[i][3] = alpha != nullptr && i < alphaCount ? alpha[i] : 255;
        }
        if (layout->bitDepth < 8) png_set_packing(png);
    } else {
        if (layout->colorType == PNG_COLOR_TYPE_GRAY && layout->bitDepth < 8 && !layout->bilevel)
            png_set_expand_gray_1_2_4_to_8(png);
        if (layout->transparency) png_set_tRNS_to_alpha(png);
    }
    layout->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    layout->libpngRowBytes = png_get_rowbytes(png, info);
    layout->channels = layout->palette ? (layout->transparency ? 4 : 3) : png_get_channels(png, info);
    layout->bits = layout->palette ? 8 : png_get_bit_depth(png, info);
    return true;
}

bool pngReadRows(png_structp png, uint8_t *rows, size_t rowBytes, const PngLayout *layout) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (int pass = 0; pass < layout->passes; pass++)
        for (png_uint_32 y = 0; y < layout->height; y++) png_read_row(png, rows + y * rowBytes, nullptr);
    return true;
}

bool pngReadOneRow(png_structp png, uint8_t *row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

bool pngReadEnd(png_structp png) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_end(png, nullptr);
    return true;
}

// --- TIFF -----------------------------------------------------------------------

std::string photometricName(uint16_t photometric) {
    switch (photometric) {
    case PHOTOMETRIC_PALETTE: return "palette colour";
    case PHOTOMETRIC_SEPARATED: return "separated (CMYK)";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    case PHOTOMETRIC_ICCLAB: return "ICC L*a*b*";
    case PHOTOMETRIC_ITULAB: return "ITU L*a*b*";
    case PHOTOMETRIC_MASK: return "transparency mask";
    case PHOTOMETRIC_LOGL: return "LogL";
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    default: return "Photometric " + std::to_string(photometric);
    }
}

// Checks the first directory's layout; on success sets the raster's shape and
// whether grey samples count up from white.
bool tiffLayout(TIFF *tiff, Raster *raster, bool *minIsWhite, std::vector<std::string> *warnings,
                std::string *error) {
    uint32_t width = 0, height = 0;
    uint16_t samples = 1, bits = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, photometric = 0;
    uint16_t extraCount = 0, orientation = ORIENTATION_TOPLEFT;
    uint16_t *extraKinds = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) ||
        width == 0 || height == 0) {
        *error = "TIFF without an image width and length";
        return false;
    }
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) {
        *error = "TIFF without a Photometric tag: the meaning of its samples is unknown";
        return false;
    }
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);

    const uint16_t colours = samples >= extraCount ? uint16_t(samples - extraCount) : 0;
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
        if (colours != 1) {
            *error = "grey TIFF with " + std::to_string(colours) + " colour samples a pixel";
            return false;
        }
    } else if (photometric == PHOTOMETRIC_RGB) {
        if (colours != 3) {
            *error = "RGB TIFF with " + std::to_string(colours) + " colour samples a pixel";
            return false;
        }
    } else {
        *error = photometricName(photometric) + " TIFF: only grey and RGB samples are taken (no colour conversion)";
        return false;
    }
    if (extraCount > 1) {
        *error = "TIFF with " + std::to_string(extraCount) + " extra samples a pixel: at most one, the alpha, is taken";
        return false;
    }
    if (extraCount == 1 && extraKinds[0] == EXTRASAMPLE_ASSOCALPHA) {
        *error = "TIFF with associated (premultiplied) alpha: only unassociated alpha is taken";
        return false;
    }
    if (extraCount == 1 && extraKinds[0] == EXTRASAMPLE_UNSPECIFIED)
        warnings->push_back("the TIFF's unspecified extra sample is taken as alpha");
    if (planar != PLANARCONFIG_CONTIG && samples > 1) {
        *error = "planar TIFF (one plane per sample): only interleaved samples are taken";
        return false;
    }
    if (format != SAMPLEFORMAT_UINT) {
        *error = format == SAMPLEFORMAT_IEEEFP ? "TIFF of floating-point samples: only unsigned integers are taken"
                                               : "TIFF of signed or complex samples: only unsigned integers are taken";
        return false;
    }
    if (!(bits == 8 || bits == 16 || (bits == 1 && samples == 1))) {
        *error = "TIFF of " + std::to_string(bits) + "-bit samples" + (bits == 1 ? " with alpha" : "") +
                 ": 1-bit bilevel, 8-bit and 16-bit samples are taken";
        return false;
    }
    if (TIFFIsTiled(tiff)) {
        *error = "tiled TIFF: only images stored in strips are taken";
        return false;
    }
    if (orientation != ORIENTATION_TOPLEFT)
        warnings->push_back("Orientation " + std::to_string(orientation) + " ignored: rows are kept in file order");
    if (width > MAX_DIMENSION || height > MAX_DIMENSION) {
        *error = "TIFF of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is too large";
        return false;
    }
    raster->width = width;
    raster->height = height;
    raster->channels = samples;
    raster->bits = bits;
    *minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    return true;
}

}  // namespace

struct ImageReaderState {
    InputFile *input = nullptr;
    std::vector<std::string> *warnings = nullptr;
    RasterSource bytes;  // netpbm and PNG: the input's bytes, the first piece read ahead to sniff
    // PNG
    PngInput pngInput{};
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngLayout layout{};
    // An interlaced PNG, decoded whole: calloc'd, so that the pages of rows
    // that no data reaches are never touched.
    uint8_t *wholeImage = nullptr;
    std::vector<uint8_t> indices;  // a palette image's row of indices
    uint64_t indicesBeyond = 0;    // pixels whose index has no PLTE entry
    // TIFF
    TIFF *tiff = nullptr;
    TiffDescriptor file;
    int scratchFd = -1;  // a piped TIFF's copy
    bool minIsWhite = false;
    // netpbm: a maxval other than the full range of the sample's bytes (0: none)
    uint32_t maxval = 0;

    ~ImageReaderState() {
        if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
        free(wholeImage);
        if (tiff != nullptr) TIFFClose(tiff);
        if (scratchFd >= 0) close(scratchFd);
    }
};

ImageReader::ImageReader() = default;
ImageReader::~ImageReader() = default;

namespace {

bool refuse(ImageReader *reader, const std::string &why) {
    reader->error = why;
    return false;
}

// A netpbm row of samples from 0 to maxval, scaled in place to the full range
// of its 8 or 16 bits, rounded to the nearest: the scale PNG and TIFF readers
// give a sample of fewer bits (libpng turns 4-bit grey v into 17 v, which is
// 255 v / 15), so that one picture has the same pixels whatever file it came
// in. A sample above maxval is no picture netpbm describes.
bool scaleNetpbmRow(ImageReader *reader, uint8_t *row) {
    const ImageReaderState &s = *reader->state;
    const Raster &shape = reader->shape;
    const uint32_t maxval = s.maxval, full = shape.bits == 16 ? 65535 : 255;
    const size_t samples = size_t(shape.width) * shape.channels;
    for (size_t i = 0; i < samples; i++) {
        const uint32_t value = shape.bits == 16 ? uint32_t(row[2 * i]) << 8 | row[2 * i + 1] : row[i];
        if (value > maxval)
            return refuse(reader, "bad netpbm image: sample " + std::to_string(value) + " in row " +
                                      std::to_string(reader->nextRow) + " is above the maxval " + std::to_string(maxval));
        const uint32_t scaled = (value * full + maxval / 2) / maxval;
        if (shape.bits == 16) {
            row[2 * i] = uint8_t(scaled >> 8);
            row[2 * i + 1] = uint8_t(scaled);
        } else {
            row[i] = uint8_t(scaled);
        }
    }
    return true;
}

// The reader's own need (own) and the caller's for the declared shape against
// the limit: "interlaced PNG of 24000x24000x6 needs 3.2 GiB; --memory-limit is
// 1 GiB".
bool withinMemoryLimit(ImageReader *reader, const char *what, uint64_t own) {
    const Raster &shape = reader->shape;
    const uint64_t caller = reader->callerMemory ? reader->callerMemory(shape) : rowsOf(shape, 1);
    const uint64_t need = plusSaturated(own, caller);
    if (need <= reader->memoryLimit) return true;
    // Appended rather than "x" + to_string(...): GCC 12 at -O3 warns falsely
    // (-Wrestrict) on a literal added to a temporary string.
    std::string pixel = shape.bits < 8 ? " bilevel" : "x";
    if (shape.bits >= 8) pixel += std::to_string(shape.pixelBytes());
    return refuse(reader, std::string(what) + " of " + std::to_string(shape.width) + "x" +
                              std::to_string(shape.height) + pixel + " needs " + describeBytes(need) +
                              "; --memory-limit is " + describeBytes(reader->memoryLimit));
}

bool openNetpbm(ImageReader *reader) {
    ImageReaderState &s = *reader->state;
    std::string why;
    if (!startRaster(&s.bytes, s.input, true, &why)) return refuse(reader, why);
    const PnmImage &image = s.bytes.image;
    if (image.depth > 4)
        return refuse(reader, "PAM depth " + std::to_string(image.depth) +
                                  ": an image file holds 1 to 4 channels (grey, grey+alpha, RGB, RGBA)");
    if (image.width > MAX_DIMENSION || image.height > MAX_DIMENSION)
        return refuse(reader, "image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                                  " pixels: PNG and TIFF take at most " + std::to_string(MAX_DIMENSION) + " a side");
    Raster &shape = reader->shape;
    shape.width = uint32_t(image.width);
    shape.height = uint32_t(image.height);
    shape.channels = uint32_t(image.depth);
    shape.bits = pnmSampleBits(image);
    shape.source = std::string("P") + image.format;
    if (image.format != '4' && image.maxval != 255 && image.maxval != 65535) {
        s.maxval = image.maxval;
        s.warnings->push_back("maxval " + std::to_string(image.maxval) + ": samples scaled to " +
                              std::to_string(shape.bits) + " bits (0 to " + (shape.bits == 16 ? "65535" : "255") + ")");
    }
    if (s.input->sizeKnown) return withinMemoryLimit(reader, "netpbm image", 0);
    // On a pipe the rows the caller will take are first read: a raster that
    // ends before them is found now, having held only the bytes that came.
    const uint64_t caller = reader->callerMemory ? reader->callerMemory(shape) : rowsOf(shape, 1);
    const uint64_t ahead = std::min<uint64_t>(caller, image.rasterSize);
    if (!withinMemoryLimit(reader, "netpbm image", ahead)) return false;
    if (!readRasterAhead(&s.bytes, ahead, &why)) return refuse(reader, why);
    return true;
}

bool openPng(ImageReader *reader) {
    ImageReaderState &s = *reader->state;
    s.pngInput.bytes = &s.bytes;
    s.pngInput.warnings = s.warnings;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.pngInput, pngError, pngWarning);
    s.info = s.png != nullptr ? png_create_info_struct(s.png) : nullptr;
    if (s.info == nullptr) return refuse(reader, "libpng cannot start");
    png_set_read_fn(s.png, &s.pngInput, pngRead);
    // An ancillary chunk may declare up to 2 GiB, which libpng would take
    // whole before reading it; larger ones are skipped with a warning.
    png_set_chunk_malloc_max(s.png, std::min<uint64_t>(PNG_CHUNK_LIMIT, reader->memoryLimit));
    bool ok = pngReadHeader(s.png, s.info, &s.layout);
    Raster &shape = reader->shape;
    if (ok) {
        shape.width = s.layout.width;
        shape.height = s.layout.height;
        shape.channels = s.layout.channels;
        shape.bits = s.layout.bits;
        shape.source = s.layout.interlace != PNG_INTERLACE_NONE ? "PNG interlaced" : "PNG";
        if (s.layout.channels < 1 || s.layout.channels > 4 ||
            !(s.layout.bits == 1 || s.layout.bits == 8 || s.layout.bits == 16) ||
            s.layout.libpngRowBytes != libpngRowSize(s.layout, shape.rowBytes())) {
            snprintf(s.pngInput.error, sizeof(s.pngInput.error), "libpng delivers rows the tool does not expect");
            ok = false;
        }
    }
    if (!ok) {
        shape = Raster{};
        return refuse(reader, std::string("bad PNG image: ") + s.pngInput.error);
    }
    // libpng's own rows: the row and the one above; and a palette image's
    // row of indices.
    const size_t libpngRow = s.layout.libpngRowBytes;
    const uint64_t own = rowsOf(shape, 2) + libpngRow;
    if (s.layout.palette) s.indices.resize(libpngRow);
    if (s.layout.passes == 1) return withinMemoryLimit(reader, "PNG", own);
    // Every pass of an interlaced image covers all of it: its rows are only
    // complete after the last pass, so such an image is decoded whole.
    const uint64_t whole = timesSaturated(libpngRow, shape.height);
    if (!withinMemoryLimit(reader, "interlaced PNG", plusSaturated(own, whole))) return false;
    s.wholeImage = static_cast<uint8_t *>(calloc(shape.height, libpngRow));
    if (s.wholeImage == nullptr)
        return refuse(reader, "interlaced PNG of " + describeShape(shape) + ": no memory for its " + describeBytes(whole));
    if (!pngReadRows(s.png, s.wholeImage, libpngRow, &s.layout)) {
        shape = Raster{};
        return refuse(reader, std::string("bad PNG image: ") + s.pngInput.error);
    }
    return true;
}

// A TIFF on a pipe is copied to a scratch file first: libtiff seeks.
bool spoolTiff(ImageReader *reader) {
    ImageReaderState &s = *reader->state;
    std::string why;
    s.scratchFd = openScratchFile(&why);
    if (s.scratchFd < 0) return refuse(reader, why);
    std::vector<uint8_t> piece(MAX_WRITE_SIZE);
    for (;;) {
        const long got = pullRaster(&s.bytes, piece.data(), piece.size());
        if (got < 0) return refuse(reader, s.bytes.error);
        if (got == 0) break;
        for (size_t done = 0; done < size_t(got);) {
            const ssize_t n = write(s.scratchFd, piece.data() + done, size_t(got) - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return refuse(reader, std::string("cannot copy the TIFF to a temporary file: ") +
                                                  strerror(n < 0 ? errno : ENOSPC));
            done += size_t(n);
        }
    }
    s.file.fd = s.scratchFd;
    return true;
}

bool openTiff(ImageReader *reader) {
    ImageReaderState &s = *reader->state;
    takeTiffError();
    takeTiffWarnings();
    if (s.input->sizeKnown) {
        s.file.fd = s.input->fd;
    } else if (!spoolTiff(reader)) {
        return false;
    }
    s.tiff = openTiffDescriptor(&s.file, "rm", reader->memoryLimit);
    if (s.tiff == nullptr) {
        // libtiff may refuse a directory with warnings alone, or with no word.
        std::string why = takeTiffError();
        for (const std::string &warning : takeTiffWarnings()) s.warnings->push_back("libtiff: " + warning);
        if (why.empty()) why = "libtiff cannot read its first directory and gives no reason";
        return refuse(reader, "bad TIFF image: " + why);
    }
    Raster &shape = reader->shape;
    std::string error;
    bool ok = tiffLayout(s.tiff, &shape, &s.minIsWhite, s.warnings, &error);
    if (ok && uint64_t(TIFFScanlineSize64(s.tiff)) != shape.rowBytes()) {
        error = "bad TIFF image: its rows are " + std::to_string(TIFFScanlineSize64(s.tiff)) + " bytes, not " +
                std::to_string(shape.rowBytes());
        ok = false;
    }
    // libtiff's own: the row it decodes into and a strip's bytes, which it
    // reads as they come.
    if (ok && !withinMemoryLimit(reader, "TIFF", rowsOf(shape, 1))) {
        error = reader->error;
        ok = false;
    }
    if (ok) {
        uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(s.tiff, TIFFTAG_COMPRESSION, &compression);
        shape.source = "TIFF";
        if (!TIFFIsCODECConfigured(compression)) {
            error = "TIFF compressed with scheme " + std::to_string(compression) + ", which libtiff cannot decode here";
            ok = false;
        }
    }
    if (!ok) {
        TIFFClose(s.tiff);
        s.tiff = nullptr;
        for (const std::string &warning : takeTiffWarnings()) s.warnings->push_back("libtiff: " + warning);
        shape = Raster{};
        return refuse(reader, error);
    }
    return true;
}

// The raster model's form of a row libtiff delivered.
void convertTiffRow(const ImageReaderState &s, const Raster &shape, uint8_t *row) {
    const size_t size = shape.rowBytes();
    // libtiff hands samples over in the machine's order; the raster's are big-endian.
    if (shape.bits == 16 && hostIsLittleEndian()) swapSamplePairs(row, size);
    if (shape.bits == 1) {
        // Bilevel rows count 1 as black, as MinIsWhite does.
        if (!s.minIsWhite) invertBytes(row, size);
    } else if (s.minIsWhite) {
        // Grey that counts up from white becomes grey that counts up from black;
        // the alpha sample stays.
        const size_t sampleBytes = shape.bits / 8, pixelBytes = shape.pixelBytes();
        for (size_t at = 0; at < size; at += pixelBytes) invertBytes(row + at, sampleBytes);
    }
}

}  // namespace

ImageFormat sniffImageFormat(const uint8_t *data, size_t size) {
    if (size >= 8 && memcmp(data, PNG_SIGNATURE, 8) == 0) return ImageFormat::PNG;
    if (size >= 4 && ((data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
                      (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43))))
        return ImageFormat::TIFF;
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') return ImageFormat::NETPBM;
    return ImageFormat::UNKNOWN;
}

bool openImageReader(ImageReader *reader, InputFile *input, std::vector<std::string> *warnings) {
    reader->shape = Raster{};
    reader->nextRow = 0;
    reader->state = std::make_unique<ImageReaderState>();
    ImageReaderState &s = *reader->state;
    s.input = input;
    s.warnings = warnings;
    std::string why;
    startRaster(&s.bytes, input, false, &why);
    // Reads the first piece ahead, which the format's reader then starts from.
    rasterIsEmpty(&s.bytes);
    if (!s.bytes.error.empty()) return refuse(reader, s.bytes.error);
    reader->format = sniffImageFormat(s.bytes.pending.data(), s.bytes.pending.size());
    switch (reader->format) {
    case ImageFormat::PNG: return openPng(reader);
    case ImageFormat::TIFF: return openTiff(reader);
    case ImageFormat::NETPBM: return openNetpbm(reader);
    case ImageFormat::UNKNOWN: break;
    }
    return refuse(reader, "not an image the tool reads (binary netpbm P4 to P7, PNG or TIFF)");
}

bool readImageRow(ImageReader *reader, uint8_t *row) {
    ImageReaderState &s = *reader->state;
    const Raster &shape = reader->shape;
    const size_t rowBytes = shape.rowBytes();
    if (reader->nextRow >= shape.height) return refuse(reader, "no row after the last");
    const uint32_t y = reader->nextRow;
    switch (reader->format) {
    case ImageFormat::NETPBM:
        if (pullRaster(&s.bytes, row, rowBytes) != long(rowBytes)) return refuse(reader, s.bytes.error);
        if (s.maxval != 0 && !scaleNetpbmRow(reader, row)) return false;
        break;
    case ImageFormat::PNG:
    {
        uint8_t *into = s.layout.palette ? s.indices.data() : row;
        const size_t libpngRow = s.layout.libpngRowBytes;
        if (s.wholeImage != nullptr) {
            memcpy(into, s.wholeImage + size_t(y) * libpngRow, libpngRow);
        } else if (!pngReadOneRow(s.png, into)) {
            return refuse(reader, std::string("bad PNG image: ") + s.pngInput.error);
        }
        if (s.layout.palette) expandPaletteRow(s.layout, into, row, &s.indicesBeyond);
    }
        // PNG's grey 0 is black; the raster's bilevel 1 is.
        if (s.layout.bilevel) invertBytes(row, rowBytes);
        break;
    case ImageFormat::TIFF:
        if (TIFFReadScanline(s.tiff, row, y, 0) < 0) {
            const std::string why = takeTiffError();
            for (const std::string &warning : takeTiffWarnings()) s.warnings->push_back("libtiff: " + warning);
            return refuse(reader, "bad TIFF image: row " + std::to_string(y) + " cannot be decoded" +
                                      (why.empty() ? std::string() : ": " + why));
        }
        convertTiffRow(s, shape, row);
        break;
    case ImageFormat::UNKNOWN: return refuse(reader, "no image");
    }
    reader->nextRow++;
    return true;
}

bool finishImageReader(ImageReader *reader) {
    ImageReaderState &s = *reader->state;
    std::vector<std::string> &warnings = *s.warnings;
    switch (reader->format) {
    case ImageFormat::NETPBM: {
        std::string why;
        if (!finishRaster(&s.bytes, &why)) return refuse(reader, why);
        if (s.bytes.image.trailingBytes != 0)
            warnings.push_back(std::to_string(s.bytes.image.trailingBytes) + " bytes after the raster are ignored");
        return true;
    }
    case ImageFormat::PNG: {
        const bool ended = pngReadEnd(s.png);
        png_destroy_read_struct(&s.png, &s.info, nullptr);
        free(s.wholeImage);
        s.wholeImage = nullptr;
        if (!ended) return refuse(reader, std::string("bad PNG image: ") + s.pngInput.error);
        if (s.layout.palette)
            warnings.push_back(std::string("palette expanded to ") + (s.layout.transparency ? "RGBA" : "RGB") + " 8-bit");
        if (s.indicesBeyond != 0)
            warnings.push_back(std::to_string(s.indicesBeyond) + " pixel" + (s.indicesBeyond == 1 ? "" : "s") +
                               " with a palette index beyond the PLTE's " + std::to_string(s.layout.paletteEntries) +
                               " entries, drawn opaque black");
        else if (s.layout.transparency)
            warnings.push_back("the transparent colour (tRNS) became an alpha channel");
        if (s.layout.colorType == PNG_COLOR_TYPE_GRAY && s.layout.bitDepth > 1 && s.layout.bitDepth < 8)
            warnings.push_back(std::to_string(s.layout.bitDepth) + "-bit grey expanded to 8 bits");
        return true;
    }
    case ImageFormat::TIFF: {
        const tdir_t directories = TIFFNumberOfDirectories(s.tiff);
        TIFFClose(s.tiff);
        s.tiff = nullptr;
        for (const std::string &warning : takeTiffWarnings()) warnings.push_back("libtiff: " + warning);
        if (directories > 1)
            warnings.push_back("only the first of the TIFF's " + std::to_string(directories) + " images is read");
        if (reader->shape.bits != 1 && s.minIsWhite) warnings.push_back("MinIsWhite grey inverted to MinIsBlack");
        return true;
    }
    case ImageFormat::UNKNOWN: break;
    }
    return refuse(reader, "no image");
}

int openScratchFile(std::string *error) {
    const char *folder = getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/imgdefl.XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot make a temporary file in " + name.substr(0, name.rfind('/')) + ": " + strerror(errno);
        return -1;
    }
    unlink(name.c_str());
    return fd;
}

std::string describeBytes(uint64_t bytes) {
    static const char *const UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    int unit = 0;
    double value = double(bytes) / 1024;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        unit++;
    }
    char text[32];
    const uint64_t scale = uint64_t(1) << (10 * (unit + 1));
    if (bytes % scale == 0)
        snprintf(text, sizeof(text), "%llu %s", (unsigned long long)(bytes / scale), UNITS[unit]);
    else
        snprintf(text, sizeof(text), "%.1f %s", value, UNITS[unit]);
    return text;
}
