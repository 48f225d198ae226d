// module_host.cpp: loading the module and running jobs through VorMain.
#include "host/cli/module_host.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

// The module's folder from the installed program's folder (bin/ to lib/).
#ifndef IMGDEFL_INSTALLED_MODULE_DIR
#define IMGDEFL_INSTALLED_MODULE_DIR "../lib"
#endif

namespace {

// What the tool's own endpoints keep about one job. The next filter checks the
// hand-over as it goes: every piece but the last carries exactly
// OUTPUT_PIECE_SIZE bytes, and exactly one shorter piece ends the stream.
struct JobState {
    const PieceSink *sink;
    uint64_t compressedBytes = 0;
    uint64_t pieces = 0;
    bool lastPieceSeen = false;
    bool sinkFailed = false;
    bool stopped = false;  // the raster could not be read: no piece goes on
    std::string protocolError;
};

// An endpoint's record: the FilterInstance first, so that the handle the filter
// passes back leads to the job.
struct Endpoint {
    FilterInstance instance{};
    JobState *job = nullptr;
};

int32_t VOR_CALL nextFilterEntry(FilterInstance *handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    JobState *job = reinterpret_cast<Endpoint *>(handle)->job;
    if ((message & MSG_NUMBER_MASK) != MSG_WRITE) return 0;
    const uint32_t count = uint32_t(wParam & 0xFFFF);
    const auto *bytes = reinterpret_cast<const uint8_t *>(lParam);
    const uint64_t piece = job->pieces++;
    if (job->protocolError.empty()) {
        if (job->lastPieceSeen)
            job->protocolError = "piece " + std::to_string(piece) + " (" + std::to_string(count) +
                                 " bytes) arrived after the short last piece";
        else if (count > OUTPUT_PIECE_SIZE)
            job->protocolError = "piece " + std::to_string(piece) + " has " + std::to_string(count) + " bytes, more than " +
                                 std::to_string(OUTPUT_PIECE_SIZE);
        else if (count != 0 && bytes == nullptr)
            job->protocolError = "piece " + std::to_string(piece) + " has no bytes";
    }
    if (count < OUTPUT_PIECE_SIZE) job->lastPieceSeen = true;
    if (!job->protocolError.empty() || job->sinkFailed || job->stopped) return ERR_CANCELLED;
    bool stored = true;
    // No exception may unwind through the module's frames.
    try {
        stored = count == 0 || (*job->sink)(bytes, count);
    } catch (...) {
        stored = false;
    }
    if (!stored) {
        job->sinkFailed = true;
        return ERR_CANCELLED;
    }
    job->compressedBytes += count;
    return 0;
}

// The owner hears the filter's tag messages; this host has no use for them.
int32_t VOR_CALL ownerEntry(FilterInstance *, uint32_t, uintptr_t, intptr_t) { return 0; }

const char *codeName(int32_t code) {
    switch (code) {
    case ERR_OUT_OF_MEMORY: return "ERR_OUT_OF_MEMORY";
    case ERR_INVALID_OBJECT: return "ERR_INVALID_OBJECT";
    case ERR_WRITE_FAILED: return "ERR_WRITE_FAILED";
    case ERR_ZIP_COMPRESSION: return "ERR_ZIP_COMPRESSION";
    case ERR_CANCELLED: return "ERR_CANCELLED";
    default: return nullptr;
    }
}

}  // namespace

std::string modulePathBeside(const char *programPath) {
    if (programPath == nullptr || programPath[0] != '/') return std::string();
    std::string dir(programPath);
    dir.resize(dir.rfind('/'));
    const std::string beside = dir + "/libimgdefl.so";
    // Installed, the program is in bin/ and the module in lib/; in the build
    // folder they lie side by side.
    const std::string installed = dir + "/" IMGDEFL_INSTALLED_MODULE_DIR "/libimgdefl.so";
    if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) return installed;
    return beside;
}

