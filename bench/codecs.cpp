// codecs.cpp: the benchmark's compressors (see codecs.h).
#include "bench/codecs.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "filter/host_runtime.h"
#include "filter/imgdefl.h"
#include "host/chain/filter_chain.h"
#include "zstream/deflate_stream.h"
#include "tests/support/decoders.h"
#include "zstream/engine.h"

// Runs one whole compression job per call for each of four compressors, and proves a stream good
// by inflating it with zlib or libdeflate. The engine and the module take their input in writes of
// at most MAX_WRITE bytes, while zlib and libdeflate get it in one call. The compress functions
// write into an area the caller has sized beforehand with the matching AreaSize function and
// return the stream's length; ModuleBench instead leaves its stream in the chain's next filter
// until the next job. Detected failures end the process through benchFail, so callers have no
// error result to test.
void benchFail(const std::string &what) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nimgdefl_bench: FAILED: %s\n", what.c_str());
    std::exit(1);
}

size_t engineAreaSize(size_t inputSize) {
    // A dynamic block never codes a byte in more than 9 bits, and each block's
    // header takes well under 300 bytes: a quarter more, plus slack, is ample.
    const size_t size = inputSize + inputSize / 4 + 4096;
    // The engine's record holds the area's size in int32_t fields, so a larger bound could not be
    // passed on. An input of 1000000 bytes gives 1000000 + 250000 + 4096 = 1254096.
    if (size > size_t(INT32_MAX)) benchFail("input too large for one output area");
    return size;
}

size_t compressEngine(const uint8_t *input, size_t size, Bytes *out) {
    auto *stream = static_cast<DeflateStream *>(HostAlloc(sizeof(DeflateStream), HOST_ZERO_FILL));
    if (stream == nullptr) benchFail("no memory for the stream record");
    stream->nextOut = out->data();
    stream->availOut = int32_t(out->size());
    stream->outputSize = int32_t(out->size());
    // 150000 bytes go in as writes of 65535, 65535 and 18930. An empty input makes no write and
    // goes straight to the finish.
    for (size_t at = 0; at < size; at += MAX_WRITE) {
        const size_t n = size - at < MAX_WRITE ? size - at : MAX_WRITE;
        stream->nextIn = input + at;
        stream->availIn = int32_t(n);
        const int32_t result = runStream(stream);
        if (result != DS_NEED_INPUT)
            benchFail("engine answered " + std::to_string(result) + " to a write at offset " + std::to_string(at));
    }
    // A call with no input asks for the finish; only this call may answer DS_STREAM_END.
    stream->nextIn = nullptr;
    stream->availIn = 0;
    const int32_t result = runStream(stream);
    if (result != DS_STREAM_END) benchFail("engine answered " + std::to_string(result) + " to the finish");
    // The engine advances nextOut as it writes, so its distance from the start is the stream's
    // size. It is read before the record is released.
    const size_t streamSize = size_t(stream->nextOut - out->data());
    releaseStream(stream);
    return streamSize;
}

struct ModuleBench::Chain {
    FilterChain chain;
    explicit Chain(uint32_t privateSize) : chain(7, privateSize) {}
};

ModuleBench::ModuleBench() {
    // The size is asked without a filter instance, because the chain that supplies one needs it
    // first. The check precedes the cast, which would turn a negative answer into a huge size.
    const int32_t privateSize = VorMain(nullptr, MSG_QUERY_PRIVATE_SIZE, 0, 0);
    if (privateSize <= 0) benchFail("MSG_QUERY_PRIVATE_SIZE answered " + std::to_string(privateSize));
    chain_ = std::make_unique<Chain>(uint32_t(privateSize));
}

// Defined here, where Chain is complete: unique_ptr cannot delete the type the header only
// declares.
ModuleBench::~ModuleBench() = default;

void ModuleBench::compress(const uint8_t *input, size_t size) {
    FilterChain &chain = chain_->chain;
    FilterInstance *filter = chain.filter();
    // The recordings keep their capacity from the last job, so that a job of
    // the same size costs no growth of them.
    chain.next.received.clear();
    chain.next.pieceSizes.clear();
    chain.next.calls.clear();
    chain.owner.calls.clear();
    chain.callback.calls.clear();
    runtimeReset();
    int32_t status = VorMain(filter, MSG_START, 0, 0);
    if (status < 0) benchFail("MSG_START answered " + std::to_string(status));
    for (size_t at = 0; at < size; at += MAX_WRITE) {
        const size_t n = size - at < MAX_WRITE ? size - at : MAX_WRITE;
        status = VorMain(filter, MSG_WRITE, n, reinterpret_cast<intptr_t>(input + at));
        if (status < 0)
            benchFail("MSG_WRITE answered " + std::to_string(status) + " at offset " + std::to_string(at));
    }
    status = VorMain(filter, MSG_FINISH, 0, 0);
    if (status < 0) benchFail("MSG_FINISH answered " + std::to_string(status));
    runtimeGetStats(&stats_);
    // The message prints the live counts only, so "live 0 + 0" means that a wrong-pair or double
    // release was counted.
    if (stats_.liveBlocks[0] != 0 || stats_.liveBlocks[1] != 0 || stats_.wrongPairReleases != 0 ||
        stats_.doubleReleases != 0)
        benchFail("the job left memory held or released a block wrongly (live " +
                  std::to_string(stats_.liveBlocks[0]) + " + " + std::to_string(stats_.liveBlocks[1]) + ")");
    const std::vector<uint32_t> &pieces = chain.next.pieceSizes;
    if (pieces.empty()) benchFail("the next filter received nothing");
    // Checks all pieces but the last: a stream of 20000 bytes must arrive as 8192, 8192 and 3616.
    for (size_t i = 0; i + 1 < pieces.size(); i++)
        if (pieces[i] != OUTPUT_PIECE_SIZE)
            benchFail("piece " + std::to_string(i) + " has " + std::to_string(pieces[i]) + " bytes");
    // A stream of exactly 16384 bytes therefore passes only if a shorter piece, even an empty one,
    // follows its two full ones.
    if (pieces.back() >= OUTPUT_PIECE_SIZE) benchFail("the last piece is not shorter than a full one");
}

