// output_file.cpp: temporary outputs, special targets written in place, the
// commit by rename, and the removal of temporary files when the process is
// interrupted.
#include "host/cli/files/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace {

// The temporary files that exist now. A file enters while the lock is held
// across its creation and leaves while the lock is held across its rename or
// removal, so the cleanup, which takes the lock for good, sees every
// temporary file and no file that has already become an output.
std::mutex registryLock;
std::vector<std::string> registry;

// The interrupting signals the cleanup thread takes: those not ignored at start.
sigset_t interruptSet;
// The parent ignored SIGPIPE: a closed pipe ends the run with status 1.
bool pipeIgnoredAtStart = false;

void unregisterLocked(const std::string &path) {
    auto it = std::find(registry.begin(), registry.end(), path);
    if (it != registry.end()) registry.erase(it);
}

void *cleanupThread(void *) {
    int signalNumber = 0;
    if (sigwait(&interruptSet, &signalNumber) != 0) return nullptr;
    exitBySignal(signalNumber);
}

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// rename that fails with EEXIST instead of replacing. Where the file system has
// no such rename, a hard link gives the same guarantee.
int renameNoReplace(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    if (link(from, to) == 0) return unlink(from);
    if (errno == EEXIST) return -1;
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

// The descriptor number that a name of this process's own open descriptors
// stands for (/dev/stdout, /dev/fd/N, /proc/self/fd/N), else -1. Such a name is
// written through the descriptor itself, so that its offset and append mode
// are those the shell gave it.
int descriptorOfName(const std::string &target) {
    if (target == "/dev/stdout") return STDOUT_FILENO;
    if (target == "/dev/stderr") return STDERR_FILENO;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t length = strlen(prefix);
        if (target.compare(0, length, prefix) != 0 || target.size() == length) continue;
        const std::string digits = target.substr(length);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) return -1;
        return atoi(digits.c_str());
    }
    return -1;
}

// A folder entry that another user than the caller and root (or the folder's
// owner) made in a sticky folder: the kernel's protected_fifos,
// protected_regular and protected_symlinks rule, which many machines leave
// off, kept by the tool itself. entry is the lstat of path, or the stat of
// the file a link leads to at path. Sets *why when it is one.
bool plantedByAnother(const std::string &path, const struct stat &entry, std::string *why) {
    if (entry.st_uid == geteuid() || entry.st_uid == 0) return false;
    const std::string folder = folderOf(path);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || (st.st_mode & S_ISVTX) == 0 || st.st_uid == entry.st_uid) return false;
    *why = "not opened for writing: " + path + (S_ISLNK(entry.st_mode) ? " is a link" : " is a file") +
           " of another user (uid " + std::to_string(entry.st_uid) + ") in the sticky folder " + folder +
           ", where anyone may lay one for another's data";
    return true;
}

// A special target: the link (when it is one) and the file it leads to, both
// checked before the open, which never waits (a FIFO without reader, a device
// that waits for a line) and is then checked to have opened that same file.
Opened openInPlace(const OutputRequest &request, const struct stat &entry, const struct stat &file,
                   OutputFile *out, std::string *error) {
    std::string why;
    if (plantedByAnother(request.target, entry, &why)) {
        *error = why;
        return Opened::FAILED;
    }
    if (S_ISLNK(entry.st_mode)) {
        char *real = realpath(request.target.c_str(), nullptr);
        const bool planted = real != nullptr && plantedByAnother(real, file, &why);
        free(real);
        if (planted) {
            *error = request.target + " leads to a file that is " + why;
            return Opened::FAILED;
        }
    }
    const int follow = S_ISLNK(entry.st_mode) ? 0 : O_NOFOLLOW;
    int fd = open(request.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | follow);
    // A FIFO that the person named or forced waits for its reader, as a
    // shell's redirection does.
    if (fd < 0 && errno == ENXIO && S_ISFIFO(file.st_mode))
        fd = open(request.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | follow);
    if (fd < 0) {
        *error = "cannot open " + request.target + ": " + strerror(errno);
        return Opened::FAILED;
    }
    out->writer.fd = fd;
    out->inPlace = true;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != file.st_dev || opened.st_ino != file.st_ino) {
        *error = "cannot open " + request.target + ": it changed while it was opened";
        return Opened::FAILED;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (isatty(fd) && !request.force) {
        *error = "compressed data is not written to a terminal; redirect it, or use -f";
        return Opened::FAILED;
    }
    return Opened::YES;
}

