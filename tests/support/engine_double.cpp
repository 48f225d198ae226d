// engine_double.cpp: a scripted engine in place of runStream, for the context's
// tests: each call plays the next scripted step (a result, and bytes to write
// into the output area first).
#include "tests/support/engine_double.h"

#include <cstring>

#include "zstream/deflate_stream.h"
#include "zstream/engine.h"

EngineScript &engineScript() {
    static EngineScript script;
    return script;
}

int32_t runStream(DeflateStream *stream) {
    EngineScript &script = engineScript();
    script.calls++;
    script.inputSeen.push_back(stream->availIn);
    if (script.steps.empty()) return DS_NEED_INPUT;
    const EngineStep step = script.steps.front();
    script.steps.erase(script.steps.begin());
    int32_t bytes = step.bytes;
    if (step.result == DS_OUTPUT_FULL) bytes = stream->availOut;  // a full area, as the engine promises
    if (bytes > stream->availOut) bytes = stream->availOut;
    for (int32_t i = 0; i < bytes; i++) *stream->nextOut++ = uint8_t(script.nextByte++);
    stream->availOut -= bytes;
    if (step.result == DS_NEED_INPUT) {
        stream->nextIn += stream->availIn;
        stream->availIn = 0;
    }
    return step.result;
}

void releaseStreamStorage(DeflateStream *stream) {
    engineScript().releases++;
    (void)stream;
}
