// input.cpp: opening inputs without blocking, reading them in whole pieces,
// and the netpbm header read from the start of a stream.
#include "host/cli/files/input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "filter/imgdefl.h"

// Opens inputs and hands out their raster bytes in order. openInput fills an InputFile, whose
// destructor closes the descriptor unless it was handed to the process. startRaster ties it to a
// RasterSource, pullRaster then delivers the bytes, and finishRaster counts what follows a netpbm
// raster. Bytes read ahead wait in pending from pendingAt on, and are handed out before the input
// is read again. removeInput relies on the st that openInput recorded, and needs the descriptor
// still open.
InputFile::~InputFile() {
    if (fd >= 0 && !isStdin) close(fd);
}

namespace {

// N of a name "/dev/fd/N" or "/proc/self/fd/N", the names a shell gives for
// <(...); -1 for any other name.
int namedDescriptor(const std::string &path) {
    size_t at = 0;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"})
        if (path.rfind(prefix, 0) == 0) at = strlen(prefix);
    // At most nine digits, so n stays within 999999999 and cannot overflow an int. For
    // "/dev/fd/63" at is 8, and n becomes 6, then 63.
    if (at == 0 || at == path.size() || path.size() - at > 9) return -1;
    int n = 0;
    for (size_t i = at; i < path.size(); i++) {
        if (path[i] < '0' || path[i] > '9') return -1;
        n = n * 10 + (path[i] - '0');
    }
    return n;
}

}  // namespace

Opened openInput(const std::string &path, bool followLinks, InputFile *in, std::string *why) {
    // A pipe the tool was handed under a descriptor's name, as <(...) is, is
    // read as standard input is: its link leads nowhere that could be opened
    // again. The tool itself holds no pipe, so the descriptor is one it was
    // given.
    const int named = path == "-" ? STDIN_FILENO : namedDescriptor(path);
    struct stat st;
    // Only "-" is accepted whatever its type. A descriptor name that leads to a regular file, or
    // to no open descriptor, goes on to the checks by name below.
    if (named >= 0 && fstat(named, &st) == 0 && (path == "-" || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        in->fd = named;
        in->isStdin = true;
        in->st = st;
        in->sizeKnown = S_ISREG(st.st_mode);
        return Opened::YES;
    }
    if (path == "-") {
        *why = strerror(errno);
        return Opened::FAILED;
    }
    if (lstat(path.c_str(), &st) != 0) {
        *why = strerror(errno);
        return Opened::FAILED;
    }
    if (S_ISLNK(st.st_mode) && !followLinks) {
        // The hint only where -f would lead to a file that is read.
        struct stat target;
        const bool regular = stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
        *why = regular ? "is a symbolic link; not followed (use -f)"
                       : "is a symbolic link to no regular file; not followed";
        return Opened::SKIPPED;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = "is a directory";
        return Opened::SKIPPED;
    }
    // A link gets past this check only when links are followed. What it leads to is judged after
    // the open, by fstat.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        *why = "not a regular file";
        return Opened::SKIPPED;
    }
    // O_NONBLOCK: a link may lead to a FIFO without writer, whose open would wait.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        *why = strerror(errno);
        return Opened::FAILED;
    }
    // Stored before the checks that follow, so that the destructor closes the descriptor when one
    // of them returns early.
    in->fd = fd;
    // Taken from the descriptor, not the name: the name may have come to lead elsewhere since
    // lstat, and removeInput must compare with the file really read.
    if (fstat(fd, &in->st) != 0) {
        *why = strerror(errno);
        return Opened::FAILED;
    }
    if (!S_ISREG(in->st.st_mode)) {
        *why = S_ISDIR(in->st.st_mode) ? "is a directory" : "not a regular file";
        return Opened::SKIPPED;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    in->sizeKnown = true;
    return Opened::YES;
}

Opened removeInput(const std::string &path, const InputFile &in, std::string *why) {
    struct stat named, now;
    // stat and not lstat, because in.st describes the file a followed link leads to. The link's
    // own inode would not match it.
    if (stat(path.c_str(), &named) != 0 || named.st_dev != in.st.st_dev || named.st_ino != in.st.st_ino) {
        *why = "kept: its name no longer leads to the file that was read";
        return Opened::SKIPPED;
    }
    if (fstat(in.fd, &now) != 0 || now.st_size != in.st.st_size || now.st_mtim.tv_sec != in.st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != in.st.st_mtim.tv_nsec) {
        *why = "kept: it changed while it was read";
        return Opened::SKIPPED;
    }
    if (unlink(path.c_str()) != 0) {
        *why = std::string("cannot remove it: ") + strerror(errno);
        return Opened::FAILED;
    }
    return Opened::YES;
}

