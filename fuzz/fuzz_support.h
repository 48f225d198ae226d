// fuzz_support.h: what the engine and parallel fuzzers share: how a broken
// rule ends the run, the write and area sizes drawn from an input's header,
// the split of an input into its header of choices and the payload laid out
// again, and the runtime's check that a job left nothing behind.
#ifndef IMGDEFL_FUZZ_SUPPORT_H
#define IMGDEFL_FUZZ_SUPPORT_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/runtime/runtime_control.h"

// Aborts, which the fuzzer reports as a crash with the input that did it; the
// message begins with the program's name (a fuzzer or its replay).
[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    std::fflush(stderr);
    std::abort();
}

// A small generator (xorshift32) for the drawn sizes: reproducible from the seed.
struct Sizes {
    uint32_t mode;
    uint32_t size;
    uint32_t high;  // the size of mode 0 and the bound of mode 3
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        switch (mode & 3) {
        case 0: return high;
        case 1: return size;
        case 2: return 1 + state % size;
        default: return 1 + state % high;
        }
    }
};

// An input as a header of HEADER_SIZE choices (missing bytes read as 0) and
// the payload after it.
template <size_t HEADER_SIZE> struct FuzzInput {
    uint8_t header[HEADER_SIZE] = {};
    const uint8_t *payload;
    size_t payloadSize;
    FuzzInput(const uint8_t *data, size_t size) {
        const size_t headerBytes = size < HEADER_SIZE ? size : HEADER_SIZE;
        for (size_t i = 0; i < headerBytes; i++) header[i] = data[i];
        payload = data + headerBytes;
        payloadSize = size - headerBytes;
    }
    // The payload laid out copies times; when varied, copy i has every byte
    // XORed with (i * 0x35) & 0xFF, so that the copies are alike, not equal.
    std::vector<uint8_t> laidOut(uint32_t copies, bool varied) const {
        std::vector<uint8_t> input;
        input.reserve(payloadSize * copies);
        for (uint32_t i = 0; i < copies; i++) {
            const uint8_t mask = varied ? uint8_t(i * 0x35u) : 0;
            for (size_t j = 0; j < payloadSize; j++) input.push_back(uint8_t(payload[j] ^ mask));
        }
        return input;
    }
};

// Every block taken from the runtime is back, each through its own pair.
inline void expectNothingHeld() {
    RuntimeStats s;
    runtimeGetStats(&s);
    if (s.liveBlocks[0] != 0 || s.liveBlocks[1] != 0) fail("blocks left live after the job");
    if (s.wrongPairReleases != 0 || s.doubleReleases != 0) fail("a block released through the wrong pair or twice");
}

#endif
