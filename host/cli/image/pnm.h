// pnm.h: the netpbm reader of the command-line host. A host feeds the filter
// raw raster bytes, never a file format, so with --pnm the tool parses the
// header of a binary netpbm image (P4, P5, P6, or P7/PAM) and hands on exactly
// the raster: rows of packed bits (P4) or of samples, one byte each up to maxval
// 255 and two bytes, most significant first, up to 65535.
#ifndef IMGDEFL_CLI_PNM_H
#define IMGDEFL_CLI_PNM_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct PnmImage {
    char format = 0;          // '4', '5', '6' or '7'
    uint64_t width = 0;       // pixels per row, at least 1
    uint64_t height = 0;      // rows, at least 1
    uint64_t depth = 0;       // samples per pixel: 1 (P4, P5), 3 (P6), DEPTH (P7)
    uint32_t maxval = 0;      // 1 for P4; 1..65535 otherwise
    std::string tupleType;    // P7's TUPLTYPE lines joined by spaces; may be empty
    size_t rasterOffset = 0;  // first raster byte in the file
    size_t rasterSize = 0;    // exact raster size the header announces
    size_t trailingBytes = 0; // bytes after the raster (a further image, or junk)
};

// Bits per sample as the raster stores it: 1 (P4), 8 or 16.
unsigned pnmSampleBits(const PnmImage &image);

// Parses the header of the image at the start of data[0, size) and checks that
// the whole raster is present. On failure returns false and sets *error to a
// sentence that says what is wrong ("bad magic", "missing width", "maxval 0 out
// of range", "raster truncated: expected N bytes, got M", ...).
bool parsePnm(const uint8_t *data, size_t size, PnmImage *image, std::string *error);

// The header alone, at the start of data[0, size): sets everything but
// trailingBytes and does not look for the raster. A reader that has only the
// start of a file calls it again with more bytes while it fails, or while the
// header ends at size (rasterOffset == size: a number or a comment may go on).
bool parsePnmHeader(const uint8_t *data, size_t size, PnmImage *image, std::string *error);

#endif