// One of the process's own descriptors by name, written through a copy of it.
Opened openOwnDescriptor(const OutputRequest &request, int own, OutputFile *out, std::string *error) {
    const int fd = fcntl(own, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        *error = "cannot open " + request.target + ": " + strerror(errno);
        return Opened::FAILED;
    }
    out->writer.fd = fd;
    out->inPlace = true;
    if (isatty(fd) && !request.force) {
        *error = "compressed data is not written to a terminal; redirect it, or use -f";
        return Opened::FAILED;
    }
    return Opened::YES;
}

Opened createTemporary(const OutputRequest &request, OutputFile *out, std::string *error) {
    const std::string folder = folderOf(request.target);
    std::string name = temporaryPattern(request.target, pathconf(folder.c_str(), _PC_NAME_MAX));
    std::lock_guard<std::mutex> guard(registryLock);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot create a temporary file in " + folder + ": " + strerror(errno);
        return Opened::FAILED;
    }
    try {
        registry.push_back(name);
        out->tempPath = name;
    } catch (...) {
        close(fd);
        unlink(name.c_str());
        unregisterLocked(name);
        throw;
    }
    out->writer.fd = fd;
    if (fchmod(fd, request.mode) != 0) {
        *error = "cannot set the mode of " + name + ": " + strerror(errno);
        return Opened::FAILED;
    }
    return Opened::YES;
}

// Owner, group, mode and times of the input, on the finished temporary file.
// As gzip does, an owner that cannot be given is no failure.
void keepMetadata(int fd, const struct stat &input) {
    if (geteuid() == 0 && fchown(fd, input.st_uid, input.st_gid) != 0) {
        // The file stays the tool's user's.
    }
    // After fchown, which may clear mode bits.
    fchmod(fd, input.st_mode & 0777);
    const timespec times[2] = {input.st_atim, input.st_mtim};
    futimens(fd, times);
}

}  // namespace

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Opened the wrong way round, so that a use of the stream still fails
        // as on a closed descriptor (EBADF): compressed data for a closed
        // standard output is an error, not a silent loss. The lowest free
        // number is fd itself, as the ones below are open.
        const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

bool installSignalHandling(bool temporaries, std::string *error) {
    pipeIgnoredAtStart = signal(SIGPIPE, SIG_IGN) == SIG_IGN;
    signal(SIGXFSZ, SIG_IGN);
    if (!temporaries) return true;
    sigemptyset(&interruptSet);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction inherited {};
        if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaddset(&interruptSet, s);
    }
    pthread_sigmask(SIG_BLOCK, &interruptSet, nullptr);
    // A small stack of its own: the thread only unlinks names and raises, and
    // under a tight ulimit -v a default stack of 8 MiB may not be there.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64u << 10);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, cleanupThread, nullptr);
    pthread_attr_destroy(&attributes);
    if (started == 0) return true;
    // Without the thread the signals must reach the process as they came.
    pthread_sigmask(SIG_UNBLOCK, &interruptSet, nullptr);
    *error = std::string("cannot start the thread that takes signals: ") + strerror(started);
    return false;
}

namespace {

// The last cleanup of a process that is ending: the lock is never released, so
// that no job's rename can follow it.
void removeEveryTemporary() {
    registryLock.lock();
    for (const std::string &path : registry) unlink(path.c_str());
}

}  // namespace

void exitBySignal(int signalNumber) {
    removeEveryTemporary();
    if (signalNumber == SIGPIPE && pipeIgnoredAtStart) _exit(1);
    // End as the signal would have ended us, so that a shell sees the signal.
    signal(signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);
}

void exitRemovingTemporaries(int status) {
    removeEveryTemporary();
    _exit(status);
}

bool fdFlush(FdWriter *writer) {
    if (writer->writeErrno != 0) return false;
    size_t done = 0;
    while (done < writer->buffer.size()) {
        const ssize_t n = write(writer->fd, writer->buffer.data() + done, writer->buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            writer->writeErrno = errno;
            return false;
        }
        done += size_t(n);
    }
    writer->buffer.clear();
    return true;
}

