// stream_driver.cpp: runStream, the zlib stream (RFC 1950) around the deflate
// blocks: header, window filling with the Adler-32, the blocks, the final flush
// and the trailer. One loop over the stream state; every put follows the write
// discipline, so the loop can stop at any full output area.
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

}  // namespace

int32_t runStream(DeflateStream *stream) {
    if (storePendingBytes(stream)) return DS_OUTPUT_FULL;
    for (;;) {
        switch (stream->state) {
        case STREAM_ALLOC_WINDOW: {
            stream->windowSize = WINDOW_SIZE;
            void *block = HostAllocBuffer(WINDOW_SIZE, HOST_ZERO_FILL);
            if (block == nullptr) return ERR_OUT_OF_MEMORY;
            stream->windowBlock = block;
            stream->window = static_cast<uint8_t *>(block);
            stream->windowFill = 0;
            stream->windowBytes = 0;
            stream->needInputPending = 0;
            stream->adler = 1;
        }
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
            stream->window = nullptr;
            if (stream->windowBlock != nullptr) (void)HostFreeBuffer(stream->windowBlock);
            stream->windowBlock = nullptr;
            stream->windowSize = 0;
            return DS_STREAM_END;
        default:
            IMGDEFL_ASSERT(false, "a stream state that no step sets");
            return ERR_INVALID_OBJECT;
        }
    }
}

void releaseStreamStorage(DeflateStream *stream) {
    releaseBlockStorage(stream);
    stream->window = nullptr;
    if (stream->windowBlock != nullptr) (void)HostFreeBuffer(stream->windowBlock);
    stream->windowBlock = nullptr;
    stream->windowSize = 0;
}
