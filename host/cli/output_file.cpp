// output_file.cpp: temporary outputs, their commit by rename, and their removal
// when the process is interrupted.
#include "host/cli/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace {

// Pieces are 8192 bytes; gathering them saves most of the system calls.
constexpr size_t WRITE_CHUNK = 1 << 20;

// The temporary files that exist now. A file enters while the lock is held
// across its creation and leaves while the lock is held across its rename or
// removal, so the cleanup thread, which takes the lock for good, sees every
// temporary file and no file that has already become an output.
std::mutex registryLock;
std::vector<std::string> registry;

void unregisterLocked(const std::string &path) {
    auto it = std::find(registry.begin(), registry.end(), path);
    if (it != registry.end()) registry.erase(it);
}

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void cleanupOnSignal() {
    const sigset_t set = interruptSignals();
    int signalNumber = 0;
    if (sigwait(&set, &signalNumber) != 0) return;
    registryLock.lock();  // never released: no rename may follow the cleanup
    for (const std::string &path : registry) unlink(path.c_str());
    // End as the signal would have ended us, so that a shell sees the signal.
    signal(signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);
}

bool flush(OutputFile *out) {
    size_t done = 0;
    while (done < out->buffer.size()) {
        const ssize_t n = write(out->fd, out->buffer.data() + done, out->buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            out->writeErrno = errno;
            return false;
        }
        done += size_t(n);
    }
    out->buffer.clear();
    return true;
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

}  // namespace

void installInterruptCleanup() {
    const sigset_t set = interruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(cleanupOnSignal).detach();
}

bool createOutput(const std::string &target, mode_t mode, OutputFile *out, std::string *error) {
    out->target = target;
    out->buffer.clear();
    out->buffer.reserve(WRITE_CHUNK + 8192);
    out->writeErrno = 0;
    std::string name = folderOf(target) + "/." + baseOf(target) + ".XXXXXX";
    std::lock_guard<std::mutex> guard(registryLock);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot create a temporary file in " + folderOf(target) + ": " + strerror(errno);
        return false;
    }
    if (fchmod(fd, mode) != 0) {
        *error = "cannot set the mode of " + name + ": " + strerror(errno);
        close(fd);
        unlink(name.c_str());
        return false;
    }
    out->fd = fd;
    out->tempPath = name;
    registry.push_back(name);
    return true;
}

bool writeOutput(OutputFile *out, const uint8_t *bytes, size_t count) {
    if (out->writeErrno != 0) return false;
    out->buffer.insert(out->buffer.end(), bytes, bytes + count);
    if (out->buffer.size() >= WRITE_CHUNK) return flush(out);
    return true;
}

bool closeOutput(OutputFile *out, std::string *error) {
    const bool flushed = out->writeErrno == 0 && flush(out);
    const int closed = close(out->fd);
    out->fd = -1;
    if (!flushed || closed != 0) {
        *error = "cannot write " + out->target + ": " + strerror(flushed ? errno : out->writeErrno);
        return false;
    }
    return true;
}

bool commitOutput(OutputFile *out, bool replace, std::string *error) {
    std::lock_guard<std::mutex> guard(registryLock);
    const int result = replace ? rename(out->tempPath.c_str(), out->target.c_str())
                               : renameNoReplace(out->tempPath.c_str(), out->target.c_str());
    if (result != 0) {
        *error = errno == EEXIST ? out->target + " already exists; not overwritten (use -f)"
                                 : "cannot rename the output to " + out->target + ": " + strerror(errno);
        return false;
    }
    unregisterLocked(out->tempPath);
    out->tempPath.clear();
    return true;
}

void discardOutput(OutputFile *out) {
    if (out->fd >= 0) {
        close(out->fd);
        out->fd = -1;
    }
    std::lock_guard<std::mutex> guard(registryLock);
    if (!out->tempPath.empty()) {
        unlink(out->tempPath.c_str());
        unregisterLocked(out->tempPath);
        out->tempPath.clear();
    }
}
