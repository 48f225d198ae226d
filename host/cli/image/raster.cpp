// raster.cpp: describing and comparing rasters.
#include "host/cli/image/raster.h"

#include <string.h>

namespace {

const char *channelName(uint32_t channels, uint32_t bits) {
    if (bits == 1) return "bilevel";
    switch (channels) {
    case 1: return "grey";
    case 2: return "grey+alpha";
    case 3: return "RGB";
    case 4: return "RGBA";
    default: return "?";
    }
}

}  // namespace

std::string describeShape(const Raster &raster) {
    return std::to_string(raster.width) + "x" + std::to_string(raster.height) + " " +
           channelName(raster.channels, raster.bits) + " " + std::to_string(raster.bits) + "-bit";
}

std::string compareRows(const Raster &shape, uint32_t y, const uint8_t *a, const uint8_t *b) {
    const size_t rowBytes = shape.rowBytes();
    // Padding bits at the end of a bilevel row carry no pixel.
    const unsigned tailBits = unsigned(size_t(shape.width) * shape.channels * shape.bits % 8);
    // Keeps the pixel bits of the last byte, which fill it from the top: a bilevel row 11 wide has
    // tailBits 3, and 0xFF00 >> 3 cut to a byte is 0xE0.
    const uint8_t tailMask = tailBits == 0 ? 0xFF : uint8_t(0xFF00u >> tailBits);
    size_t differs = rowBytes;
    // The last byte is left out here because it needs the mask. rowBytes must be at least 1, or
    // the subtraction wraps.
    if (memcmp(a, b, rowBytes - 1) != 0) {
        // Needs no bound, since memcmp has found a difference before the last byte.
        for (differs = 0; a[differs] == b[differs]; differs++) {
        }
    } else if (((a[rowBytes - 1] ^ b[rowBytes - 1]) & tailMask) != 0) {
        differs = rowBytes - 1;
    }
    if (differs == rowBytes) return "";
    const size_t bitOffset = differs * 8;
    // For 8-bit RGB, a difference in byte 7 gives 56 / 24, column 2.
    const size_t column = bitOffset / (size_t(shape.channels) * shape.bits);
    return "the pixels read back differ from the input at row " + std::to_string(y) + ", column " +
           std::to_string(column);
}

// Ignores source and where the rows are held.
bool sameShape(const Raster &a, const Raster &b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels && a.bits == b.bits;
}
