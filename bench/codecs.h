// codecs.h: the compressors the benchmark compares, each as one whole job from
// set-up to release, so that every figure includes what a job really costs:
// our engine driven directly through runStream, our module through VorMain and
// the filter-chain stand-in, zlib's compress2 and libdeflate's zlib compressor.
#ifndef IMGDEFL_BENCH_CODECS_H
#define IMGDEFL_BENCH_CODECS_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/runtime/runtime_control.h"

using Bytes = std::vector<uint8_t>;

// Prints what went wrong and ends the process with status 1: a benchmark that
// measured a broken encoder must not print figures that look like results.
[[noreturn]] void benchFail(const std::string &what);

// Largest write the host makes: the count travels in the low 16 bits of wParam.
inline constexpr size_t MAX_WRITE = 65535;

// Our engine through runStream, writes of MAX_WRITE bytes, into one output area
// of out->size() bytes that the caller sized for the whole stream (so the engine
// never stops for a full area). Returns the stream's size; fails loudly on any
// result but the expected ones.
size_t compressEngine(const uint8_t *input, size_t size, Bytes *out);
// An output area that holds the stream of any input of this size.
size_t engineAreaSize(size_t inputSize);

// One filter instance in a chain, kept across jobs as a host keeps it: the
// private area is zero-filled once, and jobs follow one another.
class ModuleBench {
public:
    ModuleBench();
    ~ModuleBench();
    ModuleBench(const ModuleBench &) = delete;
    ModuleBench &operator=(const ModuleBench &) = delete;

    // One job: MSG_START, MSG_WRITE of MAX_WRITE bytes each, MSG_FINISH. The
    // runtime's counters are reset before it and read after it into stats().
    // Fails loudly on a failed message, a piece that is not 8192 bytes (but the
    // last, which is shorter), or memory still held after the finish.
    void compress(const uint8_t *input, size_t size);
    // Grows the next filter's recordings for a job of this many input bytes, so
    // that no timed job pays for their growth.
    void reserve(size_t inputSize);
    // The stream as the next filter received it, piece after piece.
    const Bytes &stream() const;
    size_t pieces() const;
    const RuntimeStats &stats() const { return stats_; }

private:
    struct Chain;
    std::unique_ptr<Chain> chain_;
    RuntimeStats stats_{};
};

// zlib's compress2 at the given level into out (sized with compressBound).
size_t compressZlib(const uint8_t *input, size_t size, int level, Bytes *out);
size_t zlibAreaSize(size_t inputSize);

// libdeflate's zlib-format compressor at the given level, compressor taken and
// freed within the job as our engine's storage is.
size_t compressLibdeflate(const uint8_t *input, size_t size, int level, Bytes *out);
size_t libdeflateAreaSize(size_t inputSize);

// zlib's inflate of a whole stream; fails loudly unless it gives back exactly
// the expected bytes with nothing left over.
void checkInflates(const uint8_t *stream, size_t streamSize, const uint8_t *expected, size_t expectedSize,
                   const std::string &what);

// The same with libdeflate's decompressor.
void checkLibdeflateInflates(const uint8_t *stream, size_t streamSize, const uint8_t *expected,
                             size_t expectedSize, const std::string &what);

#endif
