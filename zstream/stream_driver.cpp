// stream_driver.cpp: runStream, the zlib stream (RFC 1950) around the deflate
// blocks: header, window filling with the Adler-32, the blocks, the final flush
// and the trailer. One loop over the stream state; every put follows the write
// discipline, so the loop can stop at any full output area. Beside it the block
// jobs (engine.h), which code one block on a record of its own with the same
// window, the same entry and the same block step.
//
//   STREAM_ALLOC_WINDOW -> STREAM_HEADER_CMF -> STREAM_HEADER_FLG
//     -> STREAM_FILL <-> STREAM_BLOCK -> STREAM_FLUSH
//     -> STREAM_ADLER_3 -> STREAM_ADLER_2 -> STREAM_ADLER_1 -> STREAM_ADLER_0
//     -> STREAM_END
#include <string.h>

#include "deflate/block_encoder.h"
#include "filter/host_runtime.h"
#include "zstream/adler32.h"
#include "zstream/bit_writer.h"
#include "zstream/deflate_stream.h"
#include "zstream/engine.h"
#include "zstream/invariant.h"

namespace {

// RFC 1950 section 2.2: CM 8 (deflate) with CINFO 7 (32 KiB window), then FLEVEL 2
// and FCHECK 28, which makes 0x789C a multiple of 31.
constexpr uint32_t ZLIB_CMF = 0x78;
constexpr uint32_t ZLIB_FLG = 0x9C;

// STREAM_FLUSH: the pending bits as whole bytes, the last padded with zero bits.
bool flushBits(DeflateStream *stream) {
    while (stream->bitCount > 0) {
        *stream->nextOut++ = uint8_t(stream->bitBuffer);
        stream->bitBuffer >>= 8;
        stream->bitCount -= 8;
        if (--stream->availOut == 0) {
            if (stream->bitCount < 0) stream->bitCount = 0;
            return true;
        }
    }
    stream->bitCount = 0;
    return false;
}

// The window, empty, with the Adler-32 of nothing. false: refused.
bool takeWindow(DeflateStream *stream) {
    stream->windowSize = WINDOW_SIZE;
    void *block = HostAllocBuffer(WINDOW_SIZE, HOST_ZERO_FILL);
    if (block == nullptr) return false;
    stream->windowBlock = block;
    stream->window = static_cast<uint8_t *>(block);
    stream->windowFill = 0;
    stream->windowBytes = 0;
    stream->needInputPending = 0;
    stream->adler = 1;
    return true;
}

void releaseWindow(DeflateStream *stream) {
    stream->window = nullptr;
    if (stream->windowBlock != nullptr) (void)HostFreeBuffer(stream->windowBlock);
    stream->windowBlock = nullptr;
    stream->windowSize = 0;
}

// Every entry: room in the area, then the whole bytes that a put which filled
// the last area left pending. DS_OUTPUT_FULL when they fill this one too,
// ERR_INVALID_OBJECT for a call without room, else 0.
int32_t enter(DeflateStream *stream) {
    IMGDEFL_ASSERT(stream->availOut > 0, "an engine call without room in its output area");
    if (stream->availOut <= 0) return ERR_INVALID_OBJECT;
    return storePendingBytes(stream) ? DS_OUTPUT_FULL : 0;
}

}  // namespace

