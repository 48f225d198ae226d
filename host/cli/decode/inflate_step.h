// inflate_step.h: the tool's one loop over zlib's inflate, shared by -d, -t
// and -l (decompress.cpp) and by --verify (verify.cpp). The caller gives the
// input in z->next_in and z->avail_in and an output area; every call of
// inflate writes into the area from its start, and what it wrote goes to the
// consumer at once, so that the area may be reused by the next call.
#ifndef IMGDEFL_CLI_INFLATE_STEP_H
#define IMGDEFL_CLI_INFLATE_STEP_H

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include <functional>

// Receives each decoded piece; false when the bytes could not be taken (a
// write failed, or they differ from what was expected).
using DecodedSink = std::function<bool(const uint8_t *bytes, size_t count)>;

struct InflateStep {
    int result = Z_OK;     // zlib's answer to the last call of inflate
    bool refused = false;  // the consumer refused the last call's output
};

// Calls inflate until it has taken the whole input and left room in the area
// (output may hide behind a full area), or until the stream ends, zlib finds a
// fault, or the consumer refuses. On return z->avail_in says how much of the
// input was not taken: after Z_STREAM_END the bytes behind the stream.
InflateStep inflateGiven(z_stream *z, uint8_t *area, size_t areaSize, const DecodedSink &consume);

#endif
