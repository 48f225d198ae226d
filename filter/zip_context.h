// zip_context.h: ZipContext, one compression job of one filter instance, kept in
// the filter's private area of its FilterInstance, and the three job operations:
// start, write (feed the engine, hand every full 8192-byte piece to the next
// filter) and finish (drain, hand over the last piece, release everything).
#ifndef IMGDEFL_ZIP_CONTEXT_H
#define IMGDEFL_ZIP_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#include "filter/imgdefl.h"

struct DeflateStream;

struct ZipContext {
    uint8_t *outBuffer;       // OUTPUT_PIECE_SIZE bytes from HostAlloc (no fill); null without a job
    int32_t endCode;          // 0 open; 1 the stream has ended; ERR_CANCELLED the next filter said stop
    uint8_t *pieceStart;      // start of the output not yet handed over: outBuffer after a reset,
                              // so always equal to it (kept: the record's layout is fixed)
    uint8_t *outCursor;       // the stream's nextOut after the last engine call
    int32_t outSize;          // OUTPUT_PIECE_SIZE, written at every reset, never read (kept: the
                              // record's layout is fixed)
    const uint8_t *inData;    // bytes of the current write; null during the finish; written, never
                              // read: the stream's nextIn carries them (kept: the layout is fixed)
    uint32_t inCount;         // byte count of the current write; 0 during the finish; written, never
                              // read: the stream's availIn carries it (kept: the layout is fixed)
    DeflateStream *stream;    // the job's engine state (HostAlloc, zero-filled); null without a job
};

// The host reserves MSG_QUERY_PRIVATE_SIZE bytes for it, sizeof(ZipContext):
// eight 32-bit fields in the 32-bit module, each in its fixed place; in the
// 64-bit library the pointers and the padding after each 32-bit field double it.
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8);
static_assert(sizeof(ZipContext) == 8 * sizeof(void *));
static_assert(offsetof(ZipContext, outBuffer) == 0 * sizeof(void *));
static_assert(offsetof(ZipContext, endCode) == 1 * sizeof(void *));
static_assert(offsetof(ZipContext, pieceStart) == 2 * sizeof(void *));
static_assert(offsetof(ZipContext, outCursor) == 3 * sizeof(void *));
static_assert(offsetof(ZipContext, outSize) == 4 * sizeof(void *));
static_assert(offsetof(ZipContext, inData) == 5 * sizeof(void *));
static_assert(offsetof(ZipContext, inCount) == 6 * sizeof(void *));
static_assert(offsetof(ZipContext, stream) == 7 * sizeof(void *));

// 0, or ERR_OUT_OF_MEMORY with nothing left allocated. A job still held is
// released first.
[[nodiscard]] int32_t zipStart(ZipContext *context);

// The engine is reached through runStream, releaseStreamStorage and releaseStream
// only (zstream/engine.h); the context's tests link a scripted engine in place
// of the first two.

// Compresses count bytes, handing full pieces to the next filter of instance.
// 0 on success (count 0 included); ERR_ZIP_COMPRESSION when the engine failed,
// there is no job or it has ended; the next filter's negative status.
[[nodiscard]] int32_t zipWrite(ZipContext *context, FilterInstance *instance, uint32_t count,
                               const uint8_t *data);

// Ends the job: drains the engine, hands over the last piece, releases
// everything. 0, ERR_ZIP_COMPRESSION, or a negative status of the next filter.
[[nodiscard]] int32_t zipFinish(ZipContext *context, FilterInstance *instance);

#endif
