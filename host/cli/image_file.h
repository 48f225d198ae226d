// image_file.h: what --png and --tiff add to the tool's handling of one input:
// the output's name, the reading of the input image, the writing of the file
// through the filter, its check by reading it back, and the -v line.
#ifndef IMGDEFL_CLI_IMAGE_FILE_H
#define IMGDEFL_CLI_IMAGE_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/cli/image_output.h"
#include "host/cli/module_host.h"
#include "host/cli/raster.h"

enum class ImageFileKind { NONE, PNG_FILE, TIFF_FILE };

struct ImageFileSettings {
    ImageFileKind kind = ImageFileKind::NONE;
    // Without --png-filter: adaptive, but none for bilevel rows, whose bytes
    // hold eight pixels each and gain nothing from differences (libpng's
    // default does the same).
    PngFilter pngFilter = PngFilter::ADAPTIVE;
    bool pngFilterGiven = false;
    TiffSettings tiff;
};

// FILE.ppm becomes FILE.png or FILE.tif: the last extension of the file name,
// if any, replaced.
std::string imageFileTarget(const std::string &input, ImageFileKind kind);

struct ImageFileResult {
    Raster raster;                      // the input's pixels
    std::vector<std::string> warnings;  // about the input, for the user
    std::string error;                  // why the input was refused, before any job
    ImageOutcome outcome;               // the writing
};

// The filter --png uses for the raster.
PngFilter pngFilterFor(const ImageFileSettings &settings, const Raster &raster);

// Reads the image in data[0, size) (which must outlive result) and writes the
// file to sink. False with result->error set when the input is refused, or
// with result->outcome telling the failure.
bool writeImageFile(const LoadedModule &module, const ImageFileSettings &settings, const uint8_t *data, size_t size,
                    const ByteSink &sink, ImageFileResult *result);

// --verify: reads the written file back with libpng or libtiff and compares its
// pixels with the input's.
bool verifyImageFile(ImageFileKind kind, const uint8_t *file, size_t size, const Raster &expected, std::string *error);

// The -v line's middle: "P6 741x1000 RGB 8-bit -> PNG, filter adaptive,
// 2223000 -> 1530000 bytes in 1 IDAT stream".
std::string describeImageFile(const LoadedModule &module, const ImageFileSettings &settings,
                              const ImageFileResult &result);

#endif
