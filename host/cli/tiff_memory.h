// tiff_memory.h: libtiff over a byte buffer. The tool reads a TIFF it holds in
// memory and builds the one it writes in memory, so that the same file can go
// to a temporary file or to standard output, which libtiff could not seek in.
// libtiff's messages are caught per thread instead of printed.
#ifndef IMGDEFL_CLI_TIFF_MEMORY_H
#define IMGDEFL_CLI_TIFF_MEMORY_H

#include <stddef.h>
#include <stdint.h>
#include <tiffio.h>

#include <string>
#include <vector>

struct TiffMemory {
    const uint8_t *readData = nullptr;  // reading: the file
    size_t readSize = 0;
    std::vector<uint8_t> *written = nullptr;  // writing: the file as it grows
    uint64_t position = 0;
};

// Opens memory (which must outlive the TIFF*) with libtiff's mode string: "r"
// to read readData, "wb" to write a big-endian file into *written.
TIFF *openTiffMemory(TiffMemory *memory, const char *mode);

// The first error libtiff reported on this thread since the last call, and the
// warnings; both are cleared.
std::string takeTiffError();
std::vector<std::string> takeTiffWarnings();

#endif
