// match_index.cpp: the making and release of a block's match index.
#include "deflate/match_index.h"

#include "filter/host_runtime.h"

MatchIndex *createMatchIndex() {
    auto *index = static_cast<MatchIndex *>(HostAlloc(sizeof(MatchIndex), HOST_ZERO_FILL));
    if (index == nullptr) return nullptr;
    // Zero-filled heads are empty chains. The links need no fill: a link is
    // written when its position is inserted, before any walk can reach it.
    index->heads = static_cast<uint32_t *>(HostAlloc(HASH_SIZE * sizeof(uint32_t), HOST_ZERO_FILL));
    if (index->heads != nullptr)
        index->links = static_cast<uint16_t *>(HostAlloc(LINK_COUNT * sizeof(uint16_t), HOST_NO_FILL));
    if (index->links == nullptr) {
        releaseMatchIndex(&index);
        return nullptr;
    }
    return index;
}

void releaseMatchIndex(MatchIndex **holder) {
    MatchIndex *index = *holder;
    if (index == nullptr) return;
    if (index->heads != nullptr) (void)HostFree(index->heads);
    if (index->links != nullptr) (void)HostFree(index->links);
    (void)HostFree(index);
    *holder = nullptr;
}
