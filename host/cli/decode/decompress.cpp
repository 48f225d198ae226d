// decompress.cpp: the streaming decoder of concatenated zlib streams, and -d and
// -t over files, standard input and standard output.
#include "host/cli/decode/decompress.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "host/cli/files/input.h"
#include "host/cli/files/output_file.h"
#include "host/cli/terminal_text.h"

namespace {

// inflate's output area and the read size: one read is a write of the
// compressing side, and a full area goes to the sink in one call.
constexpr size_t DECODE_PIECE_SIZE = 1 << 16;
// A zlib header is two bytes (RFC 1950 section 2.2): CMF and FLG.
constexpr uLong ZLIB_HEADER_BYTES = 2;

}  // namespace

ZlibStreamsDecoder::ZlibStreamsDecoder(DecodedSink sink) : sink_(std::move(sink)), out_(DECODE_PIECE_SIZE) {}

ZlibStreamsDecoder::~ZlibStreamsDecoder() {
    if (zReady_) inflateEnd(&z_);
}

bool ZlibStreamsDecoder::fail(DecodeFault fault, uint64_t offset, const char *detail) {
    fault_ = fault;
    faultOffset_ = offset;
    detail_ = detail ? detail : "";
    return false;
}

bool ZlibStreamsDecoder::feed(const uint8_t *bytes, size_t count) {
    if (fault_ != DecodeFault::NONE) return false;
    while (count > 0) {
        if (!inStream_) {
            // Whatever follows the end of a stream must be the header of the next.
            const int started = zReady_ ? inflateReset(&z_) : inflateInit(&z_);
            if (started != Z_OK) return fail(DecodeFault::NO_MEMORY, offset_, nullptr);
            zReady_ = true;
            inStream_ = true;
            streamStart_ = offset_;
        }
        const uInt given = uInt(std::min<size_t>(count, UINT_MAX));
        z_.next_in = const_cast<Bytef *>(bytes);
        z_.avail_in = given;
        const InflateStep step = inflateGiven(&z_, out_.data(), out_.size(), [&](const uint8_t *decoded, size_t n) {
            if (!sink_(decoded, n)) return false;
            decoded_ += n;
            return true;
        });
        if (step.refused) return fail(DecodeFault::OUTPUT_FAILED, offset_ + (given - z_.avail_in), nullptr);
        const int result = step.result;
        const size_t taken = given - z_.avail_in;
        offset_ += taken;
        bytes += taken;
        count -= taken;

        switch (result) {
        case Z_STREAM_END:
            streams_++;
            inStream_ = false;
            break;
        case Z_OK:
        case Z_BUF_ERROR:  // every given byte taken; the stream goes on in the next piece
            break;
        case Z_NEED_DICT: return fail(DecodeFault::NEEDS_DICTIONARY, streamStart_, nullptr);
        case Z_MEM_ERROR: return fail(DecodeFault::NO_MEMORY, offset_, nullptr);
        default: {
            // A fault within the first two bytes is in the header: at the start
            // of the input the input is no zlib data, after a stream it is
            // garbage behind the data.
            if (z_.total_in <= ZLIB_HEADER_BYTES)
                return fail(streams_ == 0 ? DecodeFault::NOT_ZLIB : DecodeFault::TRAILING_GARBAGE, streamStart_,
                            z_.msg);
            // data_type's low six bits count the bits inflate has taken but not
            // used (under 40); the fault lies in the byte of the next unused
            // bit, or in the last byte taken when no bit is left over. The
            // check and stored-length faults leave their whole field unused,
            // so they point at the field's first byte.
            const uint64_t unusedBits = uint64_t(z_.data_type & 63);
            const uint64_t nextBit = uint64_t(z_.total_in) * 8 - unusedBits;
            const uint64_t byte = std::min<uint64_t>(nextBit / 8, uint64_t(z_.total_in) - 1);
            return fail(DecodeFault::CORRUPT, streamStart_ + byte, z_.msg ? z_.msg : "rejected by zlib");
        }
        }
    }
    return true;
}

bool ZlibStreamsDecoder::finish() {
    if (fault_ != DecodeFault::NONE) return false;
    if (inStream_) {
        // One byte after a stream cannot begin another: it is garbage, not a
        // stream cut short.
        if (streams_ != 0 && z_.total_in < ZLIB_HEADER_BYTES)
            return fail(DecodeFault::TRAILING_GARBAGE, streamStart_, nullptr);
        return fail(DecodeFault::TRUNCATED, offset_, nullptr);
    }
    if (streams_ == 0) return fail(DecodeFault::TRUNCATED, 0, nullptr);
    return true;
}

