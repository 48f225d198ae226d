// bit_writer.h: putBits, the one way bits leave the engine, and the write
// discipline every writer follows. Values are packed least significant bit first,
// as RFC 1951 section 3.1.1 packs data elements.
//
// Write discipline: (1) record where the next call goes on (state, blockState,
// emitCursor) past the item; (2) put the item's bits; (3) if putBits reported a
// full area, return DS_OUTPUT_FULL at once. The bits not yet stored stay pending
// in bitBuffer and the next put stores them first, so no item is written twice or
// lost and the bytes do not depend on where the areas begin and end.
#ifndef IMGDEFL_BIT_WRITER_H
#define IMGDEFL_BIT_WRITER_H

#include <stdint.h>

#include "deflate_stream.h"

// IN:  value has no bits at or above width; width is 1..15; availOut > 0.
// OUT: whole bytes stored at nextOut until fewer than 8 bits are pending, or
//      until the area is full; returns true when the area became full, in which
//      case up to 14 bits may stay pending (at most 29 are ever pending, so the
//      32-bit buffer never overflows and bit 31 is never set).
[[nodiscard]] inline bool putBits(DeflateStream *stream, uint32_t value, int32_t width) {
    uint32_t buffer = stream->bitBuffer | (value << stream->bitCount);
    int32_t count = stream->bitCount + width;
    while (count >= 8) {
        *stream->nextOut++ = static_cast<uint8_t>(buffer);
        buffer >>= 8;
        count -= 8;
        if (--stream->availOut == 0) {
            stream->bitBuffer = buffer;
            stream->bitCount = count;
            return true;
        }
    }
    stream->bitBuffer = buffer;
    stream->bitCount = count;
    return false;
}

// Whole bytes left pending by a put that filled the previous area, stored
// before anything else goes into a fresh area. Without this a run of areas of
// one byte would let every call add up to 15 bits while storing 8, and the
// pending bits would outgrow the 32-bit buffer; with it, at most 7 + 15 bits
// are ever pending.
// IN:  availOut > 0.  OUT: true when the area became full (whole bytes may
//      still be pending), false when fewer than 8 bits are left.
[[nodiscard]] inline bool storePendingBytes(DeflateStream *stream) {
    while (stream->bitCount >= 8) {
        *stream->nextOut++ = static_cast<uint8_t>(stream->bitBuffer);
        stream->bitBuffer >>= 8;
        stream->bitCount -= 8;
        if (--stream->availOut == 0) return true;
    }
    return false;
}

#endif
