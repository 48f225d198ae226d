// module_host.cpp: a Win32 console host that loads IMGDEFL.OVW as the host
// toolkit would and checks it from the outside: the entry point by ordinal and
// its calling convention, the queries and tag messages through stdcall entry
// points, the string table and version block through the system's own resource
// readers, and compression jobs through a chain with the 32-bit FilterInstance
// layout.
//
//   module_host.exe DIR [DATA_DIR]
//
// DIR may hold inputs from the native side (NAME.raw for every NAME in
// inputs.txt: the engine tests' round-trip corpus, written by the cross-check
// program); the host adds inputs of its own (tests/support/generators.h), and
// the photographs that the build made into DATA_DIR (tests/make_test_data.sh),
// each one missing a failed check. Every job's stream goes to
// DIR as NAME.zlib, beside its input NAME.raw, and the names to manifest.txt,
// for the native cross-check, which decodes the streams with zlib and
// libdeflate and compares them byte for byte with the native library's.
//
// Plain main and no test framework: it runs under Wine, where one process per
// test costs seconds. Prints one line per case; exits 1 if any check failed.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filter/imgdefl.h"
#include "host/chain/filter_chain.h"
#include "host/runtime/runtime_control.h"
#include "resources/version.h"
#include "tests/support/generators.h"

namespace {

// --- reporting ---------------------------------------------------------------

int failures = 0;
const char *currentCase = "";

void check(bool ok, const char *format, ...) {
    if (ok) return;
    failures++;
    std::printf("FAIL %s: ", currentCase);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

struct Case {
    explicit Case(const char *name) : failuresBefore(failures) { currentCase = name; }
    ~Case() { std::printf("%s %s\n", failures == failuresBefore ? "ok  " : "FAIL", currentCase); }
    int failuresBefore;
};

// --- the module as the host sees it -----------------------------------------

HMODULE module = nullptr;
FilterEntry vorMain = nullptr;

int32_t send(FilterInstance *instance, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0) {
    return vorMain(instance, message, wParam, lParam);
}

RuntimeStats runtimeStats() {
    RuntimeStats stats;
    runtimeGetStats(&stats);
    return stats;
}

// No block of either pair is held and every release went to its own pair.
void checkRuntimeClean(const char *when) {
    const RuntimeStats s = runtimeStats();
    check(s.liveBlocks[0] == 0 && s.liveBlocks[1] == 0, "%s: %lld + %lld blocks still live", when,
          static_cast<long long>(s.liveBlocks[0]), static_cast<long long>(s.liveBlocks[1]));
    check(s.wrongPairReleases == 0 && s.doubleReleases == 0, "%s: %llu wrong-pair, %llu repeated releases", when,
          static_cast<unsigned long long>(s.wrongPairReleases), static_cast<unsigned long long>(s.doubleReleases));
}

bool loadModule() {
    Case c("module loads and exports VorMain at ordinal 1");
    module = LoadLibraryA(IMGDEFL_ORIGINAL_FILENAME);
    check(module != nullptr, "LoadLibraryA failed, error %lu", GetLastError());
    if (module == nullptr) return false;
    const FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(1));
    check(byOrdinal != nullptr, "no export at ordinal 1");
    check(GetProcAddress(module, "VorMain") == byOrdinal, "the name VorMain is not ordinal 1");
    check(GetProcAddress(module, MAKEINTRESOURCEA(2)) == nullptr, "an export at ordinal 2");
    check(GetProcAddress(module, "VorMain@16") == nullptr, "decorated name VorMain@16 exported");
    check(GetProcAddress(module, "DllMain") == nullptr && GetProcAddress(module, "DllMain@12") == nullptr,
          "DllMain exported");
    // A function pointer from GetProcAddress has the wrong type by definition.
    std::memcpy(&vorMain, &byOrdinal, sizeof(vorMain));
    return vorMain != nullptr;
}

// Calls entry as a host does, (null, MSG_QUERY_PRIVATE_SIZE, 0, 0) pushed right
// to left, and measures the stack around the call. A stdcall entry point pops
// its 16 bytes of arguments itself; a cdecl one would leave them to a caller
// that does not expect to clean up, and the host's stack would drift.
struct RawCall {
    int32_t result;
    uint32_t bytesLeft;  // argument bytes the callee left on the stack
};
RawCall callAsHost(FilterEntry entry) {
    uint32_t before, after;
    int32_t result;
    // before and after must outlive the call, so they live in callee-saved
    // registers: eax, ecx and edx are clobbered.
    asm volatile(
        "movl %%esp, %1\n\t"
        "pushl $0\n\t"
        "pushl $0\n\t"
        "pushl %4\n\t"
        "pushl $0\n\t"
        "call *%3\n\t"
        "movl %%esp, %2\n\t"
        "movl %1, %%esp\n\t"
        : "=a"(result), "=&r"(before), "=&r"(after)
        : "r"(entry), "i"(MSG_QUERY_PRIVATE_SIZE)
        : "ecx", "edx", "memory", "cc");
    return {result, before - after};
}

void callingConvention() {
    Case c("VorMain is stdcall: it pops its own 16 bytes of arguments");
    const RawCall call = callAsHost(vorMain);
    check(call.result == 32, "private size %d through a raw call", call.result);
    check(call.bytesLeft == 0, "%u bytes of arguments left on the stack", call.bytesLeft);
}

void queries() {
    Case c("handle and private-size queries");
    runtimeReset();
    uint32_t cell = 0xDEADBEEFu;  // the host hands a 32-bit cell
    check(send(nullptr, MSG_GET_MODULE_HANDLE, 0, reinterpret_cast<intptr_t>(&cell)) == 0,
          "module handle query failed");
    check(cell == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module)), "handle %08x, LoadLibrary gave %p",
          cell, static_cast<void *>(module));
    check(send(nullptr, MSG_QUERY_PRIVATE_SIZE) == 32, "private size %d", send(nullptr, MSG_QUERY_PRIVATE_SIZE));
    check(runtimeDefaultCallCount() == 0, "a query reached the default handler");
}

