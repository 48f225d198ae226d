// engine.h: the outside of the compression engine: one operation, runStream, on
// one DeflateStream per job, and the results that pass between the engine and
// its caller. The caller's fields of the record are nextOut, availOut,
// outputSize, nextIn, availIn, symbolBlock and symbols (deflate_stream.h).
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
// alone between a DS_OUTPUT_FULL and the next call.
#ifndef IMGDEFL_ENGINE_H
#define IMGDEFL_ENGINE_H

#include <stdint.h>

struct DeflateStream;

// Results of runStream. Any other value is a failure (negative ERR_*). The value
// 0 is the engine's own: encodeBlock's DS_BLOCK_DONE, which never leaves it.
enum : int32_t {
    DS_NEED_INPUT = 1,   // every byte of the current input has been taken
    DS_OUTPUT_FULL = 2,  // availOut reached 0; all of the area holds output
    DS_STREAM_END = 3,   // the zlib trailer is written; the last bytes end at nextOut
};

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

#endif
