// runtime_control.h: the test controls of our stand-in for the host runtime
// (libvordfltn.so / vordfltn.dll): live-block accounting per allocation pair,
// allocation-failure injection, release checks, and a recording default handler.
// A real host runtime has none of this; only our tests, tools and benchmarks use it.
#ifndef IMGDEFL_RUNTIME_CONTROL_H
#define IMGDEFL_RUNTIME_CONTROL_H

#include <stdint.h>

#include "filter/imgdefl.h"

#if defined(_WIN32)
#if defined(VORDFLTN_BUILD)
#define RUNTIME_CONTROL_API __declspec(dllexport)
#else
#define RUNTIME_CONTROL_API __declspec(dllimport)
#endif
#else
#define RUNTIME_CONTROL_API __attribute__((visibility("default")))
#endif

extern "C" {

// The two allocation pairs, as indexes into the counters below.
enum : uint32_t {
    RUNTIME_PAIR_ALLOC = 0,   // HostAlloc / HostFree
    RUNTIME_PAIR_BUFFER = 1,  // HostAllocBuffer / HostFreeBuffer
    RUNTIME_PAIR_COUNT = 2,
};

struct RuntimeStats {
    uint64_t allocCalls[RUNTIME_PAIR_COUNT];    // allocation calls, failed ones included
    uint64_t releaseCalls[RUNTIME_PAIR_COUNT];  // release calls, rejected ones included
    int64_t liveBlocks[RUNTIME_PAIR_COUNT];     // blocks handed out and not yet given back
    uint64_t liveBytes;                         // bytes held now, both pairs
    uint64_t peakBytes;                         // most bytes held at once since the last reset
    uint64_t failuresInjected;                  // allocations refused by the failure control
    uint64_t wrongPairReleases;                 // a block given to the other pair's release (not freed)
    uint64_t doubleReleases;                    // a block given back that is not live: twice, or never ours
    uint64_t bookkeepingRefusals;               // blocks refused because the registry could not record them
};

// Clears the counters (live blocks stay counted as live), the failure control and
// the recorded default-handler calls, and sets the default result back to 0.
RUNTIME_CONTROL_API void runtimeReset(void);
RUNTIME_CONTROL_API void runtimeGetStats(RuntimeStats *stats);

// Failure injection over allocations of both pairs counted from this call on,
// starting at 1: the k-th one returns null, and with everyFromK every later one
// too. k = 0 turns injection off.
RUNTIME_CONTROL_API void runtimeFailAllocation(uint64_t k, int32_t everyFromK);

// Failure injection into the stand-in's own bookkeeping: the k-th block
// obtained from the system after this call (counted from 1, over both pairs)
// finds no room in the registry of live blocks, as when the registry's storage
// cannot grow; the block is given back and the caller gets null, counted in
// bookkeepingRefusals. k = 0 turns it off.
RUNTIME_CONTROL_API void runtimeFailBookkeeping(uint64_t k);

// Blocks taken without zero fill are filled with 0xA5 so that a caller relying
// on their contents fails in tests; on by default, and runtimeReset leaves it as
// it is. Benchmarks turn it off: a real host runtime does not pay for it.
RUNTIME_CONTROL_API void runtimeSetPoison(int32_t on);

// The default handler records each call (up to a bound) and returns this result.
RUNTIME_CONTROL_API void runtimeSetDefaultResult(int32_t result);

struct RuntimeDefaultCall {
    FilterInstance *instance;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};
RUNTIME_CONTROL_API uint32_t runtimeDefaultCallCount(void);
// Returns 0 and fills call with the index-th recorded call, or -1 past the end.
RUNTIME_CONTROL_API int32_t runtimeDefaultCall(uint32_t index, RuntimeDefaultCall *call);
}

#endif
