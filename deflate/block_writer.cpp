// block_writer.cpp: the header, code lengths and symbols of a dynamic block.
// Every step records its resumption point before it puts its bits.
#include "deflate/block_writer.h"

#include "deflate/block_encoder.h"
#include "deflate/deflate_codes.h"
#include "deflate/symbol_buffer.h"
#include "filter/host_runtime.h"
#include "zstream/bit_writer.h"
#include "zstream/engine_results.h"
#include "zstream/invariant.h"

namespace {

// Extra bits of each repeat code, indexed by code - 16.
constexpr int32_t REPEAT_EXTRA_BITS[3] = {2, 3, 7};

// Puts the repeat value of a pending code 16..18; nothing for any other code.
bool putRepeatBits(DeflateStream *stream, uint32_t code, uint32_t repeat) {
    if (code < REPEAT_PREVIOUS || code > REPEAT_ZERO_LONG) return false;
    return putBits(stream, repeat, REPEAT_EXTRA_BITS[code - REPEAT_PREVIOUS]);
}

// Sends the first count code lengths of tree; lengthsState and repeatState are
// this alphabet's two resumption points (BLOCK_LITERAL_LENGTHS and
// BLOCK_LITERAL_REPEAT, or BLOCK_DISTANCE_LENGTHS and BLOCK_DISTANCE_REPEAT).
int32_t writeLengths(DeflateStream *stream, const HuffmanTree *tree, int32_t count, int32_t lengthsState,
                     int32_t repeatState) {
    if (stream->blockState == repeatState) {
        stream->blockState = lengthsState;
        const uint32_t pending = uint32_t(stream->pendingRepeat);
        if (putRepeatBits(stream, pending & 0xFF, pending >> 8)) return DS_OUTPUT_FULL;
    }
    CodeLengthSymbol next;
    while (nextLengthCode(tree, &stream->emitCursor, count, &next)) {
        const uint32_t code = stream->codeLengthCodes[next.symbol];
        const bool repeats = next.symbol >= REPEAT_PREVIOUS;
        if (repeats) {
            stream->blockState = repeatState;
            stream->pendingRepeat = int32_t(next.symbol | (uint32_t(next.repeat) << 8));
        }
        if (putBits(stream, codeBits(code), codeWidth(code))) return DS_OUTPUT_FULL;
        if (repeats) {
            stream->blockState = lengthsState;
            if (putRepeatBits(stream, next.symbol, next.repeat)) return DS_OUTPUT_FULL;
        }
    }
    return DS_BLOCK_DONE;
}

// The length and extra bits of a match of length 3..258, by length - 3: its
// length code's symbol, extra value and extra width.
struct LengthParts {
    uint16_t symbol[256];
    uint8_t extra[256];
    uint8_t extraBits[256];
};
constexpr LengthParts makeLengthParts() {
    LengthParts parts{};
    for (int32_t length = MIN_MATCH; length <= MAX_MATCH; length++) {
        const uint32_t symbol = LENGTH_CODES.code[length];
        const uint32_t index = symbol - FIRST_LENGTH_CODE;
        parts.symbol[length - MIN_MATCH] = uint16_t(symbol);
        parts.extra[length - MIN_MATCH] = uint8_t(length - LENGTH_BASE[index]);
        parts.extraBits[length - MIN_MATCH] = LENGTH_EXTRA_BITS[index];
    }
    return parts;
}
constexpr LengthParts LENGTH_PARTS = makeLengthParts();

// One item of the symbol stream: bits to put and their width (0: nothing).
struct ItemBits {
    uint32_t value;
    int32_t width;
};

// The four items of the match whose head is at entry at: length code, its
// extra bits, distance code, its extra bits.
inline void matchItems(const DeflateStream *stream, const uint16_t *entry, ItemBits items[4]) {
    const uint32_t lengthIndex = entry[0] & 0xFF;
    const uint32_t lengthCode = stream->literalCodes[LENGTH_PARTS.symbol[lengthIndex]];
    const uint32_t distanceSymbol = headDistanceCode(entry[0]);
    const uint32_t distanceCode = stream->distanceCodes[distanceSymbol];
    const int32_t distanceExtraBits = DISTANCE_EXTRA_BITS[distanceSymbol];
    items[0] = ItemBits{codeBits(lengthCode), codeWidth(lengthCode)};
    items[1] = ItemBits{LENGTH_PARTS.extra[lengthIndex], LENGTH_PARTS.extraBits[lengthIndex]};
    items[2] = ItemBits{codeBits(distanceCode), codeWidth(distanceCode)};
    items[3] = ItemBits{entry[1] & ((1u << distanceExtraBits) - 1), distanceExtraBits};
}

// Room in the area below which the symbol loop goes back to putBits, one item
// at a time: each step of the fast loop stores 8 bytes, of which it keeps at
// most 7, so it never meets a full area.
constexpr int32_t FAST_ROOM = 16;

// The 8 bytes of bits at out, lowest bits first.
inline void storeWord64(uint8_t *out, uint64_t bits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    bits = __builtin_bswap64(bits);
#endif
    __builtin_memcpy(out, &bits, 8);
}

// The fast loop of writeSymbols, from entry at on while the area has room and
// no match is half put. A whole match (at most 20 + 28 bits) or up to three
// literals (at most 45) go into a 64-bit local, then all of its whole bytes leave with
// one 8-byte store, the bytes that putBits would store: fewer than 8 bits stay
// pending after each step. The length's code and extra bits come from one
// table by length, made for this block's codes on entry. IN: bitCount below 8,
// availOut at least FAST_ROOM. OUT: the entry index it stopped at (the count,
// or the first entry the tail must send).
inline int32_t writeSymbolsFast(DeflateStream *stream, int32_t at) {
    // By length - 3: the length code's bits with the extra bits above them in
    // bits 0..23, the width of both in bits 24..31.
    uint32_t lengthBits[256];
    for (uint32_t i = 0; i < 256; i++) {
        const uint32_t code = stream->literalCodes[LENGTH_PARTS.symbol[i]];
        lengthBits[i] = (codeBits(code) | (uint32_t(LENGTH_PARTS.extra[i]) << codeWidth(code))) |
                        (uint32_t(codeWidth(code) + LENGTH_PARTS.extraBits[i]) << 24);
    }
    // By distance code: the code's bits and width as in distanceCodes, the
    // extra bits' width in bits 24..31.
    uint32_t distanceBits[DISTANCE_SYMBOLS];
    for (int32_t c = 0; c < DISTANCE_SYMBOLS; c++)
        distanceBits[c] = stream->distanceCodes[c] | (uint32_t(DISTANCE_EXTRA_BITS[c]) << 24);

    const uint16_t *entries = stream->symbols + at;
    const uint16_t *const end = stream->symbols + stream->symbolCount;
    const uint32_t *literalCodes = stream->literalCodes;
    uint64_t bits = stream->bitBuffer;
    int32_t pending = stream->bitCount;
    uint8_t *out = stream->nextOut;
    // The last place a step may begin: FAST_ROOM bytes before the area's end.
    const uint8_t *const last = out + (stream->availOut - FAST_ROOM);
    auto putLiteral = [&](uint32_t literal) {
        const uint32_t code = literalCodes[literal];
        bits |= uint64_t(codeBits(code)) << pending;
        pending += codeWidth(code);
    };
    while (entries < end && out <= last) {
        const uint32_t entry = *entries;
        if (isLiteralEntry(entry)) {
            // Most entries of most blocks: up to three a step while they
            // follow one another (three codes add at most 45 bits).
            putLiteral(entry);
            entries++;
            if (entries < end && isLiteralEntry(*entries)) {
                putLiteral(*entries++);
                if (entries < end && isLiteralEntry(*entries)) putLiteral(*entries++);
            }
        } else {
            if (!isMatchHead(entry) || entries + 1 >= end) break;  // the tail reports it
            const uint32_t length = lengthBits[entry & 0xFF];
            bits |= uint64_t(length & 0xFFFFFF) << pending;
            pending += int32_t(length >> 24);
            const uint32_t distance = distanceBits[headDistanceCode(entry)];
            const int32_t codeLength = int32_t((distance >> 16) & 0xFF);
            const int32_t extraBits = int32_t(distance >> 24);
            const uint32_t extra = entries[1] & ((1u << extraBits) - 1);
            bits |= (uint64_t(codeBits(distance)) | (uint64_t(extra) << codeLength)) << pending;
            pending += codeLength + extraBits;
            entries += 2;
        }
        storeWord64(out, bits);
        out += pending >> 3;
        bits >>= pending & ~7;
        pending &= 7;
    }
    stream->availOut -= int32_t(out - stream->nextOut);
    stream->bitBuffer = uint32_t(bits);
    stream->bitCount = pending;
    stream->nextOut = out;
    return int32_t(entries - stream->symbols);
}

// Sends symbols[emitCursor..symbolCount) with their extra bits: the fast loop
// while the area has room, then putBits one item at a time, so that the area
// still fills to its last byte before the writer stops. A match stopped
// between its items goes on at the item after the last one put (pendingRepeat
// counts them).
int32_t writeSymbols(DeflateStream *stream) {
    int32_t at = stream->emitCursor;
    if (stream->pendingRepeat == 0 && stream->bitCount < 8 && stream->availOut >= FAST_ROOM)
        at = writeSymbolsFast(stream, at);
    const uint16_t *symbols = stream->symbols;
    const int32_t count = stream->symbolCount;
    while (at < count) {
        const uint32_t entry = symbols[at];
        if (isLiteralEntry(entry)) {
            const uint32_t code = stream->literalCodes[entry];
            stream->emitCursor = ++at;
            if (codeWidth(code) != 0 && putBits(stream, codeBits(code), codeWidth(code))) return DS_OUTPUT_FULL;
            continue;
        }
        IMGDEFL_ASSERT(isMatchHead(entry) && at + 1 < count, "a symbol buffer entry that the parse never stores");
        if (!isMatchHead(entry) || at + 1 >= count) return ERR_INVALID_OBJECT;
        ItemBits items[4];
        matchItems(stream, symbols + at, items);
        for (int32_t item = stream->pendingRepeat; item < 4; item++) {
            if (item == 3) {
                stream->emitCursor = at + 2;
                stream->pendingRepeat = 0;
            } else {
                stream->pendingRepeat = item + 1;
            }
            if (items[item].width != 0 && putBits(stream, items[item].value, items[item].width))
                return DS_OUTPUT_FULL;
        }
        at += 2;
    }
    stream->emitCursor = at;
    return DS_BLOCK_DONE;
}

}  // namespace

