// engine_double.h: the script that the engine double in frame_tests plays.
#ifndef IMGDEFL_ENGINE_DOUBLE_H
#define IMGDEFL_ENGINE_DOUBLE_H

#include <stdint.h>

#include <vector>

struct EngineStep {
    int32_t result;     // what this runStream call returns
    int32_t bytes = 0;  // bytes written into the area first (a DS_OUTPUT_FULL fills it)
};

struct EngineScript {
    std::vector<EngineStep> steps;  // played in order; when empty, DS_NEED_INPUT
    int32_t calls = 0;
    int32_t releases = 0;
    uint32_t nextByte = 0;          // the bytes written count up from here
    std::vector<int32_t> inputSeen; // availIn at each call
};

EngineScript &engineScript();

#endif
