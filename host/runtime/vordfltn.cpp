// vordfltn.cpp: our stand-in for the host's runtime library. A real allocator
// (malloc underneath, zero fill honoured) that tags every block with its pair,
// keeps a registry of live blocks so that a wrong-pair or repeated release is
// caught instead of corrupting the heap, injects allocation failures on request,
// and records the calls of the default message handler. Thread safe: the
// command-line host runs several jobs at once, and the parallel driver codes
// blocks on several threads; one lock guards the registry, the counters and
// the failure control, and no block's bytes are touched under it.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "filter/host_runtime.h"
#include "runtime_control.h"

namespace {

struct BlockInfo {
    uint32_t pair;
    uint32_t size;
};

// Bound on recorded default-handler calls: a long job passes thousands of
// writes on, and tests only look at the first few.
constexpr size_t MAX_RECORDED_CALLS = 4096;

struct Runtime {
    std::mutex lock;
    std::unordered_map<void *, BlockInfo> live;
    RuntimeStats stats{};
    uint64_t allocationsSeen = 0;  // since the failure control was last set
    uint64_t failAt = 0;
    bool failFromOn = false;
    int32_t defaultResult = 0;
    bool poison = true;
    std::vector<RuntimeDefaultCall> calls;
};

Runtime &runtime() {
    static Runtime *instance = new Runtime;  // never destroyed: jobs may outlive static teardown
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
    std::lock_guard<std::mutex> guard(rt.lock);
    rt.live[block] = BlockInfo{pair, size};
    rt.stats.liveBlocks[pair]++;
    rt.stats.liveBytes += size;
    if (rt.stats.liveBytes > rt.stats.peakBytes) rt.stats.peakBytes = rt.stats.liveBytes;
    return block;
}

int32_t release(uint32_t pair, void *block) {
    Runtime &rt = runtime();
    {
        std::lock_guard<std::mutex> guard(rt.lock);
        rt.stats.releaseCalls[pair]++;
        if (block == nullptr) return 0;
        auto it = rt.live.find(block);
        if (it == rt.live.end()) {
            rt.stats.doubleReleases++;
            return -1;
        }
        if (it->second.pair != pair) {
            rt.stats.wrongPairReleases++;
            return -1;
        }
        rt.stats.liveBlocks[pair]--;
        rt.stats.liveBytes -= it->second.size;
        rt.live.erase(it);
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
    if (rt.calls.size() < MAX_RECORDED_CALLS)
        rt.calls.push_back(RuntimeDefaultCall{instance, message, wParam, lParam});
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
    rt.defaultResult = 0;
    rt.calls.clear();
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

void runtimeSetDefaultResult(int32_t result) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    rt.defaultResult = result;
}

uint32_t runtimeDefaultCallCount(void) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    return static_cast<uint32_t>(rt.calls.size());
}

int32_t runtimeDefaultCall(uint32_t index, RuntimeDefaultCall *call) {
    Runtime &rt = runtime();
    std::lock_guard<std::mutex> guard(rt.lock);
    if (index >= rt.calls.size()) return -1;
    *call = rt.calls[index];
    return 0;
}
}