bool fdWrite(FdWriter *writer, const uint8_t *bytes, size_t count) {
    if (writer->writeErrno != 0) return false;
    if (writer->buffer.capacity() < WRITE_GATHER) writer->buffer.reserve(WRITE_GATHER);
    while (count > 0) {
        const size_t room = WRITE_GATHER - writer->buffer.size();
        const size_t take = std::min(room, count);
        writer->buffer.insert(writer->buffer.end(), bytes, bytes + take);
        bytes += take;
        count -= take;
        if (writer->buffer.size() == WRITE_GATHER && !fdFlush(writer)) return false;
    }
    return true;
}

std::string temporaryPattern(const std::string &target, long nameMax) {
    if (nameMax <= 8) nameMax = NAME_MAX;
    std::string base = baseOf(target);
    // "." before and ".XXXXXX" after the name.
    const size_t room = size_t(nameMax) - 8;
    if (base.size() > room) base.resize(room);
    return folderOf(target) + "/." + base + ".XXXXXX";
}

OutputFile::~OutputFile() { discardOutput(this); }

Opened openOutput(const OutputRequest &request, OutputFile *out, std::string *error) {
    out->target = request.target;
    struct stat entry;
    if (lstat(request.target.c_str(), &entry) != 0) return createTemporary(request, out, error);
    struct stat file = entry;
    const bool resolved = !S_ISLNK(entry.st_mode) || stat(request.target.c_str(), &file) == 0;
    if (resolved && request.input != nullptr && file.st_dev == request.input->st_dev &&
        file.st_ino == request.input->st_ino) {
        *error = "the output " + request.target + " is the input itself";
        return Opened::FAILED;
    }
    if (resolved && S_ISDIR(file.st_mode)) {
        *error = "the output " + request.target + " is a directory";
        return Opened::FAILED;
    }
    const int own = descriptorOfName(request.target);
    if (own >= 0 && resolved) return openOwnDescriptor(request, own, out, error);
    // A name the tool made that is taken, by whatever it is, is not the
    // person's choice of output: skipped, as an existing regular file is.
    if (!request.force && (request.derived || !resolved || S_ISREG(file.st_mode))) {
        *error = request.target + " already exists; not overwritten (use -f)";
        return Opened::SKIPPED;
    }
    if (!resolved || S_ISREG(file.st_mode)) return createTemporary(request, out, error);
    return openInPlace(request, entry, file, out, error);
}

bool writeOutput(OutputFile *out, const uint8_t *bytes, size_t count) { return fdWrite(&out->writer, bytes, count); }

bool closeOutput(OutputFile *out, const struct stat *keep, std::string *error) {
    const bool flushed = fdFlush(&out->writer);
    if (flushed && keep != nullptr && !out->inPlace) keepMetadata(out->writer.fd, *keep);
    const bool synced = !flushed || !out->durable || out->inPlace || fsync(out->writer.fd) == 0;
    const int syncErrno = errno;
    const int closed = close(out->writer.fd);
    const int closeErrno = errno;
    out->writer.fd = -1;
    if (!flushed || !synced || closed != 0) {
        *error = "cannot write " + out->target + ": " +
                 strerror(!flushed ? out->writer.writeErrno : !synced ? syncErrno : closeErrno);
        return false;
    }
    return true;
}

bool commitOutput(OutputFile *out, bool replace, std::string *error) {
    if (out->inPlace) return true;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        const int result = replace ? rename(out->tempPath.c_str(), out->target.c_str())
                                   : renameNoReplace(out->tempPath.c_str(), out->target.c_str());
        if (result != 0) {
            out->taken = errno == EEXIST;
            *error = out->taken ? out->target + " already exists; not overwritten (use -f)"
                                : "cannot rename the output to " + out->target + ": " + strerror(errno);
            return false;
        }
        unregisterLocked(out->tempPath);
        out->tempPath.clear();
    }
    if (out->durable) {
        // The new name on disk too. A file system that cannot sync a folder
        // makes the rename as lasting as it makes it; that is no failure.
        const int folder = open(folderOf(out->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            (void)fsync(folder);
            close(folder);
        }
    }
    return true;
}

void discardOutput(OutputFile *out) {
    if (out->writer.fd >= 0) {
        close(out->writer.fd);
        out->writer.fd = -1;
    }
    std::lock_guard<std::mutex> guard(registryLock);
    if (!out->tempPath.empty()) {
        unlink(out->tempPath.c_str());
        unregisterLocked(out->tempPath);
        out->tempPath.clear();
    }
}
