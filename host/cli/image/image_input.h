// image_input.h: the image files the tool takes for --png and --tiff, read a
// row at a time into its raster model: binary netpbm (P4, P5, P6, P7 of 1 to 4
// channels), PNG read with libpng and TIFF read with libtiff. Pixels only: the
// tool converts no colour space, so what has no raster of grey, grey and alpha,
// RGB or RGBA in 1, 8 or 16 bits is refused with a sentence saying what it is.
//
// Only the row being read is held, so that memory does not grow with the image,
// with two exceptions: an interlaced PNG, whose passes each cover the whole
// image, is decoded whole; a TIFF, which libtiff must seek in, is read from the
// file itself, but from a pipe it is first copied to an unnamed temporary file.
//
// A header of a few bytes may declare any size. What the declared geometry
// needs (the reader's rows, an interlaced PNG's whole image, and the rows the
// caller holds) is reckoned from the header and refused above the memory
// limit before anything is allocated; libpng's chunk buffers and libtiff's
// allocations are held to the limit too. A netpbm raster on a pipe is read
// ahead as far as the caller's rows reach before they are taken, so that a
// raster truncated there is found, as in a file, without first holding what
// the header promised.
#ifndef IMGDEFL_CLI_IMAGE_INPUT_H
#define IMGDEFL_CLI_IMAGE_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/cli/files/input.h"
#include "host/cli/image/raster.h"

enum class ImageFormat { UNKNOWN, NETPBM, PNG, TIFF };

// The format by the file's first bytes.
ImageFormat sniffImageFormat(const uint8_t *data, size_t size);

struct ImageReaderState;  // the format's reader (libpng's or libtiff's state)

// The memory an input may need unless --memory-limit says otherwise.
constexpr uint64_t DEFAULT_MEMORY_LIMIT = uint64_t(1) << 30;

// "3.2 GiB", "1 GiB", "512 KiB", "100 bytes": a size for a sentence.
std::string describeBytes(uint64_t bytes);

struct ImageReader {
    Raster shape;  // the image's shape and source; no rows
    ImageFormat format = ImageFormat::UNKNOWN;
    uint32_t nextRow = 0;  // the row the next readImageRow delivers
    std::string error;     // why a call returned false
    // Set before openImageReader: the most the input may need, and the bytes
    // the caller will hold for rows of the input's shape (counted in).
    uint64_t memoryLimit = DEFAULT_MEMORY_LIMIT;
    std::function<uint64_t(const Raster &)> callerMemory;
    std::unique_ptr<ImageReaderState> state;
    ImageReader();
    ImageReader(const ImageReader &) = delete;
    ImageReader &operator=(const ImageReader &) = delete;
    ~ImageReader();
};

// Reads the header of the image on input and checks that its pixels can be
// taken. Warnings known from the header are added to *warnings, which must
// outlive the reader. False with reader->error set when the input is refused.
bool openImageReader(ImageReader *reader, InputFile *input, std::vector<std::string> *warnings);

// The next row, top to bottom, as the raster model has it (bilevel 1 = black,
// 16-bit samples big-endian), into row[0, shape.rowBytes()). False with
// reader->error set when the row cannot be read or decoded.
bool readImageRow(ImageReader *reader, uint8_t *row);

// After the last row: the checks and warnings that need the whole file (bytes
// after a netpbm raster, further TIFF images, conversions made).
bool finishImageReader(ImageReader *reader);

// An unnamed temporary file (created in $TMPDIR, else /tmp, and unlinked at
// once), open for reading and writing; -1 with *error set when none can be made.
int openScratchFile(std::string *error);

#endif
