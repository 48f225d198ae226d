// verify.cpp: zlib's inflate over the finished stream, compared with the input
// as it decodes, so that a long stream needs no second copy of its input.
#include "host/cli/verify.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// read(buffer, capacity) -> bytes read, 0 at the end, -1 on failure.
using StreamReader = std::function<ssize_t(uint8_t *, size_t)>;

// Pulls compressed bytes from read in chunks of up to 64 KiB, inflates them into a second 64 KiB
// buffer and checks each piece against expected at the running offset, so memory use stays fixed
// whatever the stream's length. It returns true only if the stream ends properly, nothing follows
// it and exactly expectedSize bytes came out; otherwise *error says why.
bool inflateAndCompare(const StreamReader &read, const uint8_t *expected, size_t expectedSize, std::string *error) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        *error = "verify: zlib cannot start";
        return false;
    }
    std::vector<uint8_t> in(1 << 16), out(1 << 16);
    size_t decoded = 0;
    bool ended = false, atEnd = false, ok = true;
    for (;;) {
        if (z.avail_in == 0 && !atEnd) {
            const ssize_t n = read(in.data(), in.size());
            if (n < 0) {
                *error = std::string("verify: cannot read the output back: ") + strerror(errno);
                // Failures after inflateInit leave the loop by break instead of returning, so that
                // inflateEnd below still frees zlib's state.
                ok = false;
                break;
            }
            atEnd = n == 0;
            z.next_in = in.data();
            z.avail_in = uInt(n);
        }
        // The end marker alone does not finish the check: one more read has to report the end of
        // the input, or the leftover bytes count as an error.
        if (ended) {
            if (z.avail_in != 0) {
                *error = "verify: bytes after the end of the zlib stream";
                ok = false;
            }
            if (!ok || atEnd) break;
            continue;
        }
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        const size_t produced = out.size() - z.avail_out;
        // decoded never exceeds expectedSize, so the subtraction cannot wrap. With 100000 expected
        // bytes and 65536 decoded, 34464 may still come; one more fails here, before memcmp could
        // read past expected.
        if (produced > expectedSize - decoded) {
            *error = "verify: the stream decodes to more than the " + std::to_string(expectedSize) + " input bytes";
            ok = false;
            break;
        }
        if (memcmp(out.data(), expected + decoded, produced) != 0) {
            // memcmp has found a difference within produced bytes, which bounds this search.
            size_t at = 0;
            while (out[at] == expected[decoded + at]) at++;
            *error = "verify: decoded byte " + std::to_string(decoded + at) + " differs from the input";
            ok = false;
            break;
        }
        decoded += produced;
        if (result == Z_STREAM_END) {
            ended = true;
        } else if (result == Z_BUF_ERROR && atEnd && z.avail_in == 0) {
            break;  // no progress without more input: incomplete, reported below
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            *error = std::string("verify: zlib rejects the stream: ") + (z.msg ? z.msg : zError(result));
            ok = false;
            break;
        }
    }
    if (ok && !ended) {
        *error = "verify: the zlib stream is incomplete";
        ok = false;
    }
    // Output that matches but stops early passes every comparison in the loop, so only this total
    // catches it.
    if (ok && decoded != expectedSize) {
        *error = "verify: the stream decodes to " + std::to_string(decoded) + " bytes, the input has " +
                 std::to_string(expectedSize);
        ok = false;
    }
    inflateEnd(&z);
    return ok;
}

}  // namespace

bool verifyStream(const uint8_t *stream, size_t streamSize, const uint8_t *expected, size_t expectedSize,
                  std::string *error) {
    size_t offset = 0;
    return inflateAndCompare(
        [&](uint8_t *buffer, size_t capacity) -> ssize_t {
            // Once offset reaches streamSize this gives 0, which the loop takes as the end.
            const size_t n = std::min(capacity, streamSize - offset);
            memcpy(buffer, stream + offset, n);
            offset += n;
            return ssize_t(n);
        },
        expected, expectedSize, error);
}

bool verifyFile(const std::string &path, const uint8_t *expected, size_t expectedSize, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("verify: cannot open the output: ") + strerror(errno);
        return false;
    }
    const bool ok = inflateAndCompare(
        [&](uint8_t *buffer, size_t capacity) -> ssize_t {
            for (;;) {
                const ssize_t n = ::read(fd, buffer, capacity);
                // A read interrupted by a signal is retried; any other failure returns with errno
                // intact for the caller's message.
                if (n >= 0 || errno != EINTR) return n;
            }
        },
        expected, expectedSize, error);
    close(fd);
    return ok;
}