RuntimeDefaultCall defaultCall(uint32_t index) {
    RuntimeDefaultCall call{};
    if (runtimeDefaultCall(index, &call) != 0) call.message = 0xFFFFFFFFu;
    return call;
}

void tagMessages() {
    Case c("tag messages through the owner, the callback and the default handler");
    FilterChain chain(7, uint32_t(send(nullptr, MSG_QUERY_PRIVATE_SIZE)));
    runtimeReset();
    runtimeSetDefaultResult(4321);

    check(send(chain.filter(), MSG_ANNOUNCE_TAGS) == 4321, "announce did not return the default result");
    const std::vector<ChainCall> &owner = chain.owner.calls;
    check(owner.size() == 2, "%u owner calls", unsigned(owner.size()));
    if (owner.size() == 2) {
        check(owner[0].handle == &chain.owner.instance && owner[0].message == MSG_DEFINE_TAG && owner[0].wParam == 1 &&
                  owner[0].lParam == 0x40103,
              "define call (%x, %x, %x)", owner[0].message, unsigned(owner[0].wParam), unsigned(owner[0].lParam));
        check(owner[1].handle == &chain.owner.instance && owner[1].message == MSG_SET_TAG &&
                  owner[1].wParam == 0x103 && owner[1].lParam == 50013,
              "set call (%x, %x, %d)", owner[1].message, unsigned(owner[1].wParam), int(owner[1].lParam));
    }
    check(runtimeDefaultCallCount() == 1, "%u default calls after announce", runtimeDefaultCallCount());
    RuntimeDefaultCall call = defaultCall(0);
    check(call.instance == chain.filter() && call.message == MSG_ANNOUNCE_TAGS && call.wParam == 0 && call.lParam == 0,
          "announce passed on as (%x, %x, %x)", call.message, unsigned(call.wParam), unsigned(call.lParam));

    // A set-tag message for the compression tag: the callback hears it as sent,
    // the default handler gets it rewritten to the zip value.
    check(send(chain.filter(), 0x20000 | MSG_SET_TAG, 0x10103, 1) == 4321, "set tag did not return the default result");
    check(chain.callback.calls.size() == 1 && chain.callback.calls[0].message == (0x20000 | MSG_SET_TAG) &&
              chain.callback.calls[0].wParam == 0x10103 && chain.callback.calls[0].lParam == 1,
          "callback not told of the set-tag message as received");
    call = defaultCall(1);
    check(call.message == (0x20000 | MSG_SET_TAG | MSG_FLAG_REWRITTEN) && call.wParam == 0x10103 &&
              call.lParam == COMPRESSION_CODE_ZIP,
          "set tag passed on as (%x, %x, %d)", call.message, unsigned(call.wParam), int(call.lParam));
    runtimeReset();
}

// --- resources ---------------------------------------------------------------

