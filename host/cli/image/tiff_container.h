// tiff_container.h: the file around a TIFF's strips, written by the tool
// itself: the header, the strips as they come, and at the end the one image
// directory with its out-of-line values. The layout is libtiff's for the same
// tags and strips, byte for byte (its tag types, the order of the values after
// the directory, the directory on an even offset), so that a file is the same
// whichever wrote it; libtiff is only loaded to read TIFF inputs.
//
// The file: "MM", 42, the directory's offset; strip after strip from offset 8,
// back to back; a zero byte when the strips end on an odd offset; the
// directory (entry count, entries in tag order, next offset 0); then the
// values too long for their entry: BitsPerSample, StripByteCounts,
// StripOffsets, Software.
#ifndef IMGDEFL_CLI_TIFF_CONTAINER_H
#define IMGDEFL_CLI_TIFF_CONTAINER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// TIFF 6.0's values for the tags the tool writes.
constexpr uint16_t TIFF_PHOTOMETRIC_MINISWHITE = 0;
constexpr uint16_t TIFF_PHOTOMETRIC_MINISBLACK = 1;
constexpr uint16_t TIFF_PHOTOMETRIC_RGB = 2;

// What the directory says of the image.
struct TiffImageTags {
    uint32_t width = 0, height = 0;  // pixels, both from 1
    uint16_t bitsPerSample = 8;      // 1, 8 or 16
    uint16_t samplesPerPixel = 1;    // 1 to 4
    uint16_t photometric = TIFF_PHOTOMETRIC_MINISBLACK;
    uint32_t rowsPerStrip = 0;       // from 1 to height
    bool predictor = false;          // Predictor 2, horizontal differencing
    bool alpha = false;              // one extra sample, unassociated alpha
};

// A classic TIFF addresses its bytes with 32-bit offsets: every byte of the
// file lies below 4 GiB.
constexpr uint64_t TIFF_LARGEST_FILE = UINT32_MAX;

struct TiffContainer {
    int fd = -1;                     // an empty regular file, open for writing
    TiffImageTags tags;
    uint32_t strips = 0;             // in the image: height over rowsPerStrip, rounded up
    uint64_t end = 8;                // bytes of the file so far: the header's, then the strips'
    std::vector<uint32_t> offsets;   // of the strips appended so far, in strip order
    std::vector<uint32_t> byteCounts;
    int writeErrno = 0;              // the first failed write; nothing is written after it
    std::string error;               // any other failure: the size limit, memory
};

// Takes fd and the tags; the table of strips is reserved for the whole image
// here, so that appending a strip never asks for memory. False (with error
// set) when there is no memory for it.
bool startTiffContainer(TiffContainer *file, int fd, const TiffImageTags &tags);

// The next strip's bytes (a strip's zlib stream), at the end of the file.
// False when the write fails (writeErrno) or the strip would take the file
// past TIFF_LARGEST_FILE (error), or when every strip is already there.
bool appendTiffStrip(TiffContainer *file, const uint8_t *bytes, size_t count);

// Once every strip is appended: the directory and its values after the last
// strip, then the header. False on a failed write (writeErrno), a directory
// that would pass TIFF_LARGEST_FILE or strips missing (error).
bool finishTiffContainer(TiffContainer *file);

#endif
