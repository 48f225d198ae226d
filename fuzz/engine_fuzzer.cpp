// engine_fuzzer.cpp: fuzz target for the stream engine. The first bytes of the
// input choose how the rest is written and how the output areas are sized; the
// engine then compresses the rest (laid out several times over if the header
// says so) and
//   - zlib and libdeflate must each inflate the stream back to exactly those
//     bytes, and
//   - the stream must equal the one of a single pass (writes of 65535 bytes, one
//     area large enough for everything): the output never depends on the split;
//   - every block taken from the runtime must be back, through its own pair.
// Any broken rule aborts, which the fuzzer reports as a crash.
//
// Header (missing bytes read as 0):
//   byte 0       write mode (low 2 bits): 0 all writes of 65535, 1 all of one
//                size, 2 sizes drawn in [1, size], 3 drawn in [1, 65535]
//   bytes 1-2    write size, little-endian, taken as 1 + value % 65535
//   byte 3       area mode: 0 all areas of 8192 bytes (the filter's), 1 all of
//                one size, 2 drawn in [1, size], 3 drawn in [1, 8192]
//   bytes 4-5    area size, 1 + value % 16384
//   bytes 6-7    seed of the drawn sizes
//   byte 8       copies: the rest is laid out 1 + (value & 31) times, so that
//                inputs of a few KiB reach several blocks; with bit 5 set, copy
//                i has every byte XORed with (i * 0x35) & 0xFF, which keeps the
//                matches inside a copy and breaks those between copies (random
//                bytes then give blocks of one literal per byte)
// An empty rest is the job without input, which the engine answers at the
// finish with DS_NEED_INPUT instead of an end.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "filter/host_runtime.h"
#include "fuzz/fuzz_support.h"
#include "host/runtime/runtime_control.h"
#include "zstream/deflate_stream.h"
#include "tests/support/decoders.h"
#include "zstream/engine.h"

namespace {

constexpr size_t HEADER_SIZE = 9;

// Drives runStream as the filter does, with the given sizes; returns false on
// any result the engine must not give.
bool compress(const uint8_t *input, size_t size, Sizes writes, Sizes areas, Bytes *out) {
    auto *stream = static_cast<DeflateStream *>(HostAlloc(sizeof(DeflateStream), HOST_ZERO_FILL));
    if (stream == nullptr) fail("no memory for the stream record");
    Bytes area;
    auto freshArea = [&] {
        area.assign(areas.next(), 0);
        stream->nextOut = area.data();
        stream->availOut = int32_t(area.size());
        stream->outputSize = int32_t(area.size());
    };
    auto take = [&] { out->insert(out->end(), area.data(), stream->nextOut); };
    auto drive = [&](int32_t until) {
        for (;;) {
            const int32_t result = runStream(stream);
            if (result == DS_OUTPUT_FULL) {
                if (stream->nextOut != area.data() + area.size()) return false;
                take();
                freshArea();
                continue;
            }
            return result == until;
        }
    };
    out->clear();
    freshArea();
    bool ok = true;
    for (size_t at = 0; ok && at < size;) {
        size_t n = writes.next();
        if (n > size - at) n = size - at;
        stream->nextIn = input + at;
        stream->availIn = int32_t(n);
        ok = drive(DS_NEED_INPUT) && stream->availIn == 0;
        at += n;
    }
    if (ok) {
        stream->nextIn = nullptr;
        stream->availIn = 0;
        ok = drive(size == 0 ? DS_NEED_INPUT : DS_STREAM_END);
        if (ok) take();
    }
    releaseStream(stream);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const FuzzInput<HEADER_SIZE> fuzzInput(data, size);
    const uint8_t *header = fuzzInput.header;

    const uint32_t seed = 1u + (uint32_t(header[6]) | uint32_t(header[7]) << 8);
    const Sizes writes{header[0], 1u + (uint32_t(header[1]) | uint32_t(header[2]) << 8) % 65535u, 65535u, seed};
    const Sizes areas{header[3], 1u + (uint32_t(header[4]) | uint32_t(header[5]) << 8) % 16384u, 8192u,
                      seed * 2654435761u | 1u};
    const uint32_t copies = 1u + (header[8] & 31u);
    const bool varied = (header[8] & 32u) != 0;
    const Bytes input = fuzzInput.laidOut(copies, varied);

    runtimeReset();
    Bytes split, single, decoded;
    if (!compress(input.data(), input.size(), writes, areas, &split))
        fail("unexpected engine result with the chosen sizes");
    expectNothingHeld();
    // The single pass: writes of 65535 bytes into one area that holds the whole
    // stream (stored-size bound plus the header and trailer).
    const uint32_t whole = uint32_t(input.size() + input.size() / 8 + 1024);
    if (!compress(input.data(), input.size(), Sizes{1, 65535, 65535, 1}, Sizes{1, whole, whole, 1}, &single))
        fail("unexpected engine result in the single pass");
    expectNothingHeld();
    if (input.empty()) return 0;
    if (split != single) fail("the stream depends on the write or area sizes");
    if (!inflateWithZlib(split, &decoded)) fail("zlib rejects the stream");
    if (decoded != input) fail("the stream does not inflate to the input (zlib)");
    if (!inflateWithLibdeflate(split, input.size(), &decoded)) fail("libdeflate rejects the stream");
    if (decoded != input) fail("the stream does not inflate to the input (libdeflate)");
    return 0;
}