std::string ZlibStreamsDecoder::describeFault() const {
    const std::string at = " at byte " + std::to_string(faultOffset_);
    // The first stream, from byte 0, needs no number; later ones do.
    const std::string stream =
        streams_ == 0 ? "zlib stream"
                      : "zlib stream " + std::to_string(streams_ + 1) + " (from byte " + std::to_string(streamStart_) + ")";
    switch (fault_) {
    case DecodeFault::NONE: return "no fault";
    case DecodeFault::NOT_ZLIB: return "not a zlib stream (" + detail_ + at + ")";
    case DecodeFault::TRAILING_GARBAGE:
        return "trailing garbage" + at + ": the bytes after zlib stream " + std::to_string(streams_) +
               " do not begin another zlib stream";
    case DecodeFault::NEEDS_DICTIONARY: return stream + " needs a preset dictionary" + at;
    case DecodeFault::CORRUPT: return "corrupt " + stream + ": " + detail_ + at;
    case DecodeFault::TRUNCATED:
        if (offset_ == 0) return "truncated: the input is empty, no zlib stream";
        return "truncated: the input ends" + at + " inside " + stream;
    case DecodeFault::OUTPUT_FAILED: return "the decoded bytes could not be written";
    case DecodeFault::NO_MEMORY: return "out of memory for zlib's decoder";
    }
    return "unknown fault";
}

namespace {

enum InputStatus { INPUT_OK = 0, INPUT_ERROR = 1, INPUT_WARNING = 2 };

// What one input decoded to.
struct DecodedSizes {
    uint64_t compressed = 0;
    uint64_t decoded = 0;
    uint32_t streams = 0;
};

// -l: the table's lines so far. zlib records no size, so each input is decoded
// whole, as -t does, to learn it.
struct Listing {
    bool headed = false;  // the column names are out
    uint32_t lines = 0;
    DecodedSizes total;
};

void printListLine(const DecodedSizes &sizes, const std::string &name) {
    // The ratio as -v tells it: the compressed size as a share of the decoded.
    char ratio[32] = "-";
    if (sizes.decoded != 0) snprintf(ratio, sizeof(ratio), "%.2f%%", 100.0 * double(sizes.compressed) / double(sizes.decoded));
    printf("%12llu %14llu %8s %7lu  %s\n", (unsigned long long)sizes.compressed, (unsigned long long)sizes.decoded,
           ratio, (unsigned long)sizes.streams, escapeForTerminal(name).c_str());
}

void listInput(const DecompressRequest &request, Listing *listing, const DecodedSizes &sizes, const std::string &name) {
    if (!listing->headed && !request.quiet) printf("%12s %14s %8s %7s  %s\n", "compressed", "uncompressed", "ratio", "streams", "name");
    listing->headed = true;
    printListLine(sizes, name);
    listing->lines++;
    listing->total.compressed += sizes.compressed;
    listing->total.decoded += sizes.decoded;
    listing->total.streams += sizes.streams;
}

// Where one input's decoded bytes go.
struct Destination {
    enum Kind { NOWHERE, STANDARD_OUTPUT, FILE } kind = NOWHERE;
    FdWriter stdoutWriter;  // STANDARD_OUTPUT
    OutputFile file;        // FILE: a temporary file until the input has decoded, or a device written in place
    std::string failure;    // why a write failed

