// tiff_memory.cpp: the client procedures that give libtiff a buffer for a file,
// and the handlers that keep libtiff's messages for the caller.
#include "host/cli/tiff_memory.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>

namespace {

// Kept per thread because libtiff's handlers are process-wide: threads working on different files
// at once each collect only the messages raised by their own calls.
thread_local std::string tiffError;
thread_local std::vector<std::string> tiffWarnings;

// libtiff's handlers take printf formats, from libtiff itself.
__attribute__((format(printf, 2, 0))) std::string formatMessage(const char *module, const char *format, va_list args) {
    char text[512];
    // Cuts a message to 511 characters; the module prefix is added afterwards and does not count
    // against that.
    vsnprintf(text, sizeof(text), format, args);
    return module != nullptr && *module != '\0' ? std::string(module) + ": " + text : std::string(text);
}

__attribute__((format(printf, 2, 0))) void errorHandler(const char *module, const char *format, va_list args) {
    // The first error is kept and later ones are dropped until takeTiffError empties the string,
    // so a leftover from earlier work on the thread would hide a new one.
    if (tiffError.empty()) tiffError = formatMessage(module, format, args);
}

__attribute__((format(printf, 2, 0))) void warningHandler(const char *module, const char *format, va_list args) {
    // Tags libtiff does not know are a reader's business, not a fault of the file.
    const std::string text = formatMessage(module, format, args);
    if (text.find("Unknown field with tag") == std::string::npos) tiffWarnings.push_back(text);
}

TiffMemory *memoryOf(thandle_t handle) { return static_cast<TiffMemory *>(handle); }

uint64_t fileSize(const TiffMemory *memory) {
    return memory->written != nullptr ? memory->written->size() : memory->readSize;
}

tmsize_t readProc(thandle_t handle, void *buffer, tmsize_t size) {
    TiffMemory *memory = memoryOf(handle);
    // Whether written is set decides the direction, not the mode string given to libtiff.
    if (memory->written != nullptr || size < 0) return -1;
    // A position at or past the end gives 0 here rather than wrapping. With readSize 100 and
    // position 90, a request for 20 bytes returns 10, and the next returns 0.
    const uint64_t available = memory->position < memory->readSize ? memory->readSize - memory->position : 0;
    const uint64_t count = std::min<uint64_t>(available, uint64_t(size));
    memcpy(buffer, memory->readData + memory->position, size_t(count));
    memory->position += count;
    return tmsize_t(count);
}

tmsize_t writeProc(thandle_t handle, void *buffer, tmsize_t size) {
    TiffMemory *memory = memoryOf(handle);
    if (memory->written == nullptr || size < 0) return -1;
    std::vector<uint8_t> &file = *memory->written;
    const uint64_t end = memory->position + uint64_t(size);
    // Grows only, so rewriting earlier bytes keeps the tail: in an 8-byte file, 2 bytes at
    // position 4 leave the size at 8, while 10 bytes there make it 14.
    if (end > file.size()) file.resize(size_t(end));
    memcpy(file.data() + memory->position, buffer, size_t(size));
    memory->position = end;
    return size;
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    TiffMemory *memory = memoryOf(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = memory->position;
    if (whence == SEEK_END) base = fileSize(memory);
    // toff_t is unsigned, so a backward seek relies on wraparound: base 100 with an offset of -4
    // gives 96. SEEK_SET keeps base 0.
    memory->position = base + offset;
    // libtiff seeks past the end before it writes there; the gap is zeros.
    if (memory->written != nullptr && memory->position > memory->written->size())
        memory->written->resize(size_t(memory->position));
    return memory->position;
}

// Nothing to release: the buffers belong to the caller and outlive the TIFF.
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t handle) { return fileSize(memoryOf(handle)); }
// Returning 0 declines memory mapping, so libtiff reads through readProc.
int mapProc(thandle_t, void **, toff_t *) { return 0; }
void unmapProc(thandle_t, void *, toff_t) {}

}  // namespace

TIFF *openTiffMemory(TiffMemory *memory, const char *mode) {
    static std::once_flag handlersSet;
    // The handlers are global to the process, so they are installed once even when several threads
    // open files together.
    std::call_once(handlersSet, [] {
        TIFFSetErrorHandler(errorHandler);
        TIFFSetWarningHandler(warningHandler);
    });
    memory->position = 0;
    return TIFFClientOpen("memory", mode, memory, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                          unmapProc);
}

std::string takeTiffError() {
    std::string error;
    // The swap leaves the thread's string empty, which lets errorHandler record again.
    error.swap(tiffError);
    return error;
}

std::vector<std::string> takeTiffWarnings() {
    std::vector<std::string> warnings;
    warnings.swap(tiffWarnings);
    return warnings;
}
