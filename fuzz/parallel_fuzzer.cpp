// parallel_fuzzer.cpp: fuzz target for the parallel driver. The first bytes of
// the input choose the threads, the ring of blocks in flight, the largest
// output area handed to the engine, how the rest is written and, optionally,
// one allocation to refuse; the driver then compresses the rest (laid out
// several times over if the header says so) and
//   - without a refusal, the stream must be the engine's own stream of the
//     same bytes (runStream, one pass), which zlib must inflate back;
//   - with one, the job either ends whole (the refusal came after its last
//     allocation) or fails as out of memory with what reached the sink a strict
//     beginning of the stream, and a run again gives the whole stream;
//   - every block taken from the runtime must be back, through its own pair.
// Any broken rule aborts, which the fuzzer reports as a crash.
//
// Header (missing bytes read as 0):
//   byte 0       threads: 1 + value % 6
//   byte 1       blocks in flight: value % 10 (0: the driver's default)
//   bytes 2-3    area limit, little-endian: value % 9000 (0: no limit)
//   byte 4       write mode (low 2 bits): 0 all writes of 65535, 1 all of one
//                size, 2 sizes drawn in [1, size], 3 drawn in [1, 65535]
//   bytes 5-6    write size, taken as 1 + value % 65535
//   bytes 7-8    seed of the drawn sizes
//   byte 9       the allocation to refuse, counted from the job's start (0: none)
//   byte 10      copies: the rest is laid out 1 + (value & 63) times; with bit 6
//                set copy i has every byte XORed with (i * 0x35) & 0xFF
// An empty rest is the job without input, which must fail as such and send
// nothing.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "filter/host_runtime.h"
#include "fuzz/fuzz_support.h"
#include "host/runtime/runtime_control.h"
#include "parallel/parallel_driver.h"
#include "tests/support/decoders.h"
#include "zstream/deflate_stream.h"
#include "zstream/engine.h"

namespace {

constexpr size_t HEADER_SIZE = 11;

// The engine's own stream: runStream in writes of 65535 bytes into one area
// that holds it all.
Bytes engineStream(const Bytes &input) {
    auto *stream = static_cast<DeflateStream *>(HostAlloc(sizeof(DeflateStream), HOST_ZERO_FILL));
    if (stream == nullptr) fail("no memory for the stream record");
    Bytes area(input.size() + input.size() / 8 + 1024);
    stream->nextOut = area.data();
    stream->availOut = int32_t(area.size());
    stream->outputSize = int32_t(area.size());
    for (size_t at = 0; at < input.size();) {
        const size_t n = std::min<size_t>(65535, input.size() - at);
        stream->nextIn = input.data() + at;
        stream->availIn = int32_t(n);
        if (runStream(stream) != DS_NEED_INPUT) fail("the engine's own pass failed");
        at += n;
    }
    stream->nextIn = nullptr;
    stream->availIn = 0;
    if (runStream(stream) != DS_STREAM_END) fail("the engine's own pass did not end");
    area.resize(size_t(stream->nextOut - area.data()));
    releaseStream(stream);
    return area;
}

ParallelResult runDriver(const Bytes &input, const ParallelOptions &options, Sizes writes, Bytes *out) {
    out->clear();
    const StreamSink sink = [out](const uint8_t *bytes, size_t count) {
        out->insert(out->end(), bytes, bytes + count);
        return true;
    };
    ParallelCompressor job(sink, options);
    bool ok = true;
    for (size_t at = 0; ok && at < input.size();) {
        const size_t n = std::min<size_t>(writes.next(), input.size() - at);
        ok = job.write(input.data() + at, n);
        at += n;
    }
    if (ok) job.finish();
    return job.result();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const FuzzInput<HEADER_SIZE> fuzzInput(data, size);
    const uint8_t *header = fuzzInput.header;

    ParallelOptions options;
    options.threads = 1u + header[0] % 6u;
    options.blocksInFlight = header[1] % 10u;
    options.areaLimit = int32_t((uint32_t(header[2]) | uint32_t(header[3]) << 8) % 9000u);
    const uint32_t seed = 1u + (uint32_t(header[7]) | uint32_t(header[8]) << 8);
    const Sizes writes{header[4], 1u + (uint32_t(header[5]) | uint32_t(header[6]) << 8) % 65535u, 65535u, seed};
    const uint32_t refuse = header[9];
    const uint32_t copies = 1u + (header[10] & 63u);
    const bool varied = (header[10] & 64u) != 0;
    const Bytes input = fuzzInput.laidOut(copies, varied);

    runtimeReset();
    Bytes stream;
    if (input.empty()) {
        const ParallelResult result = runDriver(input, options, writes, &stream);
        if (result.failure != ParallelFailure::EMPTY_INPUT || !stream.empty()) fail("an empty job made a stream");
        expectNothingHeld();
        return 0;
    }
    const Bytes reference = engineStream(input);
    if (refuse != 0) {
        runtimeReset();
        runtimeFailAllocation(refuse, 0);
        const ParallelResult result = runDriver(input, options, writes, &stream);
        runtimeFailAllocation(0, 0);
        expectNothingHeld();
        if (result.failure == ParallelFailure::NONE) {
            if (stream != reference) fail("a job that ended whole made another stream");
        } else {
            if (result.failure != ParallelFailure::OUT_OF_MEMORY) fail("a refused allocation is not out of memory");
            if (stream.size() >= reference.size() || !std::equal(stream.begin(), stream.end(), reference.begin()))
                fail("a failed job sent more than a strict beginning of the stream");
        }
    }
    runtimeReset();
    const ParallelResult result = runDriver(input, options, writes, &stream);
    expectNothingHeld();
    if (result.failure != ParallelFailure::NONE) fail("the job failed");
    if (stream != reference) fail("the driver's stream is not the engine's");
    Bytes decoded;
    if (!inflateWithZlib(stream, &decoded) || decoded != input) fail("the stream does not inflate to the input");
    return 0;
}