std::string defaultModulePath() {
    char self[PATH_MAX];
    // Without /proc, or for a path longer than the buffer, the link cannot be
    // read (or comes cut short): the program's place is then unknown.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self));
    if (length <= 0 || size_t(length) >= sizeof(self)) return modulePathBeside(nullptr);
    self[length] = '\0';
    return modulePathBeside(self);
}

bool loadModule(const std::string &path, LoadedModule *module, std::string *error) {
    if (path.empty()) {
        *error = "cannot find the module: this program's own folder is unknown (/proc/self/exe cannot be read); name "
                 "the module with --module or IMGDEFL_MODULE";
        return false;
    }
    // dlopen searches the library path for a bare name; a host loads the file it names.
    const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
    void *handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        *error = "cannot load module " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    dlerror();
    void *entry = dlsym(handle, "VorMain");
    if (entry == nullptr) {
        *error = "module " + path + " has no entry point VorMain";
        dlclose(handle);
        return false;
    }
    module->path = path;
    module->handle = handle;
    module->vorMain = reinterpret_cast<FilterEntry>(entry);
    module->resources = static_cast<const ModuleResources *>(dlsym(handle, IMGDEFL_RESOURCES_SYMBOL));
    // The private area is the host's to reserve; the query needs no instance.
    const int32_t privateSize = module->vorMain(nullptr, MSG_QUERY_PRIVATE_SIZE, 0, 0);
    if (privateSize < 0 || privateSize > (1 << 20)) {
        *error = "module " + path + " answers MSG_QUERY_PRIVATE_SIZE with " + std::to_string(privateSize);
        return false;
    }
    module->privateSize = uint32_t(privateSize);
    return true;
}

const char *moduleString(const LoadedModule &module, uint32_t id) {
    return module.resources ? findModuleString(module.resources, id) : nullptr;
}

