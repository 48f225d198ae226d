// vordfltn.cpp: our stand-in for the host's runtime library. A real allocator
// (malloc underneath, zero fill honoured) that tags every block with its pair,
// keeps a registry of live blocks so that a wrong-pair or repeated release is
// caught instead of corrupting the heap, injects allocation failures on request,
// and records the calls of the default message handler. Thread safe: the
// command-line host runs several jobs at once, and the parallel driver codes
// blocks on several threads; one lock guards the registry, the counters and
// the failure control, and no block's bytes are touched under it.
//
// A service never throws: the module calls it from C frames, on any thread,
// and an exception there ends the process. So the stand-in keeps its own
// records in storage that fails softly: the registry is an open-addressing
// table grown with calloc, the recorded calls a fixed array, the record itself
// in static storage. When the registry cannot grow, the block it could not
// record is given back and the caller gets null, as for any refused block.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "filter/host_runtime.h"
#include "runtime_control.h"

namespace {

// One live block: its address (null: a free cell; TOMBSTONE: a cell whose block
// was released, which a search passes over), its pair and its size in bytes.
struct BlockEntry {
    void *block;
    uint32_t pair;
    uint32_t size;
};

void *const TOMBSTONE = reinterpret_cast<void *>(uintptr_t(1));

// Cells of the first table: a job holds a few dozen blocks, a run of the tool
// with many jobs at once a few thousand.
constexpr size_t FIRST_CELLS = 1024;

// The registry of live blocks. Linear probing over a power-of-two number of
// cells, kept at most half full counting tombstones, so that every search ends
// at a free cell.
struct BlockRegistry {
    BlockEntry *cells = nullptr;  // calloc'd; null until the first block
    size_t capacity = 0;          // cells; a power of two, or 0
    size_t live = 0;              // cells holding a block
    size_t tombstones = 0;        // cells of released blocks
};

size_t cellOf(const void *block, size_t capacity) {
    // Blocks are 16-byte aligned: the low bits say nothing.
    const uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(block)) >> 4;
    return size_t((key * 0x9E3779B97F4A7C15ull) >> 17) & (capacity - 1);
}

BlockEntry *findCell(BlockRegistry *registry, const void *block) {
    if (registry->capacity == 0) return nullptr;
    for (size_t i = cellOf(block, registry->capacity);; i = (i + 1) & (registry->capacity - 1)) {
        BlockEntry *cell = &registry->cells[i];
        if (cell->block == block) return cell;
        if (cell->block == nullptr) return nullptr;
    }
}

// Makes room for one more block: a new table (twice as large when live blocks
// fill a quarter of it, else as large, to drop the tombstones) when the next
// entry would fill more than half. False when calloc refuses the table; the
// registry is then as it was.
bool roomForOneMore(BlockRegistry *registry) {
    if (registry->capacity != 0 && (registry->live + registry->tombstones + 1) * 2 <= registry->capacity) return true;
    size_t capacity = registry->capacity == 0 ? FIRST_CELLS : registry->capacity;
    if ((registry->live + 1) * 4 > capacity) capacity *= 2;
    BlockEntry *cells = static_cast<BlockEntry *>(std::calloc(capacity, sizeof(BlockEntry)));
    if (cells == nullptr) return false;
    for (size_t i = 0; i < registry->capacity; i++) {
        const BlockEntry &old = registry->cells[i];
        if (old.block == nullptr || old.block == TOMBSTONE) continue;
        size_t j = cellOf(old.block, capacity);
        while (cells[j].block != nullptr) j = (j + 1) & (capacity - 1);
        cells[j] = old;
    }
    std::free(registry->cells);
    registry->cells = cells;
    registry->capacity = capacity;
    registry->tombstones = 0;
    return true;
}

// Records a block not yet in the registry; roomForOneMore has succeeded.
void insertBlock(BlockRegistry *registry, void *block, uint32_t pair, uint32_t size) {
    size_t i = cellOf(block, registry->capacity);
    while (registry->cells[i].block != nullptr && registry->cells[i].block != TOMBSTONE)
        i = (i + 1) & (registry->capacity - 1);
    if (registry->cells[i].block == TOMBSTONE) registry->tombstones--;
    registry->cells[i] = BlockEntry{block, pair, size};
    registry->live++;
}

void removeCell(BlockRegistry *registry, BlockEntry *cell) {
    cell->block = TOMBSTONE;
    registry->live--;
    registry->tombstones++;
}

// Bound on recorded default-handler calls: a long job passes thousands of
// writes on, and tests only look at the first few.
constexpr size_t MAX_RECORDED_CALLS = 4096;

struct Runtime {
    std::mutex lock;
    BlockRegistry registry;
    RuntimeStats stats{};
    uint64_t allocationsSeen = 0;  // since the failure control was last set
    uint64_t failAt = 0;
    bool failFromOn = false;
    uint64_t registrationsSeen = 0;  // since the bookkeeping control was last set
    uint64_t refuseRegistrationAt = 0;
    int32_t defaultResult = 0;
    bool poison = true;
    RuntimeDefaultCall calls[MAX_RECORDED_CALLS];
    size_t callCount = 0;
};

