// module_host.h: the command-line host's side of the filter protocol. It loads
// the module as a host does (dlopen, VorMain and the resource record by dlsym),
// builds one FilterInstance per job with the tool as owner and next filter, and
// runs a job: MSG_START, MSG_WRITE in pieces of up to 65535 bytes, MSG_FINISH.
// The raster comes, a piece at a time, from a reader the caller supplies, and
// the compressed pieces go, as they arrive, to a sink the caller supplies: a
// job holds one raster piece and the filter's own memory, whatever the input's
// size.
#ifndef IMGDEFL_CLI_MODULE_HOST_H
#define IMGDEFL_CLI_MODULE_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/imgdefl.h"
#include "resources/module_resources.h"

struct LoadedModule {
    std::string path;
    void *handle = nullptr;
    FilterEntry vorMain = nullptr;
    const ModuleResources *resources = nullptr;  // null when the module exports none
    uint32_t privateSize = 0;                    // the module's answer to MSG_QUERY_PRIVATE_SIZE
};

// The module of the program at programPath (an absolute path):
// <its folder>/libimgdefl.so, or where none is there and the tool is
// installed, <its folder>/../lib/libimgdefl.so. Empty when the program's
// place is unknown (null, or not absolute): there is then no folder of the
// tool's own to look in, and the working folder, where anyone may have put a
// file of that name, is never one.
std::string modulePathBeside(const char *programPath);
// modulePathBeside of the running program, the target of /proc/self/exe.
std::string defaultModulePath();

// Loads path and asks for its private size; refuses an empty path (see
// modulePathBeside). The module stays loaded for the life of the process, as
// a host keeps a plug-in it uses.
bool loadModule(const std::string &path, LoadedModule *module, std::string *error);

// The module's text for a string id, or null.
const char *moduleString(const LoadedModule &module, uint32_t id);

// Receives each compressed piece during the filter's hand-over; returns false
// when the bytes could not be stored (the tool then refuses the piece with
// ERR_CANCELLED, as a next filter that takes no more data does). It runs
// inside VorMain, so it must not throw; runJob treats an exception that
// escapes it anyway as a refused piece.
using PieceSink = std::function<bool(const uint8_t *bytes, uint32_t count)>;
// Fills buffer[0, capacity) with the next raster bytes and returns how many:
// capacity, fewer only at the end of the raster, 0 at the end, -1 when the
// input failed (the job then ends without handing on another piece).
using RasterReader = std::function<long(uint8_t *buffer, size_t capacity)>;
// Called after every write with the raster bytes written so far.
using JobProgress = std::function<void(uint64_t written)>;

// The filter id the tool gives each instance; failures come back packed with it.
constexpr uint16_t CLI_FILTER_ID = 1;

struct JobOutcome {
    bool ok = false;
    // On failure: the message that failed ("MSG_START", "MSG_WRITE",
    // "MSG_FINISH") and its status as VorMain returned it, packed; or, with
    // status 0, a fault of the filter's hand-over described in protocolError.
    const char *failedMessage = nullptr;
    int32_t status = 0;
    uint64_t failedAtByte = 0;   // MSG_WRITE: raster offset of the failed write
    std::string protocolError;   // pieces broke the 8192-then-one-shorter rule
    bool sinkFailed = false;     // the sink refused a piece (see PieceSink)
    bool readFailed = false;     // the reader returned -1
    uint64_t rasterBytes = 0;    // raster bytes written to the filter
    uint64_t compressedBytes = 0;
    uint64_t pieces = 0;
    double seconds = 0;          // from MSG_START to the return of MSG_FINISH
};

// A filter instance kept for one job after another, with the job's write
// buffer: a writer of many small jobs (a TIFF's strips) lays an instance out
// once, not once a job.
struct FilterSeat {
    std::vector<uint64_t> storage;
    // MAX_WRITE_SIZE bytes, left as they come: every byte written is read
    // first, and a fill would touch the whole piece's pages before any read.
    std::unique_ptr<uint8_t[]> piece;
    FilterInstance *instance = nullptr;
};

// Runs one job over the raster that read supplies, on a fresh instance, in
// writes of MAX_WRITE_SIZE bytes (the last one shorter). A failed start ends
// the job; after any later failure MSG_FINISH is still sent so that the filter
// releases the job, and the first failure is the one reported. After a failed
// read no further piece reaches the sink: the end of a stream of part of the
// input must not look like a whole stream.
JobOutcome runJob(const LoadedModule &module, const RasterReader &read, const PieceSink &sink,
                  const JobProgress &progress);
// The same on the seat's instance, laid out at its first job.
JobOutcome runJob(const LoadedModule &module, FilterSeat *seat, const RasterReader &read, const PieceSink &sink,
                  const JobProgress &progress);

// The tags the module announces to its owner on MSG_ANNOUNCE_TAGS: each
// (tag, value) of a set-tag message, in order.
std::vector<std::pair<uint32_t, uint32_t>> announcedTags(const LoadedModule &module);

// "status 0xEDA20001: code -4702 ERR_ZIP_COMPRESSION, filter id 1 (ZIP
// Compression Error)": a packed failure status unpacked for a person.
std::string describeStatus(const LoadedModule &module, int32_t status);

#endif
