// image_input.cpp: netpbm, PNG and TIFF files into rasters. libpng reports
// failures by longjmp, so its reading lives in functions that hold no C++
// object of their own across the calls that may jump.
#include "host/cli/image_input.h"

#include <png.h>
#include <stdio.h>
#include <string.h>
#include <tiffio.h>

#include "host/cli/pnm.h"
#include "host/cli/tiff_memory.h"

namespace {

// Rows the PNG and TIFF formats can describe; also keeps size arithmetic small.
constexpr uint64_t MAX_DIMENSION = 0x7FFFFFFFu;

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Looks at the byte stored first of a 16-bit 1: it is 1 where the low byte comes first, 0 on a
// big-endian machine.
bool hostIsLittleEndian() {
    const uint16_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    return first == 1;
}

// Turns 16-bit samples from one byte order into the other, in place. The bound i + 1 < size leaves
// a last odd byte untouched instead of reading past the end.
void swapSamplePairs(uint8_t *bytes, size_t size) {
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t t = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = t;
    }
}

// Flipping every bit maps a sample v to 255 - v, or to 65535 - v when it has 16 bits, whichever
// byte order its two bytes are in. In bilevel rows the padding bits flip too.
void invertBytes(uint8_t *bytes, size_t size) {
    for (size_t i = 0; i < size; i++) bytes[i] = uint8_t(~bytes[i]);
}

// --- netpbm -------------------------------------------------------------------

bool readNetpbm(const uint8_t *data, size_t size, Raster *raster, std::vector<std::string> *warnings,
                std::string *error) {
    PnmImage image;
    if (!parsePnm(data, size, &image, error)) {
        *error = "bad netpbm image: " + *error;
        return false;
    }
    // All the refusals come before the first assignment to the raster, so a refused image leaves
    // it as it was.
    if (image.depth > 4) {
        *error = "PAM depth " + std::to_string(image.depth) +
                 ": an image file holds 1 to 4 channels (grey, grey+alpha, RGB, RGBA)";
        return false;
    }
    // Must come before the casts to uint32_t below, which would otherwise cut a larger side down
    // to its low 32 bits without a word.
    if (image.width > MAX_DIMENSION || image.height > MAX_DIMENSION) {
        *error = "image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                 " pixels: PNG and TIFF take at most " + std::to_string(MAX_DIMENSION) + " a side";
        return false;
    }
    raster->width = uint32_t(image.width);
    raster->height = uint32_t(image.height);
    raster->channels = uint32_t(image.depth);
    raster->bits = pnmSampleBits(image);
    // The pixels are not copied: the raster points into the caller's data, which must stay alive
    // and unchanged for as long as the raster is used. The PNG and TIFF readers fill storage of
    // the raster's own instead.
    raster->external = data + image.rasterOffset;
    raster->source = std::string("P") + image.format;
    // A P4 image has no maxval to speak of. For the others a maxval of 100 keeps a sample of 100
    // as 100, which a reader of the written file takes as 100 of 255, hence the warning.
    if (image.format != '4' && image.maxval != 255 && image.maxval != 65535)
        warnings->push_back("maxval " + std::to_string(image.maxval) + ": samples are kept as they are, not scaled to " +
                            (image.maxval > 255 ? "65535" : "255"));
    if (image.trailingBytes != 0)
        warnings->push_back(std::to_string(image.trailingBytes) + " bytes after the raster are ignored");
    return true;
}

// --- PNG ------------------------------------------------------------------------

struct PngSource {
    // The state the three libpng callbacks share with readPng, handed to libpng both as its error
    // pointer and as its read pointer. It lives in readPng's frame, which outlasts each jump.
    const uint8_t *data;
    size_t size;
    // Never more than size: pngRead advances it only after checking that the bytes are there.
    size_t position;
    // A plain array, so that the text written just before a longjmp needs no allocation and no
    // destructor. It starts out empty.
    char error[256];
    std::vector<std::string> *warnings;
};

void pngRead(png_structp png, png_bytep out, size_t count) {
    auto *source = static_cast<PngSource *>(png_get_io_ptr(png));
    // Compared with what is left rather than as position + count, which could wrap around.
    // png_error does not return, so the copy below runs only when all count bytes exist.
    if (count > source->size - source->position) png_error(png, "file truncated");
    memcpy(out, source->data + source->position, count);
    source->position += count;
}

