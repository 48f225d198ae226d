// image_file.h: what --png and --tiff add to the tool's handling of one input:
// the output's name, the reading of the input image, the writing of the file
// through the filter, its check by reading it back, and the -v line. The
// input is read a row at a time as the writing takes its rows.
#ifndef IMGDEFL_CLI_IMAGE_FILE_H
#define IMGDEFL_CLI_IMAGE_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/cli/image/image_output.h"
#include "host/cli/files/input.h"
#include "host/cli/module_host.h"
#include "host/cli/image/raster.h"

enum class ImageFileKind { NONE, PNG_FILE, TIFF_FILE };

struct ImageFileSettings {
    ImageFileKind kind = ImageFileKind::NONE;
    // Without --png-filter: adaptive, but none for bilevel rows, whose bytes
    // hold eight pixels each and gain nothing from differences (libpng's
    // default does the same).
    PngFilter pngFilter = PngFilter::ADAPTIVE;
    bool pngFilterGiven = false;
    TiffSettings tiff;  // its threads and pool are the two below
    unsigned threads = 1;        // a PNG's blocks, or a TIFF's strips, coded at a time
    WorkerPool *pool = nullptr;  // the tool's threads that code them, besides the task's own
    // --memory-limit: the most one input's declared geometry may need.
    uint64_t memoryLimit = uint64_t(1) << 30;
};

// The bytes the writing of settings' file holds for a raster of shape: the
// PNG writer's rows (the row, the one above, the adaptive filter's five
// candidates), or the TIFF writer's strips in flight and their streams; and
// with verify the rows it compares. Saturates at UINT64_MAX.
uint64_t imageFileMemory(const ImageFileSettings &settings, const Raster &shape, bool verify);

// FILE.ppm becomes FILE.png or FILE.tif: the last extension of the file name,
// if any, replaced.
std::string imageFileTarget(const std::string &input, ImageFileKind kind);

struct ImageFileResult {
    Raster raster;                      // the input's shape (no rows: they are read as the writing takes them)
    std::vector<std::string> warnings;  // about the input, for the user
    std::string error;                  // why the input was refused, or could not be read to its end
    ImageOutcome outcome;               // the writing
};

// CRC-32s of a raster's rows as they go by, for --verify without a copy of the
// image: one per group of rows, the groups as small as keeps at most
// DIGEST_GROUPS of them whatever the height (one row each up to that many rows).
// The padding bits of bilevel rows are left out: they carry no pixel.
struct RasterDigest {
    Raster shape;
    uint32_t groupRows = 1;
    uint32_t rowsSeen = 0;
    uint32_t crc = 0;             // of the group under way
    std::vector<uint32_t> groups; // of the groups done
};
constexpr uint32_t DIGEST_GROUPS = 1u << 16;
void startDigest(RasterDigest *digest, const Raster &shape);
void digestRow(RasterDigest *digest, const uint8_t *row);
// The digest of the last group, once every row has been seen.
void finishDigest(RasterDigest *digest);

// The filter --png uses for the raster.
PngFilter pngFilterFor(const ImageFileSettings &settings, const Raster &raster);

// Where the written file goes.
struct ImageFileTarget {
    ByteSink sink;  // takes the file's bytes in order
    // For a TIFF, which libtiff writes with seeks: an empty regular file open
    // for reading and writing. When copyToSink is set the file is a scratch
    // copy handed to sink once complete; else it is the output itself and sink
    // is not used.
    int tiffFd = -1;
    bool copyToSink = false;
};

// Reads the image on input a row at a time and writes the file to target.
// When digest is given, the rows go through it as they are read. False with
// result->error set when the input is refused or cannot be read to its end,
// or with result->outcome telling the failure.
bool writeImageFile(const LoadedModule &module, const ImageFileSettings &settings, InputFile *input,
                    const ImageFileTarget &target, RasterDigest *digest, ImageFileResult *result);

// --verify: reads the written file on fd (a regular file; the call closes fd)
// back with libpng or libtiff a row at a time and compares its pixels with
// those of the input of shape: with the rows of readAgain (a regular file)
// read again beside them when it is given, else (a pipe) with expected, the
// digest taken of the input's rows as they went by.
bool verifyImageFile(int fd, const Raster &shape, const RasterDigest &expected, InputFile *readAgain,
                     std::string *error, uint64_t memoryLimit = uint64_t(1) << 30);

// The -v line's middle: "P6 741x1000 RGB 8-bit -> PNG, filter adaptive,
// 2223000 -> 1530000 bytes in 1 IDAT stream".
std::string describeImageFile(const LoadedModule &module, const ImageFileSettings &settings,
                              const ImageFileResult &result);

#endif
