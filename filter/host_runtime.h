// host_runtime.h: the services the module imports from the host's runtime
// library vordfltn: two allocate/release pairs and the default message handler.
// The module never defines these; any host runtime with these signatures serves.
#ifndef IMGDEFL_HOST_RUNTIME_H
#define IMGDEFL_HOST_RUNTIME_H

#include "imgdefl.h"

// Flags of both allocation operations.
enum : uint32_t {
    HOST_NO_FILL = 0,    // contents unspecified
    HOST_ZERO_FILL = 1,  // the block comes filled with zero bytes; callers rely on it
};

extern "C" {
// Pair 1 (ordinals 2 and 4): records, tables, the output buffer.
void *VOR_CALL HostAlloc(uint32_t size, uint32_t flags);
int32_t VOR_CALL HostFree(void *block);
// Pair 2 (ordinals 1 and 3): the window and the symbol buffer only.
void *VOR_CALL HostAllocBuffer(uint32_t size, uint32_t flags);
int32_t VOR_CALL HostFreeBuffer(void *block);
// Ordinal 23: what happens to every message the filter does not consume.
int32_t VOR_CALL HostDefaultMain(FilterInstance *instance, uint32_t message, uintptr_t wParam,
                                 intptr_t lParam);
}

#endif