    bool write(const uint8_t *bytes, size_t count) {
        switch (kind) {
        case NOWHERE: return true;
        case STANDARD_OUTPUT:
            if (fdWrite(&stdoutWriter, bytes, count)) return true;
            return stdoutFailed();
        case FILE:
            if (writeOutput(&file, bytes, count)) return true;
            failure = "cannot write " + file.target + ": " + strerror(file.writer.writeErrno);
            return false;
        }
        return false;
    }
    // After a fault: what decoded before it is written where a stream goes
    // out as it comes (standard output, a special target written in place),
    // as gzip writes the members before a bad one; a new file is not made.
    // A failure here is the next input's to meet.
    void keepDecoded() {
        if (kind == STANDARD_OUTPUT) (void)fdFlush(&stdoutWriter);
        if (kind == FILE && file.inPlace) (void)fdFlush(&file.writer);
    }
    bool stdoutFailed() {
        // The reader has gone: nothing more of this run can arrive anywhere.
        if (stdoutWriter.writeErrno == EPIPE) exitBySignal(SIGPIPE);
        failure = std::string("cannot write standard output: ") + strerror(stdoutWriter.writeErrno);
        return false;
    }
};

// Every decoded byte to its destination, then the destination closed (and a
// new file committed). False with the reason in why.
bool decodeInput(const DecompressRequest &request, InputFile *input, Destination *to, std::string *why,
                 DecodedSizes *sizes) {
    ZlibStreamsDecoder decoder([&](const uint8_t *bytes, size_t count) { return to->write(bytes, count); });
    std::vector<uint8_t> piece(DECODE_PIECE_SIZE);
    for (;;) {
        const long n = readPiece(input, piece.data(), piece.size());
        if (n < 0) {
            *why = "read failed at byte " + std::to_string(decoder.compressedBytes()) + ": " +
                   strerror(input->readErrno);
            return false;
        }
        if (n == 0 || !decoder.feed(piece.data(), size_t(n))) break;
    }
    if (decoder.fault() == DecodeFault::OUTPUT_FAILED) {
        *why = to->failure;
        return false;
    }
    if (!decoder.finish()) {
        *why = decoder.describeFault();
        return false;
    }
    sizes->compressed = decoder.compressedBytes();
    sizes->decoded = decoder.decodedBytes();
    sizes->streams = decoder.streams();
    switch (to->kind) {
    case Destination::NOWHERE: return true;
    case Destination::STANDARD_OUTPUT:
        if (fdFlush(&to->stdoutWriter)) return true;
        to->stdoutFailed();
        *why = to->failure;
        return false;
    case Destination::FILE:
        return closeOutput(&to->file, input->isStdin ? nullptr : &input->st, why) &&
               commitOutput(&to->file, request.force, why);
    }
    return false;
}

int decompressInput(const DecompressRequest &request, const std::string &input, Listing *listing) {
    const std::string name = input == "-" ? "standard input" : input;
    auto fail = [&](const std::string &why) {
        tellLine(name + ": " + why);
        return INPUT_ERROR;
    };
    auto warn = [&](const std::string &why) {
        if (!request.quiet) tellLine(name + ": " + why);
        return INPUT_WARNING;
    };

    Destination to;
    std::string target;
    if (request.testOnly || request.list) {
        to.kind = Destination::NOWHERE;
    } else if (request.hasOutput) {
        to.kind = request.output == "-" ? Destination::STANDARD_OUTPUT : Destination::FILE;
        target = request.output;
    } else if (request.toStdout || input == "-") {
        to.kind = Destination::STANDARD_OUTPUT;
    } else {
        if (!hasSuffix(input, request.suffix)) return warn("unknown suffix, not " + request.suffix + "; ignored");
        to.kind = Destination::FILE;
        target = input.substr(0, input.size() - request.suffix.size());
    }
    to.stdoutWriter.fd = STDOUT_FILENO;

    std::string why;
    InputFile in;
    Opened opened = openInput(input, request.force, &in, &why);
    if (opened != Opened::YES) return opened == Opened::SKIPPED ? warn(why) : fail(why);
    if (in.isStdin && !request.force && isatty(in.fd))
        return fail("compressed data is not read from a terminal; redirect it, or use -f");
    if (to.kind == Destination::FILE) {
        OutputRequest output;
        output.target = target;
        output.input = &in.st;
        output.mode = in.isStdin ? request.newFileMode : (in.st.st_mode & 0777);
        output.force = request.force;
        output.derived = !request.hasOutput;
        opened = openOutput(output, &to.file, &why);
        if (opened != Opened::YES) return opened == Opened::SKIPPED ? warn(why) : fail(why);
        to.file.durable = request.removeInputs;
    }

    // Every way out leaves no temporary file: the OutputFile's destructor
    // removes what was not committed. Decoding needs zlib's window and two
    // pieces; an allocation that fails is this input's failure.
    DecodedSizes sizes;
    bool decoded = false;
    try {
        decoded = decodeInput(request, &in, &to, &why, &sizes);
    } catch (const std::bad_alloc &) {
        why = "out of memory";
    }
    if (!decoded) {
        to.keepDecoded();
        // A target that another input of the run has made meanwhile is
        // skipped, as one that existed at the open.
        return to.kind == Destination::FILE && to.file.taken ? warn(why) : fail(why);
    }
    if (request.list) {
        listInput(request, listing, sizes, name);
        return INPUT_OK;
    }
    const std::string counts = std::to_string(sizes.compressed) + " -> " + std::to_string(sizes.decoded) + " bytes, " +
                               std::to_string(sizes.streams) + (sizes.streams == 1 ? " stream" : " streams");
    // A -v line is a report, not a diagnostic: it begins with the input's name,
    // as compression's does (and gzip's), without the tool's.
    if (request.verbose) {
        const std::string line =
            to.kind == Destination::NOWHERE
                ? name + ": OK, " + counts
                : name + ": " + counts + " -> " +
                      (to.kind == Destination::STANDARD_OUTPUT ? std::string("standard output") : target);
        fputs((escapeForTerminal(line) + "\n").c_str(), stderr);
    }
    // --rm: the decoded bytes are committed to a file of their own and on
    // disk. Standard output and a special target hold nothing to read back:
    // the input stays.
    if (!request.removeInputs || to.kind != Destination::FILE || in.isStdin) return INPUT_OK;
    if (to.file.inPlace) return warn("kept: its output " + target + " is no regular file");
    opened = removeInput(input, in, &why);
    if (opened != Opened::YES) return opened == Opened::SKIPPED ? warn(why) : fail(why);
    return INPUT_OK;
}

}  // namespace

int decompressInputs(const DecompressRequest &request) {
    int status = 0;
    Listing listing;
    for (const std::string &input : request.inputs) {
        const int result = decompressInput(request, input, &listing);
        if (result == INPUT_ERROR) status = 1;
        if (result == INPUT_WARNING && status == 0) status = 2;
    }
    // As gzip -l: a line of totals for several inputs.
    if (request.list && request.inputs.size() > 1 && listing.lines != 0 && !request.quiet)
        printListLine(listing.total, "(totals)");
    if (request.list && fflush(stdout) != 0) {
        if (errno == EPIPE) exitBySignal(SIGPIPE);
        fprintf(stderr, "imgdefl: cannot write standard output: %s\n", strerror(errno));
        status = 1;
    }
    return status;
}
