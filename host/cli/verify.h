// verify.h: --verify, decoding a finished stream with zlib and comparing it with
// the raster that went into the filter. The decoder is zlib's, independent of
// the module's encoder.
#ifndef IMGDEFL_CLI_VERIFY_H
#define IMGDEFL_CLI_VERIFY_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// The stream in memory.
bool verifyStream(const uint8_t *stream, size_t streamSize, const uint8_t *expected, size_t expectedSize,
                  std::string *error);
// The stream as stored in a file, read back from disk.
bool verifyFile(const std::string &path, const uint8_t *expected, size_t expectedSize, std::string *error);

#endif
