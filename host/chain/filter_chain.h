// filter_chain.h: our stand-in for the host's filter chain, for tests, tools and
// benchmarks. A FilterChain holds the filter's FilterInstance with its private
// area, and three recording endpoints wired into it: the owner (tag messages),
// the callback (set-tag notices) and the next filter (compressed pieces), which
// can refuse a chosen piece with a chosen status.
#ifndef IMGDEFL_FILTER_CHAIN_H
#define IMGDEFL_FILTER_CHAIN_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "filter/imgdefl.h"

struct ChainCall {
    FilterInstance *handle;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// One recording endpoint: a FilterInstance of its own whose entry point appends
// every call to calls. As the next filter it also keeps the bytes of every
// MSG_WRITE (taken during the call, as a filter must) and the size of each piece.
struct ChainEndpoint {
    FilterInstance instance{};
    std::vector<ChainCall> calls;
    std::vector<uint8_t> received;
    std::vector<uint32_t> pieceSizes;
    int32_t result = 0;          // returned for every call not refused
    int64_t refusePiece = -1;    // 0-based piece number to refuse; -1 = none
    int32_t refuseStatus = 0;    // the status returned for it
    bool refuseFromThereOn = false;  // refuse every later piece too
    // Runs inside the entry point after recording, before answering: lets a test
    // call back into the filter during a hand-over.
    std::function<void(const ChainCall &)> onCall;
};

class FilterChain {
public:
    // privateSize: the bytes the host reserves for the filter, as the filter
    // answers MSG_QUERY_PRIVATE_SIZE. The private area is zero-filled, as a host
    // gives it.
    explicit FilterChain(uint16_t filterId = 7, uint32_t privateSize = 64);
    FilterChain(const FilterChain &) = delete;
    FilterChain &operator=(const FilterChain &) = delete;

    FilterInstance *filter() { return instance_; }
    void setNext(bool present);      // nextHandle null or the next endpoint
    void setCallback(bool present);  // callbackHandle null or the callback endpoint

    ChainEndpoint owner;
    ChainEndpoint callback;
    ChainEndpoint next;

private:
    std::vector<uint64_t> storage_;  // the record and its private area, 8-byte aligned
    FilterInstance *instance_;
};

// The entry point of every endpoint.
int32_t VOR_CALL chainEndpointEntry(FilterInstance *handle, uint32_t message, uintptr_t wParam, intptr_t lParam);

#endif
