// decompress.h: -d and -t, the tool's way back from a stream to its bytes. The
// decoder is zlib's inflate, fed in pieces as they are read and handing its
// output on in pieces, so that memory stays a few buffers whatever the size.
// One input may hold several zlib streams one after another (what -c A B
// writes); they decode in order into one output, as gzip decodes its members.
// Every fault names what is wrong and the offset of the compressed byte at
// which it was found.
#ifndef IMGDEFL_CLI_DECOMPRESS_H
#define IMGDEFL_CLI_DECOMPRESS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "host/cli/decode/inflate_step.h"

#include "host/cli/files/suffix.h"


enum class DecodeFault {
    NONE,
    NOT_ZLIB,          // the input does not begin with a zlib header (RFC 1950 section 2.2)
    TRAILING_GARBAGE,  // bytes after a complete stream that do not begin another one
    NEEDS_DICTIONARY,  // a stream made with a preset dictionary (FDICT), which no tool here writes
    CORRUPT,           // zlib rejects the deflate data or the Adler-32 check
    TRUNCATED,         // the input ends inside a stream, or holds no byte at all
    OUTPUT_FAILED,     // the sink refused decoded bytes
    NO_MEMORY,         // zlib could not get its state or window
};

// A decoder of concatenated zlib streams, fed in pieces of any size. The same
// input gives the same output, the same fault and the same fault offset
// whatever the sizes of its pieces.
class ZlibStreamsDecoder {
public:
    explicit ZlibStreamsDecoder(DecodedSink sink);
    ~ZlibStreamsDecoder();
    ZlibStreamsDecoder(const ZlibStreamsDecoder &) = delete;
    ZlibStreamsDecoder &operator=(const ZlibStreamsDecoder &) = delete;

    // Decodes the next count bytes of the input. False once a fault has been
    // found; later calls do nothing and return false.
    bool feed(const uint8_t *bytes, size_t count);
    // The input has ended: true when it was one or more complete streams and
    // nothing else.
    bool finish();

    DecodeFault fault() const { return fault_; }
    // The compressed byte at which the fault was found: the first byte of a
    // header or trailer that is wrong, the byte holding the last bit zlib read
    // before it rejected the data, the input's size for a truncated stream.
    uint64_t faultOffset() const { return faultOffset_; }
    // "corrupt zlib stream 2 (from byte 97): invalid distance too far back at byte 130"
    std::string describeFault() const;

    uint64_t compressedBytes() const { return offset_; }  // input taken so far
    uint64_t decodedBytes() const { return decoded_; }
    uint32_t streams() const { return streams_; }          // complete streams so far

private:
    bool fail(DecodeFault fault, uint64_t offset, const char *detail);

    DecodedSink sink_;
    z_stream z_{};
    bool zReady_ = false;         // inflateInit has succeeded; inflateEnd is owed
    bool inStream_ = false;       // bytes of a stream that has not ended have been taken
    uint64_t offset_ = 0;         // input bytes taken, over all streams
    uint64_t streamStart_ = 0;    // input offset of the current (or last) stream's header
    uint32_t streams_ = 0;
    uint64_t decoded_ = 0;
    std::vector<uint8_t> out_;    // inflate's output area, handed to the sink when full
    DecodeFault fault_ = DecodeFault::NONE;
    uint64_t faultOffset_ = 0;
    std::string detail_;          // zlib's message for CORRUPT
};

// What -d and -t are asked to do; the names follow the tool's options.
struct DecompressRequest {
    std::vector<std::string> inputs;  // paths, "-" for standard input
    bool testOnly = false;            // -t: decode and check, write nothing
    bool list = false;                // -l: decode and check as -t does, and list the sizes
    bool removeInputs = false;        // --rm: an input goes once its bytes are in a file of their own, on disk
    bool toStdout = false;            // -c
    bool hasOutput = false;           // -o OUT
    std::string output;
    std::string suffix = DEFAULT_SUFFIX;  // -S: FILE + suffix decodes into FILE
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    mode_t newFileMode = 0644;        // outputs of standard input: 0666 less the umask
};

// FILE.zz -> FILE, or the output -c / -o / -t asks for, for every input in
// turn; with -l, the table of sizes on standard output. Messages go to
// standard error. Returns the exit status: 0 when all
// went well, 2 when an input was skipped with a warning only, 1 on any error.
int decompressInputs(const DecompressRequest &request);

#endif
