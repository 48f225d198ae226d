// verify.cpp: zlib's inflate over the stream as it is written, compared with
// the raster as it goes in.
#include "host/cli/decode/verify.h"

#include <string.h>

#include "host/cli/decode/inflate_step.h"

namespace {

constexpr size_t INFLATE_AREA = 1 << 16;

bool fault(StreamVerifier *verifier, const std::string &why) {
    if (verifier->error.empty()) verifier->error = "verify: " + why;
    return false;
}

// Matches decoded bytes against the expected ones.
bool compareDecoded(StreamVerifier *verifier, const uint8_t *decoded, size_t produced) {
    const size_t waiting = verifier->expected.size() - verifier->expectedAt;
    const uint8_t *expected = verifier->expected.data() + verifier->expectedAt;
    const size_t common = produced < waiting ? produced : waiting;
    if (common != 0 && memcmp(decoded, expected, common) != 0) {
        size_t at = 0;
        while (decoded[at] == expected[at]) at++;
        return fault(verifier, "decoded byte " + std::to_string(verifier->matched + at) + " differs from the input");
    }
    // Decoded bytes beyond the raster taken so far: the encoder cannot have
    // written them, unless it invented bytes (or the input is shorter).
    if (produced > waiting)
        return fault(verifier, "the stream decodes to more than the " + std::to_string(verifier->rasterBytes) +
                                   " input bytes");
    verifier->expectedAt += produced;
    verifier->matched += produced;
    if (verifier->expectedAt == verifier->expected.size()) {
        verifier->expected.clear();
        verifier->expectedAt = 0;
    }
    return true;
}

// The input in z inflated, its output compared as it comes; the stream's end
// noted. false, the fault recorded, on a difference or a stream that zlib
// rejects.
bool inflateAndCompare(StreamVerifier *verifier) {
    const InflateStep step = inflateGiven(&verifier->z, verifier->out.data(), verifier->out.size(),
                                          [verifier](const uint8_t *decoded, size_t produced) {
                                              return compareDecoded(verifier, decoded, produced);
                                          });
    if (step.refused) return false;
    if (step.result == Z_STREAM_END) {
        verifier->ended = true;
    } else if (step.result != Z_OK && step.result != Z_BUF_ERROR) {
        const z_stream &z = verifier->z;
        return fault(verifier, std::string("zlib rejects the stream: ") + (z.msg ? z.msg : zError(step.result)));
    }
    return true;
}

}  // namespace

StreamVerifier::~StreamVerifier() {
    if (started) inflateEnd(&z);
}

bool verifierStart(StreamVerifier *verifier, std::string *error) {
    if (inflateInit(&verifier->z) != Z_OK) {
        *error = "verify: zlib cannot start";
        return false;
    }
    verifier->started = true;
    verifier->out.resize(INFLATE_AREA);
    return true;
}

void verifierExpect(StreamVerifier *verifier, const uint8_t *bytes, size_t count) {
    // Matched bytes leave the front once they are many, so that the area stays
    // near what the filter holds.
    if (verifier->expectedAt >= INFLATE_AREA * 4) {
        verifier->expected.erase(verifier->expected.begin(), verifier->expected.begin() + long(verifier->expectedAt));
        verifier->expectedAt = 0;
    }
    verifier->expected.insert(verifier->expected.end(), bytes, bytes + count);
    verifier->rasterBytes += count;
}

bool verifierTake(StreamVerifier *verifier, const uint8_t *bytes, size_t count) {
    if (!verifier->error.empty()) return false;
    if (count == 0) return true;
    if (verifier->ended) return fault(verifier, "bytes after the end of the zlib stream");
    z_stream &z = verifier->z;
    z.next_in = const_cast<Bytef *>(bytes);
    z.avail_in = uInt(count);
    if (!inflateAndCompare(verifier)) return false;
    if (z.avail_in != 0) return fault(verifier, "bytes after the end of the zlib stream");
    return true;
}

bool verifierFinish(StreamVerifier *verifier, std::string *error) {
    // Decoded output that did not fit the area the last time comes out now.
    if (verifier->error.empty() && !verifier->ended) {
        verifier->z.avail_in = 0;
        if (inflateAndCompare(verifier) && !verifier->ended) fault(verifier, "the zlib stream is incomplete");
    }
    if (verifier->error.empty() && verifier->matched != verifier->rasterBytes)
        fault(verifier, "the stream decodes to " + std::to_string(verifier->matched) + " bytes, the input has " +
                            std::to_string(verifier->rasterBytes));
    if (verifier->error.empty()) return true;
    *error = verifier->error;
    return false;
}

bool verifyStream(const uint8_t *stream, size_t streamSize, const uint8_t *expected, size_t expectedSize,
                  std::string *error) {
    StreamVerifier verifier;
    if (!verifierStart(&verifier, error)) return false;
    verifierExpect(&verifier, expected, expectedSize);
    verifierTake(&verifier, stream, streamSize);
    return verifierFinish(&verifier, error);
}