bool nextLengthCode(const HuffmanTree *tree, int32_t *cursor, int32_t count, CodeLengthSymbol *out) {
    const int32_t i = *cursor;
    if (i >= count) return false;
    const SymbolEntry *entries = tree->entries;
    const uint8_t length = entries[i].length;
    if (length == 0) {
        int32_t run = 1;
        while (run < 138 && i + run < count && entries[i + run].length == 0) run++;
        if (run < 3) {
            *out = CodeLengthSymbol{0, 0};
            *cursor = i + 1;
        } else {
            *out = run <= 10 ? CodeLengthSymbol{REPEAT_ZERO_SHORT, uint8_t(run - 3)}
                             : CodeLengthSymbol{REPEAT_ZERO_LONG, uint8_t(run - 11)};
            *cursor = i + run;
        }
        return true;
    }
    if (i > 0 && entries[i - 1].length == length) {
        int32_t run = 1;
        while (run < 6 && i + run < count && entries[i + run].length == length) run++;
        if (run >= 3) {
            *out = CodeLengthSymbol{REPEAT_PREVIOUS, uint8_t(run - 3)};
            *cursor = i + run;
            return true;
        }
    }
    *out = CodeLengthSymbol{length, 0};
    *cursor = i + 1;
    return true;
}

int32_t writeBlock(DeflateStream *stream) {
    switch (stream->blockState) {
    case BLOCK_HEADER:
        stream->blockState = BLOCK_HLIT;
        // BFINAL, then BTYPE 2 (dynamic codes), RFC 1951 section 3.2.3.
        if (putBits(stream, uint32_t(stream->lastBlock) | 4u, 3)) return DS_OUTPUT_FULL;
        [[fallthrough]];
    case BLOCK_HLIT:
        stream->blockState = BLOCK_HDIST;
        if (putBits(stream, stream->literalCount - 257u, 5)) return DS_OUTPUT_FULL;
        [[fallthrough]];
    case BLOCK_HDIST:
        stream->blockState = BLOCK_HCLEN;
        if (putBits(stream, stream->distanceCount - 1u, 5)) return DS_OUTPUT_FULL;
        [[fallthrough]];
    case BLOCK_HCLEN:
        stream->blockState = BLOCK_CODE_LENGTH_CODES;
        stream->emitCursor = 0;
        if (putBits(stream, stream->codeLengthCount - 4u, 4)) return DS_OUTPUT_FULL;
        [[fallthrough]];
    case BLOCK_CODE_LENGTH_CODES:
        while (stream->emitCursor < stream->codeLengthCount) {
            const uint8_t symbol = CODE_LENGTH_ORDER[stream->emitCursor++];
            if (putBits(stream, stream->codeLengthTree->entries[symbol].length, 3)) return DS_OUTPUT_FULL;
        }
        stream->emitCursor = 0;
        stream->blockState = BLOCK_LITERAL_LENGTHS;
        [[fallthrough]];
    case BLOCK_LITERAL_LENGTHS:
    case BLOCK_LITERAL_REPEAT:
        if (writeLengths(stream, stream->literalTree, stream->literalCount, BLOCK_LITERAL_LENGTHS,
                         BLOCK_LITERAL_REPEAT) == DS_OUTPUT_FULL)
            return DS_OUTPUT_FULL;
        stream->emitCursor = 0;
        stream->blockState = BLOCK_DISTANCE_LENGTHS;
        [[fallthrough]];
    case BLOCK_DISTANCE_LENGTHS:
    case BLOCK_DISTANCE_REPEAT:
        if (writeLengths(stream, stream->distanceTree, stream->distanceCount, BLOCK_DISTANCE_LENGTHS,
                         BLOCK_DISTANCE_REPEAT) == DS_OUTPUT_FULL)
            return DS_OUTPUT_FULL;
        stream->emitCursor = 0;
        stream->pendingRepeat = 0;
        stream->blockState = BLOCK_SYMBOLS;
        [[fallthrough]];
    case BLOCK_SYMBOLS:
        return writeSymbols(stream);
    default:
        IMGDEFL_ASSERT(false, "a block state that no step of the writer sets");
        return ERR_INVALID_OBJECT;
    }
}
