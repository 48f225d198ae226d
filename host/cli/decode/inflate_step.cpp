// inflate_step.cpp: the loop over inflate that every decoding of the tool goes
// through.
#include "host/cli/decode/inflate_step.h"

#include <limits.h>

#include <algorithm>

// Runs inflate over the input already set in z, offering each round's bytes to the consumer before
// zlib's status ends or continues the loop.
InflateStep inflateGiven(z_stream *z, uint8_t *area, size_t areaSize, const DecodedSink &consume) {
    InflateStep step;
    const uInt room = uInt(std::min<size_t>(areaSize, UINT_MAX));
    // If output exactly fills the area as the input runs out, one more round yields Z_BUF_ERROR,
    // which callers accept.
    do {
        z->next_out = area;
        z->avail_out = room;
        step.result = inflate(z, Z_NO_FLUSH);
        const size_t produced = room - z->avail_out;
        if (produced != 0 && !consume(area, produced)) {
            step.refused = true;
            return step;
        }
    } while (step.result == Z_OK && (z->avail_in != 0 || z->avail_out == 0));
    return step;
}
