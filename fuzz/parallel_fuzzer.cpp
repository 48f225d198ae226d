// parallel_fuzzer.cpp: fuzz target for the parallel driver. The first bytes of
// the input choose the threads, the ring of blocks in flight, the largest
// output area handed to the engine, how the rest is written and, optionally,
// one allocation to refuse; the driver then compresses the rest (laid out
// several times over if the header says so, each copy a stream of its own if
// it says so) and
//   - without a refusal, each stream must be the engine's own stream of its
//     bytes (runStream, one pass), which zlib must inflate back, and each
//     stream's end must be told once, in order, when its last byte has
//     reached the sink and no byte of the next has;
//   - with one, the job either ends whole (the refusal came after its last
//     allocation) or fails as out of memory with what reached the sink a strict
//     beginning of the streams, and a run again gives the whole streams;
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
//                set copy i has every byte XORed with (i * 0x35) & 0xFF; with
//                bit 7 set the copies make streams of byte 11's count each
//                (endStream between them), else they make one stream
//   byte 11      copies a stream: 1 + value (only with byte 10's bit 7)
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

constexpr size_t HEADER_SIZE = 12;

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

// The job over input, a stream of streamBytes bytes each (the last may be
// shorter), endStream between them. Each stream's end must come when out holds
// exactly the streams up to it: ends, the size of reference's first k + 1
// streams.
ParallelResult runDriver(const Bytes &input, size_t streamBytes, const std::vector<size_t> &ends,
                         ParallelOptions options, Sizes writes, Bytes *out) {
    out->clear();
    const StreamSink sink = [out](const uint8_t *bytes, size_t count) {
        out->insert(out->end(), bytes, bytes + count);
        return true;
    };
    uint64_t told = 0;
    options.streamEnd = [&told, &ends, out](uint64_t stream) {
        if (stream != told || stream >= ends.size()) fail("a stream's end told out of order or twice");
        if (out->size() != ends[stream]) fail("a stream's end told with another stream's bytes sent");
        told++;
        return true;
    };
    ParallelCompressor job(sink, options);
    bool ok = true;
    for (size_t at = 0; ok && at < input.size();) {
        const size_t streamEnd = std::min(input.size(), (at / streamBytes + 1) * streamBytes);
        const size_t n = std::min<size_t>(writes.next(), streamEnd - at);
        ok = job.write(input.data() + at, n);
        at += n;
        if (ok && at == streamEnd && at < input.size()) ok = job.endStream();
    }
    if (ok) job.finish();
    const ParallelResult &result = job.result();
    if (result.failure == ParallelFailure::NONE && (told != ends.size() || result.streams != ends.size()))
        fail("a job that ended whole did not tell every stream's end");
    if (result.streams != told) fail("the streams counted are not those whose end was told");
    return result;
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
    const bool streams = (header[10] & 128u) != 0;
    const Bytes input = fuzzInput.laidOut(copies, varied);
    const size_t streamBytes = streams && fuzzInput.payloadSize != 0
                                   ? fuzzInput.payloadSize * (1u + header[11])
                                   : input.size() + 1;

    runtimeReset();
    Bytes stream;
    if (input.empty()) {
        const ParallelResult result = runDriver(input, streamBytes, {}, options, writes, &stream);
        if (result.failure != ParallelFailure::EMPTY_INPUT || !stream.empty()) fail("an empty job made a stream");
        expectNothingHeld();
        return 0;
    }
    // The bytes of the stream that begins at input offset at.
    const auto partAt = [&input, streamBytes](size_t at) {
        const size_t end = std::min(input.size(), at + streamBytes);
        return Bytes(input.begin() + ptrdiff_t(at), input.begin() + ptrdiff_t(end));
    };
    // The engine's streams of each stream's bytes, one after the other.
    Bytes reference;
    std::vector<size_t> ends;
    for (size_t at = 0; at < input.size(); at += streamBytes) {
        const Bytes own = engineStream(partAt(at));
        reference.insert(reference.end(), own.begin(), own.end());
        ends.push_back(reference.size());
    }
    if (refuse != 0) {
        runtimeReset();
        runtimeFailAllocation(refuse, 0);
        const ParallelResult result = runDriver(input, streamBytes, ends, options, writes, &stream);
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
    const ParallelResult result = runDriver(input, streamBytes, ends, options, writes, &stream);
    expectNothingHeld();
    if (result.failure != ParallelFailure::NONE) fail("the job failed");
    if (stream != reference) fail("the driver's streams are not the engine's");
    for (size_t k = 0, from = 0; k < ends.size(); from = ends[k], k++) {
        Bytes decoded;
        const Bytes own(stream.begin() + ptrdiff_t(from), stream.begin() + ptrdiff_t(ends[k]));
        if (!inflateWithZlib(own, &decoded) || decoded != partAt(k * streamBytes))
            fail("a stream does not inflate to its bytes");
    }
    return 0;
}