// A pipe may give less than was asked, so the loop goes on until the piece is full. Callers rely
// on this: a count below capacity means the input has ended, and they set atEnd by it.
long readPiece(InputFile *in, uint8_t *buffer, size_t capacity) {
    size_t got = 0;
    while (got < capacity) {
        const ssize_t n = read(in->fd, buffer + got, capacity - got);
        if (n > 0) {
            got += size_t(n);
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Standard input may come non-blocking from whoever shares it.
            pollfd wait{in->fd, POLLIN, 0};
            // Waits without a time limit. The result is not needed, as the next read tells what
            // happened.
            poll(&wait, 1, -1);
        } else if (errno != EINTR) {
            in->readErrno = errno;
            return -1;
        }
    }
    return long(got);
}

namespace {

// startRaster recognises this message by its first words, "read failed", and passes it on without
// the netpbm prefix. Change both together.
bool readFailed(RasterSource *source) {
    source->error = std::string("read failed: ") + strerror(source->input->readErrno);
    return false;
}

// Appends up to bytes (one write's worth unless told) to pending.
bool readAhead(RasterSource *source, size_t bytes = MAX_WRITE_SIZE) {
    const size_t used = source->pending.size();
    source->pending.resize(used + bytes);
    const long n = readPiece(source->input, source->pending.data() + used, bytes);
    // Cut back to what came. A failed read gives -1, which counts as 0 here, so pending keeps just
    // the bytes it had.
    source->pending.resize(used + size_t(std::max(n, 0L)));
    if (n < 0) return readFailed(source);
    if (n < long(bytes)) source->atEnd = true;
    return true;
}

bool readPnmHeader(RasterSource *source, std::string *why) {
    for (;;) {
        if (!readAhead(source)) {
            *why = source->error;
            return false;
        }
        const bool parsed = parsePnmHeader(source->pending.data(), source->pending.size(), &source->image, why);
        // A header that ends where the bytes end may go on in the next piece.
        if (parsed && (source->image.rasterOffset < source->pending.size() || source->atEnd)) return true;
        // A failed parse may only mean that bytes are still to come, so the parser's reason in
        // *why is final only once the input has ended.
        if (source->atEnd) return false;
        if (source->pending.size() >= PNM_HEADER_LIMIT) {
            *why = "bad netpbm image: the header is longer than " + std::to_string(PNM_HEADER_LIMIT) + " bytes";
            return false;
        }
    }
}

std::string truncatedRaster(const RasterSource &source, uint64_t got) {
    return "bad netpbm image: raster truncated: expected " + std::to_string(source.image.rasterSize) +
           " bytes, got " + std::to_string(got);
}

}  // namespace

bool startRaster(RasterSource *source, InputFile *input, bool pnm, std::string *why) {
    source->input = input;
    source->pnm = pnm;
    if (!pnm) return true;
    std::string parseError;
    if (!readPnmHeader(source, &parseError)) {
        *why = parseError.rfind("read failed", 0) == 0 || parseError.rfind("bad netpbm", 0) == 0
                   ? parseError
                   : "bad netpbm image: " + parseError;
        return false;
    }
    source->pendingAt = source->image.rasterOffset;
    source->remaining = source->image.rasterSize;
    // A file's length settles at once whether the raster is whole. For a pipe only the bytes held
    // can be counted, which proves a truncation only when atEnd is set. With a header of 15 bytes,
    // a raster of 100 and a file of 90, available is 75 and the input is refused.
    const uint64_t available = input->sizeKnown ? uint64_t(input->st.st_size) - source->image.rasterOffset
                                                : source->pending.size() - source->pendingAt;
    if (available < source->image.rasterSize && (input->sizeKnown || source->atEnd)) {
        *why = truncatedRaster(*source, available);
        return false;
    }
    return true;
}

