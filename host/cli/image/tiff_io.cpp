// tiff_io.cpp: the client procedures that give libtiff a descriptor to read,
// and the handlers that keep libtiff's messages for the caller.
#include "host/cli/image/tiff_io.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>

namespace {

thread_local std::string tiffError;
thread_local std::vector<std::string> tiffWarnings;
// libtiff may warn once for every row it reads, and a file of a few hundred
// bytes can declare a billion rows: past the first few the warnings are only
// counted, so that what is kept stays bounded whatever the file says.
constexpr size_t MOST_TIFF_WARNINGS = 16;
thread_local uint64_t tiffWarningsNotKept = 0;

// libtiff's handlers take printf formats, from libtiff itself.
__attribute__((format(printf, 2, 0))) std::string formatMessage(const char *module, const char *format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    return module != nullptr && *module != '\0' ? std::string(module) + ": " + text : std::string(text);
}

__attribute__((format(printf, 2, 0))) void errorHandler(const char *module, const char *format, va_list args) {
    if (tiffError.empty()) tiffError = formatMessage(module, format, args);
}

__attribute__((format(printf, 2, 0))) void warningHandler(const char *module, const char *format, va_list args) {
    // Tags libtiff does not know are a reader's business, not a fault of the file.
    const std::string text = formatMessage(module, format, args);
    if (text.find("Unknown field with tag") != std::string::npos) return;
    if (tiffWarnings.size() < MOST_TIFF_WARNINGS)
        tiffWarnings.push_back(text);
    else
        tiffWarningsNotKept++;
}

TiffDescriptor *descriptorOf(thandle_t handle) { return static_cast<TiffDescriptor *>(handle); }

tmsize_t readProc(thandle_t handle, void *buffer, tmsize_t size) {
    TiffDescriptor *file = descriptorOf(handle);
    if (size < 0) return -1;
    size_t done = 0;
    while (done < size_t(size)) {
        const ssize_t n = pread(file->fd, static_cast<uint8_t *>(buffer) + done, size_t(size) - done,
                                off_t(file->position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    file->position += done;
    return tmsize_t(done);
}

// The tool opens TIFFs only to read them: a write libtiff tries fails.
tmsize_t writeProc(thandle_t, void *, tmsize_t) { return -1; }

toff_t sizeProc(thandle_t handle) {
    struct stat st;
    return fstat(descriptorOf(handle)->fd, &st) == 0 ? toff_t(st.st_size) : 0;
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    TiffDescriptor *file = descriptorOf(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = file->position;
    if (whence == SEEK_END) base = sizeProc(handle);
    file->position = base + offset;
    return file->position;
}

int closeProc(thandle_t) { return 0; }
int mapProc(thandle_t, void **, toff_t *) { return 0; }
void unmapProc(thandle_t, void *, toff_t) {}

}  // namespace

TIFF *openTiffDescriptor(TiffDescriptor *descriptor, const char *mode, uint64_t largestAllocation) {
    static std::once_flag handlersSet;
    std::call_once(handlersSet, [] {
        TIFFSetErrorHandler(errorHandler);
        TIFFSetWarningHandler(warningHandler);
    });
    descriptor->position = 0;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        tiffError = "libtiff cannot start: out of memory";
        return nullptr;
    }
    if (largestAllocation != 0)
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(std::min<uint64_t>(largestAllocation, INT64_MAX)));
    TIFF *tiff = TIFFClientOpenExt("file", mode, descriptor, readProc, writeProc, seekProc, closeProc, sizeProc,
                                   mapProc, unmapProc, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

std::string takeTiffError() {
    std::string error;
    error.swap(tiffError);
    return error;
}

std::vector<std::string> takeTiffWarnings() {
    std::vector<std::string> warnings;
    warnings.swap(tiffWarnings);
    if (tiffWarningsNotKept != 0)
        warnings.push_back(std::to_string(tiffWarningsNotKept) + " more warning" +
                           (tiffWarningsNotKept == 1 ? "" : "s") + " not shown");
    tiffWarningsNotKept = 0;
    return warnings;
}