void stringTable() {
    Case c("string table");
    const struct {
        UINT id;
        const char *text;
    } strings[] = {
        {IDS_VERSION, "RURIZOD Version 58.6.3.2225"},
        {IDS_DESCRIPTION, "|Raster to ZIP Filter"},
        {IDS_RIGHTS, IMGDEFL_TEXT_130},
        {IDS_ZIP_INIT_ERROR, "ZIP Initialization Error"},
        {IDS_ZIP_COMPRESSION_ERROR, "ZIP Compression Error"},
        {IDS_ZIP_COMPRESSION_ERROR_2, "ZIP Compression Error"},
    };
    for (const auto &s : strings) {
        char text[512];
        const int length = LoadStringA(module, s.id, text, sizeof(text));
        check(length > 0 && std::strcmp(text, s.text) == 0, "string %u is \"%s\"", s.id, length > 0 ? text : "");
        // Strings live in blocks of 16, block id = id / 16 + 1; US English only.
        const HRSRC block = FindResourceExA(module, MAKEINTRESOURCEA(6) /* RT_STRING */,
                                            MAKEINTRESOURCEA(s.id / 16 + 1), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
        check(block != nullptr, "string %u is not in a US English block", s.id);
    }
    // The ids that version.h knows are all there is.
    char text[64];
    for (UINT id : {127u, 131u, 4700u, 4704u})
        check(LoadStringA(module, id, text, sizeof(text)) == 0, "unexpected string %u", id);
    check(ERR_ZIP_COMPRESSION == -int32_t(IDS_ZIP_COMPRESSION_ERROR), "status and text id disagree");
}

void versionBlock() {
    Case c("version block");
    char path[MAX_PATH];
    check(GetModuleFileNameA(module, path, sizeof(path)) > 0, "no module path");
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    check(size > 0, "no version block in %s", path);
    if (size == 0) return;
    std::vector<char> info(size);
    check(GetFileVersionInfoA(path, 0, size, info.data()) != 0, "GetFileVersionInfoA failed");

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    check(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length) != 0 &&
              length >= sizeof(VS_FIXEDFILEINFO),
          "no fixed file info");
    if (fixed != nullptr) {
        const DWORD ms = (IMGDEFL_VERSION_MAJOR << 16) | IMGDEFL_VERSION_MINOR;
        const DWORD ls = (IMGDEFL_VERSION_PATCH << 16) | IMGDEFL_VERSION_BUILD;
        check(ms == ((58u << 16) | 6u) && ls == ((3u << 16) | 2225u), "version.h does not say 58.6.3.2225");
        check(fixed->dwSignature == 0xFEEF04BDu, "signature %08lx", fixed->dwSignature);
        check(fixed->dwFileVersionMS == ms && fixed->dwFileVersionLS == ls, "file version %08lx.%08lx",
              fixed->dwFileVersionMS, fixed->dwFileVersionLS);
        check(fixed->dwProductVersionMS == ms && fixed->dwProductVersionLS == ls, "product version %08lx.%08lx",
              fixed->dwProductVersionMS, fixed->dwProductVersionLS);
        check(fixed->dwFileType == VFT_DLL && fixed->dwFileOS == VOS__WINDOWS32, "type %lu, os %08lx",
              fixed->dwFileType, fixed->dwFileOS);
        check((fixed->dwFileFlags & fixed->dwFileFlagsMask) == 0, "flags %08lx", fixed->dwFileFlags);
    }

    WORD *translation = nullptr;
    check(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation),
                         &length) != 0 &&
              length == 4 && translation[0] == 0x0409 && translation[1] == 1252,
          "translation is not 0409/1252");

    const struct {
        const char *item;
        const char *value;
    } items[] = {
        {"FileVersion", "58.6.3.2225"},      {"ProductVersion", "58.6.3.2225"},
        {"FileDescription", "Raster to ZIP Filter"}, {"InternalName", "IMGDEFL"},
        {"ProductName", "IMGDEFL"},          {"OriginalFilename", "IMGDEFL.OVW"},
    };
    for (const auto &item : items) {
        const std::string query = std::string("\\StringFileInfo\\040904E4\\") + item.item;
        char *value = nullptr;
        const BOOL found = VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void **>(&value), &length);
        check(found != 0 && value != nullptr && std::strcmp(value, item.value) == 0, "%s is \"%s\"", item.item,
              found && value ? value : "(absent)");
    }
}

// --- compression jobs ----------------------------------------------------------

struct Input {
    std::string name;
    Bytes bytes;
    bool ownRaw = true;  // the host writes NAME.raw; false: the native side wrote it
};

