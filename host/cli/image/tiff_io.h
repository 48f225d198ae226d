// tiff_io.h: libtiff over a file descriptor. The tool reads a TIFF input from
// its file with client procedures of its own (pread at libtiff's position), so
// that the descriptor stays the caller's. A TIFF output is the tool's own
// writing (tiff_container.h), not libtiff's. libtiff's messages are caught per
// thread instead of printed.
#ifndef IMGDEFL_CLI_TIFF_IO_H
#define IMGDEFL_CLI_TIFF_IO_H

#include <stddef.h>
#include <stdint.h>
#include <tiffio.h>

#include <string>
#include <vector>

struct TiffDescriptor {
    int fd = -1;            // a regular file, open for reading
    uint64_t position = 0;  // libtiff's offset in the file
};

// Opens the file on descriptor->fd (which must outlive the TIFF*; TIFFClose
// leaves it open) with one of libtiff's mode strings to read ("r", "rm"); a
// write to the file fails. largestAllocation, when not 0, bounds every
// single allocation libtiff makes for the file (a strip, a tag's array), so
// that a directory cannot ask for more than the tool allows.
TIFF *openTiffDescriptor(TiffDescriptor *descriptor, const char *mode, uint64_t largestAllocation = 0);

// The first error libtiff reported on this thread since the last call, and the
// warnings (the first 16, then one line that counts the rest); both are cleared.
std::string takeTiffError();
std::vector<std::string> takeTiffWarnings();

#endif
