// image_input.h: the image files the tool takes for --png and --tiff, read into
// its raster model: binary netpbm (P4, P5, P6, P7 of 1 to 4 channels), PNG read
// with libpng and TIFF read with libtiff. Pixels only: the tool converts no
// colour space, so what has no raster of grey, grey and alpha, RGB or RGBA in
// 1, 8 or 16 bits is refused with a sentence saying what it is.
#ifndef IMGDEFL_CLI_IMAGE_INPUT_H
#define IMGDEFL_CLI_IMAGE_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/cli/raster.h"

enum class ImageFormat { UNKNOWN, NETPBM, PNG, TIFF };

// The format by the file's first bytes.
ImageFormat sniffImageFormat(const uint8_t *data, size_t size);

// Reads the image in data[0, size). A netpbm raster is not copied: raster then
// points into data, which must outlive it. Warnings (a second image ignored,
// samples kept unscaled, a palette expanded) are added to *warnings. On failure
// returns false with *error saying why.
bool readImage(const uint8_t *data, size_t size, Raster *raster, std::vector<std::string> *warnings,
               std::string *error);

bool readPng(const uint8_t *data, size_t size, Raster *raster, std::vector<std::string> *warnings,
             std::string *error);
bool readTiff(const uint8_t *data, size_t size, Raster *raster, std::vector<std::string> *warnings,
              std::string *error);

#endif