namespace {

// The filter's record with its private area behind it, zero-filled and
// 16-byte aligned, as a host lays it out; the entry points are the caller's.
FilterInstance *layOutInstance(const LoadedModule &module, std::vector<uint64_t> *storage) {
    const uint32_t recordBytes = (uint32_t(sizeof(FilterInstance)) + 15u) & ~15u;
    storage->assign((recordBytes + module.privateSize + 15) / 8 + 1, 0);
    auto *instance =
        reinterpret_cast<FilterInstance *>((reinterpret_cast<uintptr_t>(storage->data()) + 15) & ~uintptr_t(15));
    instance->privateOffset = recordBytes;
    instance->filterId = CLI_FILTER_ID;
    return instance;
}

// The owner that announcedTags gives the filter: it keeps each set-tag message.
struct TagRecorder {
    FilterInstance instance{};
    std::vector<std::pair<uint32_t, uint32_t>> *tags = nullptr;
};

int32_t VOR_CALL recordTag(FilterInstance *handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if ((message & MSG_NUMBER_MASK) == MSG_SET_TAG)
        reinterpret_cast<TagRecorder *>(handle)->tags->emplace_back(uint32_t(wParam & 0xFFFF), uint32_t(lParam));
    return 0;
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> announcedTags(const LoadedModule &module) {
    std::vector<std::pair<uint32_t, uint32_t>> tags;
    TagRecorder owner;
    owner.tags = &tags;
    // The announcement needs no job and no next filter.
    std::vector<uint64_t> storage;
    FilterInstance *instance = layOutInstance(module, &storage);
    instance->ownerEntry = recordTag;
    instance->ownerHandle = &owner.instance;
    (void)module.vorMain(instance, MSG_ANNOUNCE_TAGS, 0, 0);
    return tags;
}

JobOutcome runJob(const LoadedModule &module, const RasterReader &read, const PieceSink &sink,
                  const JobProgress &progress) {
    FilterSeat seat;
    return runJob(module, &seat, read, sink, progress);
}

JobOutcome runJob(const LoadedModule &module, FilterSeat *seat, const RasterReader &read, const PieceSink &sink,
                  const JobProgress &progress) {
    JobOutcome outcome;
    JobState job;
    job.sink = &sink;
    Endpoint next, owner;
    next.job = &job;
    owner.job = &job;

    if (seat->instance == nullptr) {
        seat->piece = std::make_unique_for_overwrite<uint8_t[]>(MAX_WRITE_SIZE);
        seat->instance = layOutInstance(module, &seat->storage);
    }
    uint8_t *const piece = seat->piece.get();
    FilterInstance *instance = seat->instance;
    instance->ownerEntry = ownerEntry;
    instance->ownerHandle = &owner.instance;
    instance->callbackEntry = nullptr;
    instance->callbackHandle = nullptr;
    instance->nextEntry = nextFilterEntry;
    instance->nextHandle = &next.instance;

    const auto started = std::chrono::steady_clock::now();
    int32_t status = module.vorMain(instance, MSG_START, 0, 0);
    if (status < 0) {
        outcome.failedMessage = "MSG_START";
        outcome.status = status;
    } else {
        uint64_t offset = 0;
        for (;;) {
            long count = -1;
            // Only the finish releases the job: no exception may skip it.
            try {
                count = read(piece, MAX_WRITE_SIZE);
            } catch (...) {
            }
            if (count <= 0) {
                outcome.readFailed = count < 0;
                job.stopped = outcome.readFailed;
                break;
            }
            status = module.vorMain(instance, MSG_WRITE, uintptr_t(count), reinterpret_cast<intptr_t>(piece));
            if (status < 0) {
                outcome.failedMessage = "MSG_WRITE";
                outcome.status = status;
                outcome.failedAtByte = offset;
                break;
            }
            offset += uint64_t(count);
            if (progress) progress(offset);
        }
        outcome.rasterBytes = offset;
        // Sent after a failed write too: only the finish releases the job.
        status = module.vorMain(instance, MSG_FINISH, 0, 0);
        if (status < 0 && outcome.failedMessage == nullptr) {
            outcome.failedMessage = "MSG_FINISH";
            outcome.status = status;
        }
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.compressedBytes = job.compressedBytes;
    outcome.pieces = job.pieces;
    outcome.sinkFailed = job.sinkFailed;
    outcome.protocolError = job.protocolError;
    // A finish that succeeded without handing over a short last piece lost the
    // end of the stream.
    if (outcome.failedMessage == nullptr && outcome.protocolError.empty() && !job.lastPieceSeen && !job.stopped &&
        !job.sinkFailed)
        outcome.protocolError = "the job ended without a last piece shorter than " + std::to_string(OUTPUT_PIECE_SIZE) +
                                " bytes";
    // The filter ignores the status of the last piece, so a sink failure there
    // shows only here.
    outcome.ok = outcome.failedMessage == nullptr && outcome.protocolError.empty() && !outcome.sinkFailed &&
                 !outcome.readFailed;
    return outcome;
}

std::string describeStatus(const LoadedModule &module, int32_t status) {
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08X", uint32_t(status));
    std::string text = std::string("status ") + hex;
    if ((uint32_t(status) & 0xFFFF0000u) == 0xFFFF0000u) {
        // A 16-bit code that left VorMain without its filter id.
        const int32_t code = int16_t(uint32_t(status) & 0xFFFFu);
        text += ": code " + std::to_string(code) + ", not packed with a filter id";
        if (const char *name = codeName(code)) text += std::string(" ") + name;
        return text;
    }
    const int32_t code = statusCode(status);
    text += ": code " + std::to_string(code);
    if (const char *name = codeName(code)) text += std::string(" ") + name;
    text += ", filter id " + std::to_string(statusFilterId(status));
    // The module's string table holds the text of its compression failure under
    // the code's absolute value.
    if (code == ERR_ZIP_COMPRESSION) {
        const char *message = moduleString(module, uint32_t(-code));
        text += std::string(" (") + (message ? message : "no text in the module") + ")";
    }
    return text;
}
