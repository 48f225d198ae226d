// vordfltn.cpp: our stand-in for the host's runtime library. A real allocator
// (malloc underneath, zero fill honoured) that tags every block with its pair,
// keeps a registry of live blocks so that a wrong-pair or repeated release is
// caught instead of corrupting the heap, injects allocation failures on request,
// and records the calls of the default message handler. Thread safe: the
// command-line host runs several jobs at once, and the parallel driver codes
// blocks on several threads, each taking and giving back its block storage for
// every block. So no one lock is shared by all allocations: the registry is cut
// into shards by block address, each with its own lock, and the call counts
// are kept in the shards under their locks. What must stay one value over all
// threads (the bytes held, for an exact peak, and the failure controls' count)
// is an atomic on a cache line of its own, so that the lines every allocation
// reads are not the ones every allocation writes. No block's bytes are touched
// under a lock.
//
// A service never throws: the module calls it from C frames, on any thread,
// and an exception there ends the process. So the stand-in keeps its own
// records in storage that fails softly: each shard is an open-addressing
// table grown with calloc, the recorded calls a fixed array, the record itself
// in static storage. When a shard cannot grow, the block it could not record
// is given back and the caller gets null, as for any refused block.
//
// It needs nothing of the C++ library: its locks are the system's own and
// its record is constant-initialized, so that the command-line host, which
// loads it in each process it starts, maps and relocates no C++ library code
// for it (the linked-in lock errors, unwinder and demangler were 160 KB).
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>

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

// Cells of a shard's first table: a thread's job holds a few dozen blocks,
// most of them in its arena's shard; a run of the tool with many jobs at once
// a few thousand, and a table grows as it must.
constexpr size_t FIRST_CELLS = 64;

// Shards of the registry, a power of two: enough that threads coding blocks at
// once seldom meet on one lock (see shardOf).
constexpr size_t SHARD_BITS = 6;
constexpr size_t SHARDS = size_t(1) << SHARD_BITS;

// The registry of live blocks. Linear probing over a power-of-two number of
// cells, kept at most half full counting tombstones, so that every search ends
// at a free cell.
struct BlockRegistry {
    BlockEntry *cells = nullptr;  // calloc'd; null until the first block
    size_t capacity = 0;          // cells; a power of two, or 0
    size_t live = 0;              // cells holding a block
    size_t tombstones = 0;        // cells of released blocks
};

// Blocks are 16-byte aligned: the low bits say nothing.
uint64_t hashOf(const void *block) {
    return (uint64_t(reinterpret_cast<uintptr_t>(block)) >> 4) * 0x9E3779B97F4A7C15ull;
}

size_t cellOf(const void *block, size_t capacity) { return size_t(hashOf(block) >> 17) & (capacity - 1); }

