// block_encoder.h: encodeBlock, which codes the front of the window as one
// deflate block with dynamic Huffman codes (BTYPE 2) and moves the rest of the
// window to its start. Resumable: blockState says where the next call goes on.
//
//   BLOCK_SETUP (set-up and parse) -> BLOCK_HEADER -> BLOCK_HLIT -> BLOCK_HDIST
//     -> BLOCK_HCLEN -> BLOCK_CODE_LENGTH_CODES
//     -> BLOCK_LITERAL_LENGTHS (<-> BLOCK_LITERAL_REPEAT)
//     -> BLOCK_DISTANCE_LENGTHS (<-> BLOCK_DISTANCE_REPEAT)
//     -> BLOCK_SYMBOLS -> completion -> BLOCK_SETUP
#ifndef IMGDEFL_BLOCK_ENCODER_H
#define IMGDEFL_BLOCK_ENCODER_H

#include <stdint.h>

#include "zstream/deflate_stream.h"
#include "zstream/engine_results.h"

// encodeBlock's and writeBlock's "the block is complete, go on": a value
// beside the DS_* results of engine_results.h that runStream never returns.
inline constexpr int32_t DS_BLOCK_DONE = 0;

// IN:  state STREAM_BLOCK; on a block's first call blockState BLOCK_SETUP,
//      windowBytes the bytes to code (the block takes at most MAX_BLOCK_SIZE of
//      them) and lastBlock set for the final block.
// OUT: DS_BLOCK_DONE: block complete, state STREAM_FILL (bytes left moved to the
//      window's start) or STREAM_FLUSH (final block), blockState BLOCK_SETUP;
//      DS_NEED_INPUT: the same with STREAM_FILL, all input taken, bytes left;
//      DS_OUTPUT_FULL: the area is full; the next call goes on where this stopped;
//      ERR_OUT_OF_MEMORY: set-up failed; STREAM_BLOCK and BLOCK_SETUP remain, the
//      block's working storage is given back, and a retry codes the same bytes;
//      ERR_INVALID_OBJECT: blockState, a symbol buffer entry or a bounded merge
//      that correct code never makes (a debug build stops there).
[[nodiscard]] int32_t encodeBlock(DeflateStream *stream);

// Takes the symbol buffer that every block of the record parses into, unless
// the record holds it already; a block's set-up takes it at the first block.
// Its size and layout are the encoder's own. 0, or ERR_OUT_OF_MEMORY with
// nothing taken.
[[nodiscard]] int32_t takeSymbolBuffer(DeflateStream *stream);

// Releases the current block's trees and match index, if held.
void releaseBlockStorage(DeflateStream *stream);

#endif