// libpng requires that its error handler does not return. The text is copied first, as readPng
// needs it after the jump.
[[noreturn]] void pngError(png_structp png, png_const_charp text) {
    auto *source = static_cast<PngSource *>(png_get_error_ptr(png));
    snprintf(source->error, sizeof(source->error), "%s", text);
    // Lands in the setjmp of whichever of pngReadHeader and pngReadRows is running, and makes that
    // function return false.
    png_longjmp(png, 1);
}

// Returns to libpng, which reads on: a warning reaches the user but does not refuse the image.
void pngWarning(png_structp png, png_const_charp text) {
    static_cast<PngSource *>(png_get_error_ptr(png))->warnings->push_back(std::string("libpng: ") + text);
}

// What the header says and what the reader will deliver.
struct PngLayout {
    png_uint_32 width, height;
    // These describe the file, whereas channels and bits below describe the rows after the
    // expansions. A 4-bit palette image without transparency has bitDepth 4 here, but channels 3
    // and bits 8.
    int bitDepth, colorType, interlace;
    bool palette, transparency, bilevel;
    int passes;
    png_uint_32 channels, bits;
};

// Reads the header and sets up the expansions; false after a libpng error.
bool pngReadHeader(png_structp png, png_infop info, PngLayout *layout) {
    // Set again in each function that reads, because a jump into a function that has already
    // returned is undefined.
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    png_get_IHDR(png, info, &layout->width, &layout->height, &layout->bitDepth, &layout->colorType,
                 &layout->interlace, nullptr, nullptr);
    layout->palette = layout->colorType == PNG_COLOR_TYPE_PALETTE;
    layout->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // Only 1-bit grey without a transparent colour stays packed, eight pixels a byte. With tRNS it
    // needs an alpha channel and so takes the expansion to 8 bits below.
    layout->bilevel = layout->colorType == PNG_COLOR_TYPE_GRAY && layout->bitDepth == 1 && !layout->transparency;
    if (layout->palette) png_set_palette_to_rgb(png);
    if (layout->colorType == PNG_COLOR_TYPE_GRAY && layout->bitDepth < 8 && !layout->bilevel)
        png_set_expand_gray_1_2_4_to_8(png);
    if (layout->transparency) png_set_tRNS_to_alpha(png);
    // Gives 7 passes for an Adam7 interlaced image and 1 otherwise. libpng needs this call before
    // the update below for it to merge the passes into whole rows.
    layout->passes = png_set_interlace_handling(png);
    // Puts the expansions requested above into effect. The channels and bit depth are asked for
    // only after it, since before it they would still be the file's.
    png_read_update_info(png, info);
    layout->channels = png_get_channels(png, info);
    layout->bits = png_get_bit_depth(png, info);
    return true;
}

bool pngReadRows(png_structp png, uint8_t *rows, size_t rowBytes, const PngLayout *layout) {
    if (setjmp(png_jmpbuf(png))) return false;
    // Each pass goes over all rows of the same buffer and adds its pixels to those already there,
    // so an interlaced image needs the whole raster in memory and the same row addresses in every
    // pass.
    for (int pass = 0; pass < layout->passes; pass++)
        for (png_uint_32 y = 0; y < layout->height; y++) png_read_row(png, rows + y * rowBytes, nullptr);
    // Reads on to the end chunk, so that a file cut off after its last row is refused as well.
    png_read_end(png, nullptr);
    return true;
}

// --- TIFF -----------------------------------------------------------------------

std::string photometricName(uint16_t photometric) {
    // Names the kinds tiffLayout refuses, for its message; grey and RGB never come here. An
    // unlisted kind is told by its number.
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
    // Set by libtiff to memory of its own, which is not freed here and is read only when
    // extraCount is 1.
    uint16_t *extraKinds = nullptr;
    // A side of zero is refused with a missing one, so the code after this has at least one row
    // and one pixel.
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) ||
        width == 0 || height == 0) {
        *error = "TIFF without an image width and length";
        return false;
    }
    // Asked for without a default, unlike the tags below, because no meaning can be assumed for
    // the samples when it is absent.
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

    // The samples that are not extra: RGBA has 4 - 1 = 3. A file that claims more extra samples
    // than samples gives 0 rather than a wrapped number, and the colour checks then refuse it.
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
    // With one or three colour samples established above, at most one extra keeps the channels
    // within 1 to 4.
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
    // With a single sample a pixel both planar layouts store the same bytes, so the tag matters
    // only above one.
    if (planar != PLANARCONFIG_CONTIG && samples > 1) {
        *error = "planar TIFF (one plane per sample): only interleaved samples are taken";
        return false;
    }
    if (format != SAMPLEFORMAT_UINT) {
        *error = format == SAMPLEFORMAT_IEEEFP ? "TIFF of floating-point samples: only unsigned integers are taken"
                                               : "TIFF of signed or complex samples: only unsigned integers are taken";
        return false;
    }
    // One-bit samples are taken only alone: a packed pixel with alpha or three colours has no
    // place in the raster.
    if (!(bits == 8 || bits == 16 || (bits == 1 && samples == 1))) {
        *error = "TIFF of " + std::to_string(bits) + "-bit samples" + (bits == 1 ? " with alpha" : "") +
                 ": 1-bit bilevel, 8-bit and 16-bit samples are taken";
        return false;
    }
    // readTiff decodes by scanlines, which libtiff does not offer for tiled images.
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
    // The shape is set only once every check has passed. readTiff compares it with libtiff's row
    // size before it allocates or reads.
    raster->width = width;
    raster->height = height;
    raster->channels = samples;
    raster->bits = bits;
    *minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    return true;
}

}  // namespace