void ModuleBench::reserve(size_t inputSize) {
    ChainEndpoint &next = chain_->chain.next;
    const size_t streamBytes = engineAreaSize(inputSize);
    // The extra one is for the short last piece: 1254096 / 8192 + 1 = 154.
    const size_t pieces = streamBytes / OUTPUT_PIECE_SIZE + 1;
    next.received.reserve(streamBytes);
    next.pieceSizes.reserve(pieces);
    next.calls.reserve(pieces);
}

// This refers to the recording itself, which the next compress clears; copy it to keep it longer.
const Bytes &ModuleBench::stream() const { return chain_->chain.next.received; }
size_t ModuleBench::pieces() const { return chain_->chain.next.pieceSizes.size(); }

size_t zlibAreaSize(size_t inputSize) { return compressBound(uLong(inputSize)); }

size_t compressZlib(const uint8_t *input, size_t size, int level, Bytes *out) {
    // Holds the area's capacity on entry to compress2 and the stream's size on return.
    uLongf outSize = uLongf(out->size());
    const int result = compress2(out->data(), &outSize, input, uLong(size), level);
    if (result != Z_OK) benchFail("zlib compress2 failed: " + std::to_string(result));
    return size_t(outSize);
}

size_t libdeflateAreaSize(size_t inputSize) {
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(1);
    if (compressor == nullptr) benchFail("libdeflate_alloc_compressor failed");
    const size_t bound = libdeflate_zlib_compress_bound(compressor, inputSize);
    libdeflate_free_compressor(compressor);
    return bound;
}

size_t compressLibdeflate(const uint8_t *input, size_t size, int level, Bytes *out) {
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(level);
    if (compressor == nullptr) benchFail("libdeflate_alloc_compressor failed");
    const size_t outSize = libdeflate_zlib_compress(compressor, input, size, out->data(), out->size());
    libdeflate_free_compressor(compressor);
    // Zero is libdeflate's answer when the stream does not fit the area; a real zlib stream is
    // never empty.
    if (outSize == 0) benchFail("libdeflate_zlib_compress failed");
    return outSize;
}

void checkInflates(const uint8_t *stream, size_t streamSize, const uint8_t *expected, size_t expectedSize,
                   const std::string &what) {
    // The spare byte exposes a stream that inflates to too much: with 100 bytes expected, a 101st
    // makes produced differ.
    Bytes out(expectedSize + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) benchFail("inflateInit failed");
    z.next_in = const_cast<Bytef *>(stream);
    z.avail_in = uInt(streamSize);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int result = inflate(&z, Z_FINISH);
    const size_t produced = out.size() - z.avail_out;
    // The size test must stay ahead of std::equal, which would otherwise read past the end of
    // expected when too much came out. Requiring avail_in to be 0 rejects bytes after the trailer.
    const bool ok = result == Z_STREAM_END && z.avail_in == 0 && produced == expectedSize &&
                    std::equal(out.begin(), out.begin() + long(produced), expected);
    inflateEnd(&z);
    if (!ok)
        benchFail(what + ": zlib does not give the input back (inflate " + std::to_string(result) + ", " +
                  std::to_string(produced) + " of " + std::to_string(expectedSize) + " bytes)");
}

void checkLibdeflateInflates(const uint8_t *stream, size_t streamSize, const uint8_t *expected,
                             size_t expectedSize, const std::string &what) {
    Bytes out(expectedSize + 1);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (d == nullptr) benchFail("libdeflate_alloc_decompressor failed");
    size_t consumed = 0, produced = 0;
    // Given a place for the produced size, libdeflate reports success for short output too, and it
    // accepts bytes after the stream's end. The tests of produced and consumed below catch these
    // two cases.
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(d, stream, streamSize, out.data(), out.size(), &consumed, &produced);
    libdeflate_free_decompressor(d);
    const bool ok = result == LIBDEFLATE_SUCCESS && consumed == streamSize && produced == expectedSize &&
                    std::equal(out.begin(), out.begin() + long(produced), expected);
    if (!ok)
        benchFail(what + ": libdeflate does not give the input back (result " + std::to_string(int(result)) +
                  ", " + std::to_string(produced) + " of " + std::to_string(expectedSize) + " bytes)");
}