std::vector<std::string> readList(const std::string &path) {
    std::vector<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

// The native side's inputs (the engine tests' round-trip corpus), then the
// host's own: the block boundaries (32768 bytes a block, 32769 in the window),
// long runs, repeats at and beyond the window's reach, text, a raster, code.
std::vector<Input> corpus(const std::string &dir, const std::string &dataDir) {
    std::vector<Input> inputs;
    for (const std::string &name : readList(dir + "/inputs.txt")) {
        Bytes bytes = readFile(dir + "/" + name + ".raw");
        check(!bytes.empty(), "input %s listed but not readable", name.c_str());
        if (!bytes.empty()) inputs.push_back({name, std::move(bytes), false});
    }
    const Input own[] = {
        {"single-byte", {0x5A}},
        {"random-32767", randomBytes(32767, 1)},
        {"random-32768", randomBytes(32768, 2)},
        {"random-32769", randomBytes(32769, 3)},
        {"random-65536", randomBytes(65536, 4)},
        {"random-300000", randomBytes(300000, 5)},
        {"equal-100000", Bytes(100000, 0)},
        {"equal-98305", Bytes(98305, 0xFF)},
        {"periodic-2", periodicBytes(70000, {'a', 'b'})},
        {"periodic-7", periodicBytes(100000, randomBytes(7, 6))},
        {"periodic-258", periodicBytes(200000, randomBytes(258, 7))},
        {"periodic-40000", periodicBytes(160000, randomBytes(40000, 8))},  // repeats beyond the window
        {"text", textBytes(150000)},
        {"raster-synthetic", rasterBytes(600000, 9)},
    };
    inputs.insert(inputs.end(), std::begin(own), std::end(own));
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, sizeof(self)) > 0) {
        Bytes exe = readFile(self);
        if (exe.size() > 250000) exe.resize(250000);
        if (!exe.empty()) inputs.push_back({"executable", exe});
    }
    if (!dataDir.empty()) {
        for (const char *name : {"photo.rgb", "photo.grey", "photo.rgba", "photo.bilevel"}) {
            Bytes bytes = readFile(dataDir + "/" + name);
            check(!bytes.empty(), "the photograph %s/%s is missing or empty", dataDir.c_str(), name);
            if (!bytes.empty()) inputs.push_back({name, std::move(bytes)});
        }
    }
    return inputs;
}

struct Job {
    Bytes stream;
    std::vector<uint32_t> pieces;
    int32_t start = 0, write = 0, finish = 0;
};

// One job through VorMain: start, writes of sizes(), finish.
Job compress(const Bytes &input, const std::function<uint32_t()> &sizes) {
    Job job;
    FilterChain chain(7, uint32_t(send(nullptr, MSG_QUERY_PRIVATE_SIZE)));
    job.start = send(chain.filter(), MSG_START);
    for (size_t at = 0; job.start >= 0 && at < input.size();) {
        const uint32_t n = uint32_t(std::min<size_t>(sizes(), input.size() - at));
        const int32_t status = send(chain.filter(), MSG_WRITE, n, reinterpret_cast<intptr_t>(input.data() + at));
        if (status < 0) {
            job.write = status;
            break;
        }
        at += n;
    }
    job.finish = send(chain.filter(), MSG_FINISH);
    job.stream = chain.next.received;
    job.pieces = chain.next.pieceSizes;
    return job;
}