// Goes by the first bytes alone, never the file's name. Each length test stands before the bytes
// it guards, so short or empty data is UNKNOWN.
ImageFormat sniffImageFormat(const uint8_t *data, size_t size) {
    if (size >= 8 && memcmp(data, PNG_SIGNATURE, 8) == 0) return ImageFormat::PNG;
    // The byte order mark, II or MM, tells on which side the number's low byte stands. 42 is
    // classic TIFF and 43 is BigTIFF.
    if (size >= 4 && ((data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
                      (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43))))
        return ImageFormat::TIFF;
    // P1 to P3 pass as well, so that the netpbm parser judges them rather than the general message
    // of readImage.
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') return ImageFormat::NETPBM;
    return ImageFormat::UNKNOWN;
}

bool readImage(const uint8_t *data, size_t size, Raster *raster, std::vector<std::string> *warnings,
               std::string *error) {
    switch (sniffImageFormat(data, size)) {
    case ImageFormat::PNG: return readPng(data, size, raster, warnings, error);
    case ImageFormat::TIFF: return readTiff(data, size, raster, warnings, error);
    case ImageFormat::NETPBM: return readNetpbm(data, size, raster, warnings, error);
    case ImageFormat::UNKNOWN: break;
    }
    *error = "not an image the tool reads (binary netpbm P4 to P7, PNG or TIFF)";
    return false;
}

bool readPng(const uint8_t *data, size_t size, Raster *raster, std::vector<std::string> *warnings,
             std::string *error) {
    *raster = Raster{};
    PngSource source{data, size, 0, {0}, warnings};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, pngError, pngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        // Also right when png itself is null, which libpng accepts here; when only the info struct
        // failed, this frees png.
        png_destroy_read_struct(&png, nullptr, nullptr);
        *error = "libpng cannot start";
        return false;
    }
    png_set_read_fn(png, &source, pngRead);
    PngLayout layout{};
    bool ok = pngReadHeader(png, info, &layout);
    if (ok) {
        raster->width = layout.width;
        raster->height = layout.height;
        raster->channels = layout.channels;
        raster->bits = layout.bits;
        raster->source = layout.interlace != PNG_INTERLACE_NONE ? "PNG interlaced" : "PNG";
        // The storage is sized by the raster's own row size while libpng writes rows of its size,
        // so the two must agree before any row is read, or rows would overlap or run past the end.
        if (layout.channels < 1 || layout.channels > 4 || !(layout.bits == 1 || layout.bits == 8 || layout.bits == 16) ||
            png_get_rowbytes(png, info) != raster->rowBytes()) {
            snprintf(source.error, sizeof(source.error), "libpng delivers rows the tool does not expect");
            ok = false;
        }
    }
    if (ok) {
        // Allocated here and not in pngReadRows, so that no vector is being changed in a frame
        // that a longjmp may leave.
        raster->storage.resize(raster->size());
        ok = pngReadRows(png, raster->storage.data(), raster->rowBytes(), &layout);
    }
    // Reached after success and failure alike, since the jumps end inside the two reading
    // functions. The error text stays usable, as it is in source and not in libpng's memory.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        *error = std::string("bad PNG image: ") + source.error;
        *raster = Raster{};
        return false;
    }
    // PNG's grey 0 is black; the raster's bilevel 1 is.
    if (layout.bilevel) invertBytes(raster->storage.data(), raster->storage.size());
    // A palette with transparency gets the one message, ending in RGBA, instead of a second one
    // about tRNS.
    if (layout.palette)
        warnings->push_back(std::string("palette expanded to ") + (layout.transparency ? "RGBA" : "RGB") + " 8-bit");
    else if (layout.transparency)
        warnings->push_back("the transparent colour (tRNS) became an alpha channel");
    if (layout.colorType == PNG_COLOR_TYPE_GRAY && layout.bitDepth > 1 && layout.bitDepth < 8)
        warnings->push_back(std::to_string(layout.bitDepth) + "-bit grey expanded to 8 bits");
    return true;
}

