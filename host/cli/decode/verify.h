// verify.h: --verify, decoding each stream with zlib while it is written and
// comparing what it decodes to with the raster that went into the filter. The
// decoder is zlib's, independent of the module's encoder. The verifier holds
// only the raster bytes that the filter has taken but not yet handed on as
// compressed bytes, which the filter's own memory bounds, so that a stream of
// any length is checked without a copy of its input.
#ifndef IMGDEFL_CLI_VERIFY_H
#define IMGDEFL_CLI_VERIFY_H

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include <string>
#include <vector>

struct StreamVerifier {
    z_stream z{};
    bool started = false;            // inflateInit succeeded; inflateEnd is due
    bool ended = false;              // the stream's end has been decoded
    std::vector<uint8_t> expected;   // raster bytes not yet matched, from expectedAt on
    size_t expectedAt = 0;
    uint64_t matched = 0;            // decoded bytes that equal the raster
    uint64_t rasterBytes = 0;        // raster bytes announced so far
    std::vector<uint8_t> out;        // inflate's output area
    std::string error;               // the first fault; once set, the stream is bad
    StreamVerifier() = default;
    StreamVerifier(const StreamVerifier &) = delete;
    StreamVerifier &operator=(const StreamVerifier &) = delete;
    ~StreamVerifier();
};

// False (with *error) when zlib cannot start.
bool verifierStart(StreamVerifier *verifier, std::string *error);
// Raster bytes, in order, as they go into the filter.
void verifierExpect(StreamVerifier *verifier, const uint8_t *bytes, size_t count);
// Stream bytes, in order, as the filter hands them on; false once the stream
// is known to be bad (verifier->error says why).
bool verifierTake(StreamVerifier *verifier, const uint8_t *bytes, size_t count);
// After the last bytes of both: true when the stream ended and decoded to
// exactly the raster.
bool verifierFinish(StreamVerifier *verifier, std::string *error);

// A whole stream in memory against a whole raster.
bool verifyStream(const uint8_t *stream, size_t streamSize, const uint8_t *expected, size_t expectedSize,
                  std::string *error);

#endif