// Built in place in static storage and never destroyed: jobs may outlive static
// teardown, and the first service call must not allocate.
Runtime &runtime() {
    alignas(Runtime) static unsigned char storage[sizeof(Runtime)];
    static Runtime *instance = ::new (storage) Runtime;
    return *instance;
}

void *allocate(uint32_t pair, uint32_t size, uint32_t flags) {
    Runtime &rt = runtime();
    bool poison;
    {
        std::lock_guard<std::mutex> guard(rt.lock);
        poison = rt.poison;
        rt.stats.allocCalls[pair]++;
        rt.allocationsSeen++;
        if (rt.failAt != 0 &&
            (rt.allocationsSeen == rt.failAt || (rt.failFromOn && rt.allocationsSeen > rt.failAt))) {
            rt.stats.failuresInjected++;
            return nullptr;
        }
    }
    // malloc(0) may give null; a zero-byte block is still a block.
    void *block = (flags & HOST_ZERO_FILL) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
    if (block == nullptr) return nullptr;
    // No caller may rely on the contents. Filled outside the lock: the block is
    // no one else's yet, and threads that allocate at once do not wait on it.
    if (!(flags & HOST_ZERO_FILL) && poison) std::memset(block, 0xA5, size);
    {
        std::lock_guard<std::mutex> guard(rt.lock);
        rt.registrationsSeen++;
        const bool refused = rt.refuseRegistrationAt != 0 && rt.registrationsSeen == rt.refuseRegistrationAt;
        if (!refused && roomForOneMore(&rt.registry)) {
            insertBlock(&rt.registry, block, pair, size);
            rt.stats.liveBlocks[pair]++;
            rt.stats.liveBytes += size;
            if (rt.stats.liveBytes > rt.stats.peakBytes) rt.stats.peakBytes = rt.stats.liveBytes;
            return block;
        }
        rt.stats.bookkeepingRefusals++;
    }
    // A block the registry cannot hold could never be released: it is refused.
    std::free(block);
    return nullptr;
}

int32_t release(uint32_t pair, void *block) {
    Runtime &rt = runtime();
    {
        std::lock_guard<std::mutex> guard(rt.lock);
        rt.stats.releaseCalls[pair]++;
        if (block == nullptr) return 0;
        BlockEntry *cell = block == TOMBSTONE ? nullptr : findCell(&rt.registry, block);
        if (cell == nullptr) {
            rt.stats.doubleReleases++;
            return -1;
        }
        if (cell->pair != pair) {
            rt.stats.wrongPairReleases++;
            return -1;
        }
        rt.stats.liveBlocks[pair]--;
        rt.stats.liveBytes -= cell->size;
        removeCell(&rt.registry, cell);
    }
    std::free(block);
    return 0;
}

}  // namespace

extern "C" {

void *VOR_CALL HostAlloc(uint32_t size, uint32_t flags) { return allocate(RUNTIME_PAIR_ALLOC, size, flags); }
int32_t VOR_CALL HostFree(void *block) { return release(RUNTIME_PAIR_ALLOC, block); }
void *VOR_CALL HostAllocBuffer(uint32_t size, uint32_t flags) {
    return allocate(RUNTIME_PAIR_BUFFER, size, flags);
}
int32_t VOR_CALL HostFreeBuffer(void *block) { return release(RUNTIME_PAIR_BUFFER, block); }

int32_t VOR_CALL HostDefaultMain(FilterInstance *instance, uint32_t message, uintptr_t wParam,
                                 intptr_t lParam) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    if (rt.callCount < MAX_RECORDED_CALLS) rt.calls[rt.callCount++] = RuntimeDefaultCall{instance, message, wParam, lParam};
    return rt.defaultResult;
}

void runtimeSetPoison(int32_t on) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    rt.poison = on != 0;
}

void runtimeReset(void) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    int64_t liveBlocks[RUNTIME_PAIR_COUNT] = {rt.stats.liveBlocks[0], rt.stats.liveBlocks[1]};
    uint64_t liveBytes = rt.stats.liveBytes;
    rt.stats = RuntimeStats{};
    rt.stats.liveBlocks[0] = liveBlocks[0];
    rt.stats.liveBlocks[1] = liveBlocks[1];
    rt.stats.liveBytes = liveBytes;
    rt.stats.peakBytes = liveBytes;
    rt.allocationsSeen = 0;
    rt.failAt = 0;
    rt.failFromOn = false;
    rt.registrationsSeen = 0;
    rt.refuseRegistrationAt = 0;
    rt.defaultResult = 0;
    rt.callCount = 0;
}

void runtimeGetStats(RuntimeStats *stats) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    *stats = rt.stats;
}

void runtimeFailAllocation(uint64_t k, int32_t everyFromK) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    rt.allocationsSeen = 0;
    rt.failAt = k;
    rt.failFromOn = everyFromK != 0;
}

void runtimeFailBookkeeping(uint64_t k) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    rt.registrationsSeen = 0;
    rt.refuseRegistrationAt = k;
}

void runtimeSetDefaultResult(int32_t result) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    rt.defaultResult = result;
}

uint32_t runtimeDefaultCallCount(void) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    return static_cast<uint32_t>(rt.callCount);
}

int32_t runtimeDefaultCall(uint32_t index, RuntimeDefaultCall *call) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    if (index >= rt.callCount) return -1;
    *call = rt.calls[index];
    return 0;
}
}
