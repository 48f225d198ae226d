// image_fuzzer.cpp: fuzz target for the image readers of the command-line
// host: netpbm (P4 to P7), PNG through libpng and TIFF through libtiff, read a
// row at a time into the raster model by the tool's own code, as --png and
// --tiff read their inputs. The first byte chooses how the input arrives: bit
// 0 set, as a pipe (its size unknown: a netpbm raster is read ahead, a TIFF
// copied to a scratch file); else as a regular file. The rest is the file.
//
// Oracle, any break of which aborts (or is a sanitizer's report):
//   - a reader that opens has a shape the raster model takes (1 to 4
//     channels of 1, 8 or 16 bits, bilevel with one channel only), and a
//     header whose geometry needs more than the memory limit is refused;
//   - every row delivered fits its buffer, and no more rows than the height;
//   - a refusal or a failed row always says why.
// Memory is held to the readers' limit: the fuzzer runs with -malloc_limit_mb
// above MEMORY_LIMIT, so that any allocation a header sizes past the limit is
// a failure, and -rss_limit_mb, so that memory that grows with the declared
// size rather than with the data is one too.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/cli/image/image_input.h"

namespace {

// The limit the fuzzer gives the readers; the run's -malloc_limit_mb is above it.
constexpr uint64_t MEMORY_LIMIT = 64u << 20;
// The rows a writer holds (the PNG writer's adaptive filter takes eight).
constexpr uint64_t CALLER_ROWS = 8;
constexpr uint64_t MOST_RASTER_BYTES = 4u << 20;

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "image_fuzzer: %s: %s\n", what, detail.c_str());
    fflush(stderr);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool piped = (data[0] & 1) != 0;
    std::string why;
    const int fd = openScratchFile(&why);
    if (fd < 0) fail("no scratch file", why);
    for (size_t done = 1; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) fail("scratch file", "write failed");
        done += size_t(n);
    }
    lseek(fd, 0, SEEK_SET);
    InputFile input;
    input.fd = fd;
    fstat(fd, &input.st);
    input.sizeKnown = !piped;

    std::vector<std::string> warnings;
    {
        ImageReader reader;
        reader.memoryLimit = MEMORY_LIMIT;
        reader.callerMemory = [](const Raster &shape) { return uint64_t(shape.rowBytes()) * CALLER_ROWS; };
        if (!openImageReader(&reader, &input, &warnings)) {
            if (reader.error.empty()) fail("refused", "without a reason");
        } else {
            const Raster &shape = reader.shape;
            const bool shapeTaken = shape.width >= 1 && shape.height >= 1 && shape.channels >= 1 &&
                                    shape.channels <= 4 &&
                                    (shape.bits == 8 || shape.bits == 16 || (shape.bits == 1 && shape.channels == 1));
            if (!shapeTaken) fail("opened", "a shape the raster model does not take: " + describeShape(shape));
            if (uint64_t(shape.rowBytes()) * CALLER_ROWS > MEMORY_LIMIT)
                fail("opened", describeShape(shape) + " past the memory limit");
            // A guard byte after the row: a reader that writes past it is caught.
            std::vector<uint8_t> row(shape.rowBytes() + 1, 0xA5);
            // A header of a few bytes may declare a billion rows that libtiff
            // decodes from nothing, warning for each: the reader's handling of
            // them is the same row after row, so a case reads the first
            // MOST_RASTER_BYTES and leaves the rest, rather than spend minutes.
            bool whole = uint64_t(shape.rowBytes()) * shape.height <= MOST_RASTER_BYTES;
            const uint32_t rows = whole ? shape.height : uint32_t(MOST_RASTER_BYTES / shape.rowBytes()) + 1;
            for (uint32_t y = 0; y < rows; y++) {
                if (!readImageRow(&reader, row.data())) {
                    if (reader.error.empty()) fail("row refused", "without a reason");
                    whole = false;
                    break;
                }
                if (row.back() != 0xA5) fail("row", "written past its end");
            }
            if (whole) {
                if (readImageRow(&reader, row.data())) fail("rows", "a row after the last");
                reader.error.clear();
                if (!finishImageReader(&reader) && reader.error.empty()) fail("finish refused", "without a reason");
            }
        }
    }
    close(fd);
    return 0;
}
