// block_encoder.h: encodeBlock, which codes the front of the window as one
// deflate block with dynamic Huffman codes (BTYPE 2) and moves the rest of the
// window to its start. Resumable: blockState says where the next call goes on.
//
//   1 set-up and parse -> 2 header -> 3 HLIT -> 4 HDIST -> 5 HCLEN
//     -> 6 code-length code lengths -> 7 literal/length lengths (<-> 11 repeat bits)
//     -> 8 distance lengths (<-> 10 repeat bits) -> 9 symbols -> completion -> 1
#ifndef IMGDEFL_BLOCK_ENCODER_H
#define IMGDEFL_BLOCK_ENCODER_H

#include <stdint.h>

#include "zstream/deflate_stream.h"

// IN:  state 4; on a block's first call blockState 1, windowBytes the bytes to
//      code (the block takes at most MAX_BLOCK_SIZE of them) and lastBlock set
//      for the final block.
// OUT: DS_BLOCK_DONE (0): block complete, state 3 (bytes left moved to the
//      window's start) or 12 (final block), blockState 1;
//      DS_NEED_INPUT: the same with state 3, all input taken, bytes left;
//      DS_OUTPUT_FULL: the area is full; the next call goes on where this stopped;
//      ERR_OUT_OF_MEMORY: set-up failed; state 4 and blockState 1 remain, the
//      block's working storage is given back, and a retry codes the same bytes.
[[nodiscard]] int32_t encodeBlock(DeflateStream *stream);

// Releases the current block's trees and match index, if held.
void releaseBlockStorage(DeflateStream *stream);

#endif
