// filter_chain.cpp: the recording filter chain stand-in.
#include "host/chain/filter_chain.h"

#include <string.h>

namespace {

// The endpoint keeps a pointer to itself in the host's reserved bytes of its own
// record, which only the host (here: us) may use.
void bindEndpoint(ChainEndpoint *endpoint) {
    memcpy(endpoint->instance.reserved14, &endpoint, sizeof(endpoint));
    endpoint->instance.filterId = 0xEEEE;
}

// Reads back the pointer bindEndpoint stored, so a handle must be bound first and its endpoint
// must stay at the same address; memcpy asks no alignment of the reserved bytes.
ChainEndpoint *endpointOf(FilterInstance *handle) {
    ChainEndpoint *endpoint;
    memcpy(&endpoint, handle->reserved14, sizeof(endpoint));
    return endpoint;
}

}  // namespace

int32_t VOR_CALL chainEndpointEntry(FilterInstance *handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    ChainEndpoint *endpoint = endpointOf(handle);
    const ChainCall call{handle, message, wParam, lParam};
    endpoint->calls.push_back(call);
    // The answer is settled before onCall runs, so a hook that changes result or refuseStatus
    // affects later calls only.
    int32_t answer = endpoint->result;
    if ((message & MSG_NUMBER_MASK) == MSG_WRITE) {
        // Numbered from 0 before the push; refused pieces take a number too.
        const int64_t piece = int64_t(endpoint->pieceSizes.size());
        const uint32_t count = uint32_t(wParam & 0xFFFF);
        endpoint->pieceSizes.push_back(count);
        // With refusePiece 2, pieces 0 and 1 pass and 2 is refused; 3 passes again unless
        // refuseFromThereOn is set. A negative value refuses none.
        const bool refused = endpoint->refusePiece >= 0 &&
                             (piece == endpoint->refusePiece ||
                              (endpoint->refuseFromThereOn && piece > endpoint->refusePiece));
        if (refused) {
            answer = endpoint->refuseStatus;
        } else {
            const auto *bytes = reinterpret_cast<const uint8_t *>(lParam);
            endpoint->received.insert(endpoint->received.end(), bytes, bytes + count);
        }
    }
    // Runs last, so the hook sees this call already recorded, even if it leads to a nested call
    // here.
    if (endpoint->onCall) endpoint->onCall(call);
    return answer;
}

FilterChain::FilterChain(uint16_t filterId, uint32_t privateSize) {
    // Rounds the record up to a multiple of 16, where the private area starts: 100 would give 112.
    const uint32_t recordBytes = (uint32_t(sizeof(FilterInstance)) + 15u) & ~15u;
    storage_.assign((recordBytes + privateSize + 7) / 8, 0);
    instance_ = reinterpret_cast<FilterInstance *>(storage_.data());
    instance_->privateOffset = recordBytes;
    instance_->filterId = filterId;
    for (ChainEndpoint *endpoint : {&owner, &callback, &next}) bindEndpoint(endpoint);
    instance_->ownerEntry = chainEndpointEntry;
    instance_->ownerHandle = &owner.instance;
    instance_->callbackEntry = chainEndpointEntry;
    instance_->nextEntry = chainEndpointEntry;
    setNext(true);
    setCallback(true);
}

// Absence shows only in the null handle; nextEntry stays set.
void FilterChain::setNext(bool present) { instance_->nextHandle = present ? &next.instance : nullptr; }
void FilterChain::setCallback(bool present) { instance_->callbackHandle = present ? &callback.instance : nullptr; }