bool readRasterAhead(RasterSource *source, uint64_t bytes, std::string *why) {
    // Capped by what is left of the raster, so asking for more than a small image holds is no
    // truncation.
    const uint64_t wanted = std::min(bytes, source->remaining);
    while (source->pending.size() - source->pendingAt < wanted && !source->atEnd) {
        if (!readAhead(source)) {
            *why = source->error;
            return false;
        }
    }
    const uint64_t held = source->pending.size() - source->pendingAt;
    if (held < wanted) {
        *why = truncatedRaster(*source, held);
        return false;
    }
    return true;
}

bool rasterIsEmpty(RasterSource *source, size_t peek) {
    if (source->pnm || source->pendingAt < source->pending.size() || source->atEnd) return false;
    // A failed read also answers false, but it leaves source->error set, so the next pullRaster
    // returns -1.
    if (!readAhead(source, peek)) return false;
    return source->pending.empty() && source->atEnd;
}

uint64_t rasterSizeHint(const RasterSource &source) {
    if (source.pnm) return source.image.rasterSize;
    return source.input->sizeKnown ? uint64_t(source.input->st.st_size) : 0;
}

long pullRaster(RasterSource *source, uint8_t *buffer, size_t capacity) {
    // A failure is lasting: once error is set, no later pull reads on.
    if (!source->error.empty()) return -1;
    size_t limit = capacity;
    // Keeps bytes after the raster from being delivered. When remaining reaches 0 the limit is 0,
    // and the pull returns 0 as at an end.
    if (source->pnm) limit = size_t(std::min<uint64_t>(limit, source->remaining));
    // A pull of less than a piece (an image's row) is served from a piece read
    // ahead, so that each row of a large image costs no read of its own.
    if (limit != 0 && limit < MAX_WRITE_SIZE && source->pendingAt == source->pending.size() && !source->atEnd) {
        source->pending.clear();
        source->pendingAt = 0;
        if (!readAhead(source)) return -1;
    }
    size_t got = std::min(limit, source->pending.size() - source->pendingAt);
    if (got != 0) memcpy(buffer, source->pending.data() + source->pendingAt, got);
    source->pendingAt += got;
    if (source->pendingAt == source->pending.size() && !source->pending.empty()) {
        // The bytes read ahead are handed on; a long header's storage goes.
        if (source->pending.capacity() > 2 * MAX_WRITE_SIZE) std::vector<uint8_t>().swap(source->pending);
        else source->pending.clear();
        source->pendingAt = 0;
    }
    // The rest goes straight into the caller's buffer, behind the bytes from pending: with 100
    // held and a limit of 1000, 900 are read here.
    if (got < limit && !source->atEnd) {
        const long n = readPiece(source->input, buffer + got, limit - got);
        if (n < 0) {
            readFailed(source);
            return -1;
        }
        if (size_t(n) < limit - got) source->atEnd = true;
        got += size_t(n);
    }
    if (source->pnm) {
        source->remaining -= got;
        // The limit was already cut to remaining, so falling short of it means the input ended
        // inside the raster. delivered does not yet include this pull, hence the sum: 60 before
        // and 15 now are reported as 75.
        if (got < limit) {
            source->error = truncatedRaster(*source, source->delivered + got);
            return -1;
        }
    }
    source->delivered += got;
    return long(got);
}

bool finishRaster(RasterSource *source, std::string *why) {
    if (!source->pnm) return true;
    if (source->input->sizeKnown) {
        const uint64_t size = uint64_t(source->input->st.st_size);
        const uint64_t used = source->image.rasterOffset + source->image.rasterSize;
        // The comparison keeps the unsigned difference from wrapping. A file of 120 bytes with 15
        // of header and 100 of raster has 5 trailing.
        source->image.trailingBytes = size_t(size > used ? size - used : 0);
        return true;
    }
    // Counts what is still held as trailing, which is right only after the whole raster has been
    // pulled.
    uint64_t trailing = source->pending.size() - source->pendingAt;
    std::vector<uint8_t> scratch(MAX_WRITE_SIZE);
    while (!source->atEnd) {
        const long n = readPiece(source->input, scratch.data(), scratch.size());
        if (n < 0) {
            readFailed(source);
            *why = source->error;
            return false;
        }
        if (size_t(n) < scratch.size()) source->atEnd = true;
        trailing += uint64_t(n);
    }
    source->image.trailingBytes = size_t(trailing);
    return true;
}
