// engine_results.h: what runStream and runBlock answer besides a failure, for
// the engine's callers (zstream/engine.h) and for the block encoder, which
// returns them from inside the engine.
#ifndef IMGDEFL_ENGINE_RESULTS_H
#define IMGDEFL_ENGINE_RESULTS_H

#include <stdint.h>

// Results of runStream. Any other value is a failure (negative ERR_*). The value
// 0 is the engine's own: encodeBlock's DS_BLOCK_DONE, which never leaves it.
enum : int32_t {
    DS_NEED_INPUT = 1,   // every byte of the current input has been taken
    DS_OUTPUT_FULL = 2,  // availOut reached 0; all of the area holds output
    DS_STREAM_END = 3,   // the zlib trailer is written; the last bytes end at nextOut
    DS_BLOCK_END = 4,    // runBlock only: the block is coded; its last bits are blockTail's
};

#endif