bool readTiff(const uint8_t *data, size_t size, Raster *raster, std::vector<std::string> *warnings,
              std::string *error) {
    *raster = Raster{};
    // Drops messages left from an earlier file, so that those taken below belong to this one.
    takeTiffError();
    takeTiffWarnings();
    TiffMemory memory;
    memory.readData = data;
    memory.readSize = size;
    // The m keeps libtiff from memory-mapping its input, so that it goes through the read calls.
    TIFF *tiff = openTiffMemory(&memory, "rm");
    if (tiff == nullptr) {
        *error = "bad TIFF image: " + takeTiffError();
        return false;
    }
    bool minIsWhite = false;
    bool ok = tiffLayout(tiff, raster, &minIsWhite, warnings, error);
    // TIFFReadScanline writes this many bytes a row into storage spaced by rowBytes; a difference
    // would overrun the last row.
    if (ok && uint64_t(TIFFScanlineSize64(tiff)) != raster->rowBytes()) {
        *error = "bad TIFF image: its rows are " + std::to_string(TIFFScanlineSize64(tiff)) + " bytes, not " +
                 std::to_string(raster->rowBytes());
        ok = false;
    }
    if (ok) {
        uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        raster->source = "TIFF";
        // Asked before decoding, so that the user is told the scheme's number instead of a failure
        // at row 0.
        if (!TIFFIsCODECConfigured(compression)) {
            *error = "TIFF compressed with scheme " + std::to_string(compression) + ", which libtiff cannot decode here";
            ok = false;
        }
    }
    if (ok) {
        raster->storage.resize(raster->size());
        const size_t rowBytes = raster->rowBytes();
        for (uint32_t y = 0; y < raster->height && ok; y++) {
            // Rows are read in ascending order, which compressed strips need for decoding without
            // starting over. A negative result ends the loop through ok, and the rows already read
            // are dropped below.
            if (TIFFReadScanline(tiff, raster->storage.data() + y * rowBytes, y, 0) < 0) {
                std::string why = takeTiffError();
                *error = "bad TIFF image: row " + std::to_string(y) + " cannot be decoded" +
                         (why.empty() ? std::string() : ": " + why);
                ok = false;
            }
        }
    }
    // Counted while the file is still open, and not for a refused one.
    const tdir_t directories = ok ? TIFFNumberOfDirectories(tiff) : 0;
    TIFFClose(tiff);
    // Taken after the close, so that warnings raised at any point are included, and before the
    // failure return, so that a refused file's warnings are passed on too.
    for (const std::string &warning : takeTiffWarnings()) warnings->push_back("libtiff: " + warning);
    if (!ok) {
        *raster = Raster{};
        return false;
    }
    if (directories > 1)
        warnings->push_back("only the first of the TIFF's " + std::to_string(directories) + " images is read");
    uint8_t *rows = raster->storage.data();
    const size_t total = raster->storage.size();
    // libtiff hands samples over in the machine's order; the raster's are big-endian.
    if (raster->bits == 16 && hostIsLittleEndian()) swapSamplePairs(rows, total);
    if (raster->bits == 1) {
        // Bilevel rows count 1 as black, as MinIsWhite does.
        if (!minIsWhite) invertBytes(rows, total);
    } else if (minIsWhite) {
        // Grey that counts up from white becomes grey that counts up from black;
        // the alpha sample stays.
        const size_t sampleBytes = raster->bits / 8, pixelBytes = raster->pixelBytes();
        // Steps from pixel to pixel and flips only the first sample. For 16-bit grey with alpha,
        // pixelBytes is 4 and sampleBytes 2: bytes 0 and 1 are flipped, 2 and 3 are kept, then 4
        // and 5 are flipped. tiffLayout allows only one colour sample with MinIsWhite, so the
        // first is all the grey there is.
        for (size_t at = 0; at < total; at += pixelBytes) invertBytes(rows + at, sampleBytes);
        warnings->push_back("MinIsWhite grey inverted to MinIsBlack");
    }
    return true;
}