int32_t runStream(DeflateStream *stream) {
    const int32_t entered = enter(stream);
    if (entered != 0) return entered;
    for (;;) {
        switch (stream->state) {
        case STREAM_ALLOC_WINDOW:
            if (!takeWindow(stream)) return ERR_OUT_OF_MEMORY;
            [[fallthrough]];
        case STREAM_HEADER_CMF:
            stream->state = STREAM_HEADER_FLG;
            if (putBits(stream, ZLIB_CMF, 8)) return DS_OUTPUT_FULL;
            [[fallthrough]];
        case STREAM_HEADER_FLG:
            stream->state = STREAM_FILL;
            if (putBits(stream, ZLIB_FLG, 8)) return DS_OUTPUT_FULL;
            [[fallthrough]];
        case STREAM_FILL: {
            if (stream->availIn == 0 && stream->windowFill > 0) {
                if (stream->needInputPending) {
                    // The call after a block completion that ran out of input but
                    // had to report a full area first.
                    stream->needInputPending = 0;
                    return DS_NEED_INPUT;
                }
                // The finish: what the window holds is the final block.
                stream->state = STREAM_BLOCK;
                stream->lastBlock = 1;
                stream->blockState = BLOCK_SETUP;
                stream->windowFill = 0;
                break;
            }
            const int32_t room = stream->windowSize - stream->windowFill;
            const int32_t n = stream->availIn < room ? stream->availIn : room;
            if (n > 0) {
                memcpy(stream->window + stream->windowFill, stream->nextIn, size_t(n));
                stream->adler = updateAdler(stream->adler, stream->nextIn, n);
                stream->windowFill += n;
                stream->windowBytes += n;
                stream->availIn -= n;
                stream->nextIn += n;
            }
            if (stream->windowFill != stream->windowSize) return DS_NEED_INPUT;
            stream->windowFill = 0;
            stream->state = STREAM_BLOCK;
            stream->blockState = BLOCK_SETUP;
            break;
        }
        case STREAM_BLOCK: {
            const int32_t result = encodeBlock(stream);
            if (result != DS_BLOCK_DONE) return result;
            break;
        }
        case STREAM_FLUSH:
            if (flushBits(stream)) return DS_OUTPUT_FULL;
            [[fallthrough]];
        case STREAM_ADLER_3:
            stream->state = STREAM_ADLER_2;
            if (putBits(stream, (stream->adler >> 24) & 0xFF, 8)) return DS_OUTPUT_FULL;
            [[fallthrough]];
        case STREAM_ADLER_2:
            stream->state = STREAM_ADLER_1;
            if (putBits(stream, (stream->adler >> 16) & 0xFF, 8)) return DS_OUTPUT_FULL;
            [[fallthrough]];
        case STREAM_ADLER_1:
            stream->state = STREAM_ADLER_0;
            if (putBits(stream, (stream->adler >> 8) & 0xFF, 8)) return DS_OUTPUT_FULL;
            [[fallthrough]];
        case STREAM_ADLER_0:
            stream->state = STREAM_END;
            if (putBits(stream, stream->adler & 0xFF, 8)) return DS_OUTPUT_FULL;
            [[fallthrough]];
        case STREAM_END:
            releaseWindow(stream);
            return DS_STREAM_END;
        default:
            IMGDEFL_ASSERT(false, "a stream state that no step sets");
            return ERR_INVALID_OBJECT;
        }
    }
}

void releaseStreamStorage(DeflateStream *stream) {
    releaseBlockStorage(stream);
    releaseWindow(stream);
}

// A block coder rests in STREAM_FILL between its blocks (where a block's
// completion leaves it) and codes in STREAM_BLOCK; the last block's completion
// leaves STREAM_FLUSH. It never enters runStream's other states.
DeflateStream *createBlockCoder() {
    auto *stream = static_cast<DeflateStream *>(HostAlloc(sizeof(DeflateStream), HOST_ZERO_FILL));
    if (stream == nullptr) return nullptr;
    if (!takeWindow(stream) || takeSymbolBuffer(stream) < 0) {
        releaseStream(stream);
        return nullptr;
    }
    stream->state = STREAM_FILL;
    stream->blockState = BLOCK_SETUP;
    return stream;
}

int32_t startBlock(DeflateStream *stream, const uint8_t *bytes, int32_t count, int32_t last) {
    if (count < 1 || count > MAX_BLOCK_SIZE || stream->window == nullptr) return ERR_INVALID_OBJECT;
    // A block given up half way (a failed job) leaves its storage behind.
    releaseBlockStorage(stream);
    memcpy(stream->window, bytes, size_t(count));
    // As runStream hands a full window to the block encoder, with nothing
    // after the block and no bit before it.
    stream->windowBytes = count;
    stream->windowFill = 0;
    stream->lastBlock = last ? 1 : 0;
    stream->state = STREAM_BLOCK;
    stream->blockState = BLOCK_SETUP;
    stream->bitBuffer = 0;
    stream->bitCount = 0;
    stream->nextIn = nullptr;
    stream->availIn = 0;
    stream->needInputPending = 0;
    return 0;
}

void setOutputArea(DeflateStream *stream, uint8_t *area, int32_t size) {
    stream->nextOut = area;
    stream->availOut = size;
    stream->outputSize = size;
}

uint8_t *outputEnd(const DeflateStream *stream) { return stream->nextOut; }

int32_t runBlock(DeflateStream *stream) {
    const int32_t entered = enter(stream);
    if (entered != 0) return entered;
    switch (stream->state) {
    case STREAM_BLOCK: {
        const int32_t result = encodeBlock(stream);
        // With nothing after the block, its completion finds no input and no
        // byte left in the window: DS_BLOCK_DONE, or a full area.
        if (result == DS_BLOCK_DONE) return DS_BLOCK_END;
        return result;
    }
    case STREAM_FILL:
    case STREAM_FLUSH:
        // The completion filled the last area; its bits are stored now.
        return DS_BLOCK_END;
    default:
        IMGDEFL_ASSERT(false, "a block coder in a state that no block job sets");
        return ERR_INVALID_OBJECT;
    }
}

int32_t blockTail(const DeflateStream *stream, uint32_t *bits) {
    *bits = stream->bitBuffer & ((1u << stream->bitCount) - 1);
    return stream->bitCount;
}
