// decoders.h: the independent decoders (zlib, libdeflate) that check our streams.
// No test framework: the tests, the fuzzers, the benchmark and the DLL cross-check all use them.
#ifndef IMGDEFL_DECODERS_H
#define IMGDEFL_DECODERS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "filter/host_runtime.h"
#include "zstream/deflate_stream.h"
#include "zstream/engine.h"

using Bytes = std::vector<uint8_t>;

// zlib's inflate; false when the stream is rejected or has trailing bytes.
bool inflateWithZlib(const Bytes &stream, Bytes *out);
// libdeflate's zlib decompressor, told the expected size; false unless it
// decodes the whole stream to exactly that many bytes.
bool inflateWithLibdeflate(const Bytes &stream, size_t expectedSize, Bytes *out);

#endif
