// raster.h: the tool's picture of an image, whatever file it came from: rows of
// samples top to bottom, each row packed and padded to a whole byte, as the
// netpbm formats store them and as a host feeds them to the filter. Bilevel
// rows carry 1 for black (netpbm's sense); 16-bit samples are big-endian.
#ifndef IMGDEFL_CLI_RASTER_H
#define IMGDEFL_CLI_RASTER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct Raster {
    uint32_t width = 0;     // pixels per row, at least 1
    uint32_t height = 0;    // rows, at least 1
    uint32_t channels = 0;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha
    uint32_t bits = 0;      // bits per sample: 1 (bilevel, one channel only), 8 or 16
    // The rows, when the raster holds them: external when they lie in the
    // caller's buffer, else storage. A raster read a row at a time has neither.
    const uint8_t *external = nullptr;
    std::vector<uint8_t> storage;
    std::string source;     // what the rows came from, for -v: "P6", "PNG RGB 8-bit", ...

    const uint8_t *rows() const { return external != nullptr ? external : storage.data(); }
    size_t rowBytes() const { return (size_t(width) * channels * bits + 7) / 8; }
    size_t size() const { return rowBytes() * height; }
    // Bytes from one pixel to the next, at least 1: the distance PNG's filters
    // look back over.
    size_t pixelBytes() const { return bits < 8 ? 1 : size_t(channels) * bits / 8; }
};

// Hands over the next row of a raster, top to bottom, into out[0, rowBytes());
// false when it cannot be had (the reader keeps the reason).
using RowReader = std::function<bool(uint8_t *out)>;

// "1024x768 RGB 8-bit": the shape as -v tells it.
std::string describeShape(const Raster &raster);

// Row y of two rasters of shape: the first column at which they differ, as a
// sentence; empty when they are the same pixels.
std::string compareRows(const Raster &shape, uint32_t y, const uint8_t *expected, const uint8_t *actual);
// The same width, height, channels and depth.
bool sameShape(const Raster &a, const Raster &b);

#endif
