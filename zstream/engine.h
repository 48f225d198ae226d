// engine.h: the outside of the compression engine: one operation, runStream, on
// one DeflateStream per job; the results that pass between the engine and its
// caller are engine_results.h's, which the block encoder returns as well. The
// caller's fields of the record are nextOut, availOut, outputSize, nextIn,
// availIn, symbolBlock, symbols and pieceLent (deflate_stream.h).
//
// Order of calls for one job:
//   start:  take the record zero-filled (HOST_ZERO_FILL), install an output area;
//   write:  set nextIn/availIn (1..65535 bytes), call until DS_NEED_INPUT, handing
//           over the area and installing a fresh one after each DS_OUTPUT_FULL;
//   finish: nextIn null, availIn 0, call until DS_STREAM_END, then hand over the
//           last bytes (area start to nextOut);
//   end:    releaseStream (or releaseStreamStorage, then release symbolBlock,
//           clearing symbols, and the record).
// The caller keeps availOut above 0 at every call and leaves the input fields
// alone between a DS_OUTPUT_FULL and the next call. A call without room is a
// fault of the caller: a debug build stops there, a release build answers
// ERR_INVALID_OBJECT and writes nothing.
//
// Block jobs code one deflate block on their own, from bit 0 and without the
// zlib frame, so that the blocks of one stream can be coded apart (each on a
// record of its own, on any thread) and their bits joined in order: every
// block but the last of a stream codes exactly MAX_BLOCK_SIZE bytes with codes
// and a match index of its own, so its bits depend on its bytes alone.
//   create: createBlockCoder (the record with its window and symbol buffer);
//   block:  startBlock with the block's bytes and its last flag, then
//           setOutputArea and runBlock until DS_BLOCK_END, with a fresh area
//           after every DS_OUTPUT_FULL; blockTail gives the bits after the
//           last whole byte; the next startBlock may follow at once;
//   end:    releaseStream.
// The caller writes no field of a block coder's record.
#ifndef IMGDEFL_ENGINE_H
#define IMGDEFL_ENGINE_H

#include <stdint.h>

#include "zstream/engine_results.h"

struct DeflateStream;

// Runs the stream's state machine until it needs input, fills the output area,
// ends the stream or fails. Returns one of
//   DS_NEED_INPUT, DS_OUTPUT_FULL, DS_STREAM_END (above);
//   ERR_OUT_OF_MEMORY: the window, the symbol buffer or a block's working storage
//     could not be had; the same call may be made again and goes on with the
//     step that failed;
//   ERR_INVALID_OBJECT: the record holds a state, a symbol buffer entry or a
//     code that the engine never makes (a record not zero-filled at the start,
//     or overwritten); a debug build stops there (zstream/invariant.h). The
//     job cannot go on.
[[nodiscard]] int32_t runStream(DeflateStream *stream);

// Gives back what the engine still holds for a stream that ended early (in the
// middle of a block, or before its trailer): the window, the block's trees and
// its match index. Harmless on a stream that ended normally; the symbol buffer
// and the record stay the caller's to release.
void releaseStreamStorage(DeflateStream *stream);

// The end of a stream, however it ended: releaseStreamStorage, then the symbol
// buffer (symbols cleared) and the record itself, which is not to be used again.
void releaseStream(DeflateStream *stream);

// A block coder: the record zero-filled with the window and the symbol buffer
// taken, so that coding its blocks takes only each block's working storage.
// Null when the runtime refused any of them; nothing is then held.
[[nodiscard]] DeflateStream *createBlockCoder();

// Makes bytes[0, count) the coder's next block, the stream's final one when
// last is set: the bytes are copied, no bit is pending, and the next runBlock
// sets the block up. count is 1 to MAX_BLOCK_SIZE. 0, or ERR_INVALID_OBJECT
// for a count out of range or a record that is no block coder.
[[nodiscard]] int32_t startBlock(DeflateStream *stream, const uint8_t *bytes, int32_t count, int32_t last);

// Installs the output area that the next runBlock writes into: size bytes
// (above 0) from area.
void setOutputArea(DeflateStream *stream, uint8_t *area, int32_t size);

// The end of the area the last runBlock wrote into: the bytes it holds run
// from the area's start to here.
uint8_t *outputEnd(const DeflateStream *stream);

// Codes the started block into the installed area. Returns
//   DS_BLOCK_END: the block is complete (and no call after this one writes);
//   DS_OUTPUT_FULL: the area is full; install a fresh one and call again;
//   ERR_OUT_OF_MEMORY: the block's working storage could not be had; a call
//     again (or a startBlock of the same bytes) goes on;
//   ERR_INVALID_OBJECT: no room in the area, or a record the engine never makes.
[[nodiscard]] int32_t runBlock(DeflateStream *stream);

// After DS_BLOCK_END: the block's bits after its last whole byte, oldest in
// bit 0, in *bits; returns their number, 0 to 7.
int32_t blockTail(const DeflateStream *stream, uint32_t *bits);

#endif