uint32_t adler32(const Bytes &data) {
    uint32_t a = 1, b = 0;
    for (uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

bool writeFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

void jobs(const std::string &outDir, const std::string &dataDir) {
    Case c("compression jobs: pieces, framing, runtime balance, same bytes for every write size");
    const std::vector<Input> inputs = corpus(outDir, dataDir);
    std::string manifest;
    for (const Input &input : inputs) {
        const struct {
            const char *name;
            std::function<uint32_t()> sizes;
        } schemes[] = {
            {"65535-byte writes", [] { return 65535u; }},
            {"1-byte writes", [] { return 1u; }},
            {"32769-byte writes", [] { return 32769u; }},
            {"random writes", [rng = std::make_shared<std::mt19937>(uint32_t(input.bytes.size()))] {
                 return 1 + uint32_t((*rng)() % 65535);
             }},
        };
        Bytes first;
        for (const auto &scheme : schemes) {
            runtimeReset();
            const Job job = compress(input.bytes, scheme.sizes);
            const char *in = input.name.c_str();
            check(job.start == 0 && job.write == 0 && job.finish == 0, "%s, %s: statuses %d %d %d", in, scheme.name,
                  job.start, job.write, job.finish);
            for (size_t i = 0; i + 1 < job.pieces.size(); i++)
                check(job.pieces[i] == OUTPUT_PIECE_SIZE, "%s, %s: piece %u of %u bytes", in, scheme.name,
                      unsigned(i), job.pieces[i]);
            check(!job.pieces.empty() && job.pieces.back() < OUTPUT_PIECE_SIZE, "%s, %s: no shorter last piece", in,
                  scheme.name);
            checkRuntimeClean((input.name + ", " + scheme.name).c_str());
            const Bytes &s = job.stream;
            check(s.size() >= 6 && s[0] == 0x78 && s[1] == 0x9C, "%s, %s: not a zlib header", in, scheme.name);
            if (s.size() >= 6) {
                const uint32_t trailer = uint32_t(s[s.size() - 4]) << 24 | uint32_t(s[s.size() - 3]) << 16 |
                                         uint32_t(s[s.size() - 2]) << 8 | s[s.size() - 1];
                check(trailer == adler32(input.bytes), "%s, %s: trailer is not the input's Adler-32", in,
                      scheme.name);
            }
            if (first.empty())
                first = s;
            else
                check(s == first, "%s, %s: stream differs from the one of 65535-byte writes", in, scheme.name);
        }
        const std::string base = outDir + "/" + input.name;
        check((!input.ownRaw || writeFile(base + ".raw", input.bytes)) && writeFile(base + ".zlib", first),
              "cannot write %s.*", base.c_str());
        manifest += input.name + "\n";
    }
    // Written last: the cross-check trusts only a complete run.
    check(writeFile(outDir + "/manifest.txt", Bytes(manifest.begin(), manifest.end())), "cannot write the manifest");
}

void failurePaths() {
    Case c("failures leave VorMain packed with the filter id, memory balanced");
    const int32_t outOfMemory = int32_t(0xEE6C0007u);  // -4500 << 16 | 7
    const int32_t cancelled = int32_t(0xC5650007u);    // -15003 << 16 | 7
    for (uint64_t k : {1u, 2u}) {  // the output buffer, then the stream record
        FilterChain chain(7, uint32_t(send(nullptr, MSG_QUERY_PRIVATE_SIZE)));
        runtimeReset();
        runtimeFailAllocation(k, 0);
        const int32_t status = send(chain.filter(), MSG_START);
        check(status == outOfMemory, "allocation %u refused: start gave %08x", unsigned(k), unsigned(status));
        check(runtimeDefaultCallCount() == 0, "a failed start was passed on");
        runtimeFailAllocation(0, 0);
        (void)send(chain.filter(), MSG_FINISH);
        checkRuntimeClean("after a failed start");
    }
    {
        // A job into which no byte was written has no stream to end.
        FilterChain chain(7, uint32_t(send(nullptr, MSG_QUERY_PRIVATE_SIZE)));
        runtimeReset();
        check(send(chain.filter(), MSG_START) == 0, "start failed");
        const int32_t status = send(chain.filter(), MSG_FINISH);
        check(status == int32_t(0xEDA20007u), "finish without input gave %08x", unsigned(status));
        check(chain.next.pieceSizes.empty(), "a job without input handed pieces over");
        check(runtimeDefaultCallCount() == 2, "the failed finish was not passed on");
        checkRuntimeClean("after a job without input");
    }
    {
        FilterChain chain(7, uint32_t(send(nullptr, MSG_QUERY_PRIVATE_SIZE)));
        chain.next.refusePiece = 1;
        chain.next.refuseStatus = ERR_CANCELLED;
        runtimeReset();
        const Bytes input = randomBytes(65535, 10);
        check(send(chain.filter(), MSG_START) == 0, "start failed");
        const int32_t status = send(chain.filter(), MSG_WRITE, input.size(), reinterpret_cast<intptr_t>(input.data()));
        check(status == cancelled, "refused piece: write gave %08x", unsigned(status));
        check(send(chain.filter(), MSG_WRITE, input.size(), reinterpret_cast<intptr_t>(input.data())) ==
                  int32_t(0xEDA20007u),
              "a write after the cancel was not refused");
        (void)send(chain.filter(), MSG_FINISH);
        check(chain.next.pieceSizes.size() == 2, "%u pieces sent after the cancel", unsigned(chain.next.pieceSizes.size()));
        checkRuntimeClean("after a cancelled job");
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: module_host DIR [DATA_DIR]\n");
        return 2;
    }
    const std::string outDir = argv[1];
    const std::string dataDir = argc > 2 ? argv[2] : "";
    CreateDirectoryA(outDir.c_str(), nullptr);
    DeleteFileA((outDir + "/manifest.txt").c_str());  // no stale list for the cross-check
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    if (!loadModule()) return 1;
    callingConvention();
    queries();
    tagMessages();
    stringTable();
    versionBlock();
    failurePaths();
    jobs(outDir, dataDir);
    std::printf("%d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