// A shard is a 64 MiB stretch of addresses (modulo SHARDS stretches), the
// size and alignment of the heap that the C library gives each thread's
// arena: a thread's blocks come from its arena, so that the shard lock and
// the table it takes for them stay in its own cache instead of moving to
// another processor at nearly every call, as they did when a hash spread each
// thread's blocks over all shards (at 15 threads the runtime's share of the
// time fell from 2.6% to 0.9%). Blocks released on another thread find their
// shard all the same; any other layout of the heap only spreads them
// otherwise.
constexpr unsigned SHARD_STRETCH_BITS = 26;
size_t shardOf(const void *block) {
    return size_t(uint64_t(reinterpret_cast<uintptr_t>(block)) >> SHARD_STRETCH_BITS) & (SHARDS - 1);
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

// The system's own lock, constant-initialized, taken for one scope. Taking or
// giving back a plain lock that the taker holds correctly cannot fail.
#if defined(_WIN32)
using SystemLock = SRWLOCK;
#define SYSTEM_LOCK_INIT SRWLOCK_INIT
#else
using SystemLock = pthread_mutex_t;
#define SYSTEM_LOCK_INIT PTHREAD_MUTEX_INITIALIZER
#endif

class ScopedLock {
public:
#if defined(_WIN32)
    explicit ScopedLock(SystemLock *lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
    ~ScopedLock() { ReleaseSRWLockExclusive(lock_); }
#else
    explicit ScopedLock(SystemLock *lock) : lock_(lock) { (void)pthread_mutex_lock(lock_); }
    ~ScopedLock() { (void)pthread_mutex_unlock(lock_); }
#endif
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    SystemLock *lock_;
};

// Bound on recorded default-handler calls: a long job passes thousands of
// writes on, and tests only look at the first few.
constexpr size_t MAX_RECORDED_CALLS = 4096;

// One shard of the registry. The calls that end in it (a block recorded, a
// block of its released) and its live blocks are counted under its lock and
// summed when the counters are read. Cache lines of its own, so that threads
// working in different shards do not share one.
struct alignas(64) Shard {
    SystemLock lock = SYSTEM_LOCK_INIT;
    BlockRegistry registry;
    int64_t liveBlocks[RUNTIME_PAIR_COUNT] = {};
    uint64_t allocCalls[RUNTIME_PAIR_COUNT] = {};
    uint64_t releaseCalls[RUNTIME_PAIR_COUNT] = {};
};

// One atomic on a cache line of its own: written by every allocation and
// release on every thread, it must not share its line with what they read.
struct alignas(64) LineCounter {
    std::atomic<uint64_t> value;
};

// The counters of RuntimeStats that are not the shards'. liveBytes is one
// atomic so that peakBytes is the largest value it ever held, as exact as
// under a single lock; the peak has a line of its own too, read by every
// allocation and written only when it grows. The rest count the calls that
// end in no shard (a refused allocation, a release of null or of a block
// that is not live) and the faults: rare, and apart from both.
struct Counters {
    LineCounter liveBytes;
    LineCounter peakBytes;
    struct alignas(64) {
        std::atomic<uint64_t> allocCalls[RUNTIME_PAIR_COUNT];
        std::atomic<uint64_t> releaseCalls[RUNTIME_PAIR_COUNT];
        std::atomic<uint64_t> failuresInjected;
        std::atomic<uint64_t> wrongPairReleases;
        std::atomic<uint64_t> doubleReleases;
        std::atomic<uint64_t> bookkeepingRefusals;
    } unsharded;
};

// The failure controls, read by every allocation: a line that is written only
// when a test sets them. A call is counted only while its control is armed
// (the count starts again at each setting), on one atomic, so that the k-th
// call is the k-th over all threads, and exactly one call is it; the counts
// have lines of their own.
struct alignas(64) Controls {
    std::atomic<uint64_t> failAt;
    std::atomic<bool> failFromOn;
    std::atomic<uint64_t> refuseRegistrationAt;
    // Poisoning is on unless turned off, so that the whole record starts as
    // zero bytes and takes no room in the library's file.
    std::atomic<bool> poisonOff;
};

struct Runtime {
    Shard shards[SHARDS];
    Counters counters{};
    Controls controls{};
    LineCounter allocationsSeen{};
    LineCounter registrationsSeen{};
    // Setting the controls, reading and clearing the counters, and the default
    // handler's record.
    alignas(64) SystemLock controlLock = SYSTEM_LOCK_INIT;
    int32_t defaultResult = 0;
    RuntimeDefaultCall calls[MAX_RECORDED_CALLS] = {};
    size_t callCount = 0;
};

// Constant-initialized (zero bytes and the locks' initial values, laid out by
// the loader), so that no call, whichever comes first and on whichever thread,
// waits for a construction; and with nothing to destroy, so that jobs may
// outlive static teardown.
constinit Runtime theRuntime;

Runtime &runtime() { return theRuntime; }

void addLiveBytes(Counters *counters, uint64_t size) {
    const uint64_t now = counters->liveBytes.value.fetch_add(size, std::memory_order_relaxed) + size;
    std::atomic<uint64_t> &peakBytes = counters->peakBytes.value;
    uint64_t peak = peakBytes.load(std::memory_order_relaxed);
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// True when the call just counted against an armed control is one it refuses.
bool injected(std::atomic<uint64_t> *seen, const std::atomic<uint64_t> &at, bool fromOn) {
    const uint64_t k = at.load(std::memory_order_acquire);
    if (k == 0) return false;
    const uint64_t n = seen->fetch_add(1, std::memory_order_relaxed) + 1;
    return n == k || (fromOn && n > k);
}

void *allocate(uint32_t pair, uint32_t size, uint32_t flags) {
    Runtime &rt = runtime();
    Counters &counters = rt.counters;
    const Controls &controls = rt.controls;
    // A call that ends in no shard is counted apart, with its reason if it
    // has one to count.
    auto refuse = [&](std::atomic<uint64_t> *reason) -> void * {
        counters.unsharded.allocCalls[pair].fetch_add(1, std::memory_order_relaxed);
        if (reason != nullptr) reason->fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    };
    if (injected(&rt.allocationsSeen.value, controls.failAt, controls.failFromOn.load(std::memory_order_relaxed)))
        return refuse(&counters.unsharded.failuresInjected);
    // malloc(0) may give null; a zero-byte block is still a block.
    void *block = (flags & HOST_ZERO_FILL) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
    if (block == nullptr) return refuse(nullptr);
    // No caller may rely on the contents. The block is no one else's yet.
    if (!(flags & HOST_ZERO_FILL) && !controls.poisonOff.load(std::memory_order_relaxed)) std::memset(block, 0xA5, size);
    if (!injected(&rt.registrationsSeen.value, controls.refuseRegistrationAt, false)) {
        Shard &shard = rt.shards[shardOf(block)];
        ScopedLock guard(&shard.lock);
        if (roomForOneMore(&shard.registry)) {
            insertBlock(&shard.registry, block, pair, size);
            shard.allocCalls[pair]++;
            shard.liveBlocks[pair]++;
            addLiveBytes(&counters, size);
            return block;
        }
    }
    // A block the registry cannot hold could never be released: it is refused.
    std::free(block);
    return refuse(&counters.unsharded.bookkeepingRefusals);
}

int32_t release(uint32_t pair, void *block) {
    Runtime &rt = runtime();
    Counters &counters = rt.counters;
    if (block == nullptr || block == TOMBSTONE) {
        counters.unsharded.releaseCalls[pair].fetch_add(1, std::memory_order_relaxed);
        if (block == nullptr) return 0;
        counters.unsharded.doubleReleases.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    {
        Shard &shard = rt.shards[shardOf(block)];
        ScopedLock guard(&shard.lock);
        shard.releaseCalls[pair]++;
        BlockEntry *cell = findCell(&shard.registry, block);
        if (cell == nullptr) {
            counters.unsharded.doubleReleases.fetch_add(1, std::memory_order_relaxed);
            return -1;
        }
        if (cell->pair != pair) {
            counters.unsharded.wrongPairReleases.fetch_add(1, std::memory_order_relaxed);
            return -1;
        }
        shard.liveBlocks[pair]--;
        counters.liveBytes.value.fetch_sub(cell->size, std::memory_order_relaxed);
        removeCell(&shard.registry, cell);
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
    ScopedLock guard(&rt.controlLock);
    if (rt.callCount < MAX_RECORDED_CALLS) rt.calls[rt.callCount++] = RuntimeDefaultCall{instance, message, wParam, lParam};
    return rt.defaultResult;
}

void runtimeSetPoison(int32_t on) { runtime().controls.poisonOff.store(on == 0, std::memory_order_relaxed); }

// The counters are meant to be cleared and read between jobs; a call that runs
// meanwhile is counted on one side or the other.
void runtimeReset(void) {
    Runtime &rt = runtime();
    ScopedLock guard(&rt.controlLock);
    Counters &counters = rt.counters;
    for (Shard &shard : rt.shards) {
        ScopedLock shardGuard(&shard.lock);
        for (uint32_t pair = 0; pair < RUNTIME_PAIR_COUNT; pair++) shard.allocCalls[pair] = shard.releaseCalls[pair] = 0;
    }
    for (uint32_t pair = 0; pair < RUNTIME_PAIR_COUNT; pair++) {
        counters.unsharded.allocCalls[pair].store(0, std::memory_order_relaxed);
        counters.unsharded.releaseCalls[pair].store(0, std::memory_order_relaxed);
    }
    counters.peakBytes.value.store(counters.liveBytes.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
    counters.unsharded.failuresInjected.store(0, std::memory_order_relaxed);
    counters.unsharded.wrongPairReleases.store(0, std::memory_order_relaxed);
    counters.unsharded.doubleReleases.store(0, std::memory_order_relaxed);
    counters.unsharded.bookkeepingRefusals.store(0, std::memory_order_relaxed);
    Controls &controls = rt.controls;
    controls.failAt.store(0, std::memory_order_release);
    controls.failFromOn.store(false, std::memory_order_relaxed);
    rt.allocationsSeen.value.store(0, std::memory_order_relaxed);
    controls.refuseRegistrationAt.store(0, std::memory_order_release);
    rt.registrationsSeen.value.store(0, std::memory_order_relaxed);
    rt.defaultResult = 0;
    rt.callCount = 0;
}

void runtimeGetStats(RuntimeStats *stats) {
    Runtime &rt = runtime();
    ScopedLock guard(&rt.controlLock);
    const Counters &counters = rt.counters;
    RuntimeStats out{};
    for (uint32_t pair = 0; pair < RUNTIME_PAIR_COUNT; pair++) {
        out.allocCalls[pair] = counters.unsharded.allocCalls[pair].load(std::memory_order_relaxed);
        out.releaseCalls[pair] = counters.unsharded.releaseCalls[pair].load(std::memory_order_relaxed);
    }
    for (Shard &shard : rt.shards) {
        ScopedLock shardGuard(&shard.lock);
        for (uint32_t pair = 0; pair < RUNTIME_PAIR_COUNT; pair++) {
            out.allocCalls[pair] += shard.allocCalls[pair];
            out.releaseCalls[pair] += shard.releaseCalls[pair];
            out.liveBlocks[pair] += shard.liveBlocks[pair];
        }
    }
    out.liveBytes = counters.liveBytes.value.load(std::memory_order_relaxed);
    out.peakBytes = counters.peakBytes.value.load(std::memory_order_relaxed);
    out.failuresInjected = counters.unsharded.failuresInjected.load(std::memory_order_relaxed);
    out.wrongPairReleases = counters.unsharded.wrongPairReleases.load(std::memory_order_relaxed);
    out.doubleReleases = counters.unsharded.doubleReleases.load(std::memory_order_relaxed);
    out.bookkeepingRefusals = counters.unsharded.bookkeepingRefusals.load(std::memory_order_relaxed);
    *stats = out;
}

// The count is cleared before the control is armed, so that the first call
// counted against it is call 1.
void runtimeFailAllocation(uint64_t k, int32_t everyFromK) {
    Runtime &rt = runtime();
    ScopedLock guard(&rt.controlLock);
    Controls &controls = rt.controls;
    controls.failAt.store(0, std::memory_order_release);
    rt.allocationsSeen.value.store(0, std::memory_order_relaxed);
    controls.failFromOn.store(everyFromK != 0, std::memory_order_relaxed);
    controls.failAt.store(k, std::memory_order_release);
}

void runtimeFailBookkeeping(uint64_t k) {
    Runtime &rt = runtime();
    ScopedLock guard(&rt.controlLock);
    Controls &controls = rt.controls;
    controls.refuseRegistrationAt.store(0, std::memory_order_release);
    rt.registrationsSeen.value.store(0, std::memory_order_relaxed);
    controls.refuseRegistrationAt.store(k, std::memory_order_release);
}

void runtimeSetDefaultResult(int32_t result) {
    Runtime &rt = runtime();
    ScopedLock guard(&rt.controlLock);
    rt.defaultResult = result;
}

uint32_t runtimeDefaultCallCount(void) {
    Runtime &rt = runtime();
    ScopedLock guard(&rt.controlLock);
    return static_cast<uint32_t>(rt.callCount);
}

int32_t runtimeDefaultCall(uint32_t index, RuntimeDefaultCall *call) {
    Runtime &rt = runtime();
    ScopedLock guard(&rt.controlLock);
    if (index >= rt.callCount) return -1;
    *call = rt.calls[index];
    return 0;
}
}
