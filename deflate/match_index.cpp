// match_index.cpp: the hash-chain match index with nodes drawn from pools.
#include "deflate/match_index.h"

#include <string.h>

#include "filter/host_runtime.h"

MatchIndex *createMatchIndex() {
    auto *index = static_cast<MatchIndex *>(HostAlloc(sizeof(MatchIndex), HOST_ZERO_FILL));
    if (index == nullptr) return nullptr;
    index->heads = static_cast<MatchNode **>(HostAlloc(HASH_SIZE * sizeof(MatchNode *), HOST_ZERO_FILL));
    if (index->heads == nullptr) {
        (void)HostFree(index);
        return nullptr;
    }
    index->poolCapacity = POOL_CAPACITY;
    return index;
}

namespace {

// Opens pool number poolIndex, growing the pointer array by one slot. Pools never
// move once made (nodes are referred to by address); only the pointers are copied.
int32_t openPool(MatchIndex *index, int32_t poolIndex) {
    auto *pools = static_cast<MatchNode **>(HostAlloc(uint32_t(poolIndex + 1) * sizeof(MatchNode *), HOST_ZERO_FILL));
    if (pools == nullptr) return ERR_OUT_OF_MEMORY;
    auto *pool = static_cast<MatchNode *>(HostAlloc(uint32_t(index->poolCapacity) * sizeof(MatchNode), HOST_NO_FILL));
    if (pool == nullptr) {
        (void)HostFree(pools);
        return ERR_OUT_OF_MEMORY;
    }
    if (index->pools != nullptr) {
        memcpy(pools, index->pools, size_t(poolIndex) * sizeof(MatchNode *));
        (void)HostFree(index->pools);
    }
    pools[poolIndex] = pool;
    index->pools = pools;
    index->poolCount = poolIndex + 1;
    index->currentPool = poolIndex;
    index->poolUsed = 0;
    return 0;
}

}  // namespace

int32_t openNextPool(MatchIndex *index) { return openPool(index, index->poolCount); }

void releaseMatchIndex(MatchIndex **holder) {
    MatchIndex *index = *holder;
    if (index == nullptr) return;
    if (index->heads != nullptr) (void)HostFree(index->heads);
    if (index->pools != nullptr) {
        for (int32_t i = 0; i < index->poolCount; i++) (void)HostFree(index->pools[i]);
        (void)HostFree(index->pools);
    }
    (void)HostFree(index);
    *holder = nullptr;
}
