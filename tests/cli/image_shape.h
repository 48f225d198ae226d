// image_shape.h: the netpbm inputs that the image tests of tests/cli write: an
// image's shape (its file name, its netpbm header, its raster's size) and the
// file made of a header and a raster.
#ifndef IMGDEFL_TESTS_CLI_IMAGE_SHAPE_H
#define IMGDEFL_TESTS_CLI_IMAGE_SHAPE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "host/cli/image/raster.h"
#include "tests/support/generators.h"

struct ImageShape {
    const char *name;    // the input's file name in the test's folder
    std::string header;  // its netpbm header, telling the size below
    uint32_t width, height, channels, bits;  // as in Raster

    // The raster of this shape over rows, which must outlive it; without rows
    // it answers for the sizes alone.
    Raster raster(const Bytes *rows = nullptr) const {
        Raster r;
        r.width = width;
        r.height = height;
        r.channels = channels;
        r.bits = bits;
        if (rows != nullptr) r.external = rows->data();
        return r;
    }
    size_t rowBytes() const { return raster().rowBytes(); }
    size_t rasterSize() const { return raster().size(); }
};

// A PAM (P7) header.
inline std::string pamHeader(uint32_t width, uint32_t height, uint32_t depth, uint32_t maxval, const char *tuple) {
    return "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
           std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tuple + "\nENDHDR\n";
}

// A netpbm file: the header, then the raster's bytes as they are.
inline Bytes netpbmFile(const std::string &header, const Bytes &raster) {
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), raster.begin(), raster.end());
    return file;
}

inline Bytes netpbmFile(const ImageShape &shape, const Bytes &raster) { return netpbmFile(shape.header, raster); }

#endif
