// block_writer.cpp: the header, code lengths and symbols of a dynamic block.
// Every step records its resumption point before it puts its bits.
#include "deflate/block_writer.h"

#include "deflate/deflate_codes.h"
#include "deflate/symbol_buffer.h"
#include "zstream/bit_writer.h"
#include "zstream/engine.h"

namespace {

// Extra bits of each repeat code, indexed by code - 16.
constexpr int32_t REPEAT_EXTRA_BITS[3] = {2, 3, 7};

// Puts the repeat value of a pending code 16..18; nothing for any other code.
bool putRepeatBits(DeflateStream *stream, uint32_t code, uint32_t repeat) {
    if (code < REPEAT_PREVIOUS || code > REPEAT_ZERO_LONG) return false;
    return putBits(stream, repeat, REPEAT_EXTRA_BITS[code - REPEAT_PREVIOUS]);
}

// Sends the first count code lengths of tree; lengthsState and repeatState are
// this alphabet's two resumption points (7 and 11, or 8 and 10).
int32_t writeLengths(DeflateStream *stream, const HuffmanTree *tree, int32_t count, int32_t lengthsState,
                     int32_t repeatState) {
    const CodeList *codes = stream->codeLengthTree->codeList;
    if (stream->blockState == repeatState) {
        stream->blockState = lengthsState;
        const uint32_t pending = uint32_t(stream->pendingRepeat);
        if (putRepeatBits(stream, pending & 0xFF, pending >> 8)) return DS_OUTPUT_FULL;
    }
    LengthCode next;
    while (nextLengthCode(tree, &stream->emitCursor, count, &next)) {
        const CodeLookup item = findCodeItem(codes, next.code);
        const bool repeats = next.code >= REPEAT_PREVIOUS;
        if (repeats) {
            stream->blockState = repeatState;
            stream->pendingRepeat = int32_t(next.code | (uint32_t(next.repeat) << 8));
        }
        if (putBits(stream, item.code, item.length)) return DS_OUTPUT_FULL;
        if (repeats) {
            stream->blockState = lengthsState;
            if (putRepeatBits(stream, next.code, next.repeat)) return DS_OUTPUT_FULL;
        }
    }
    return DS_BLOCK_DONE;
}

// Sends symbols[emitCursor..symbolCount) with their extra bits.
int32_t writeSymbols(DeflateStream *stream) {
    const uint16_t *symbols = stream->symbols;
    const CodeList *literals = stream->literalTree->codeList;
    const CodeList *distances = stream->distanceTree != nullptr ? stream->distanceTree->codeList : nullptr;
    while (stream->emitCursor < stream->symbolCount) {
        const int32_t at = stream->emitCursor++;
        const uint32_t entry = symbols[at];
        const uint32_t value = entry & SYM_VALUE_MASK;
        bool full;
        switch (entry & SYM_TAG_MASK) {
        case SYM_LITERAL: {
            const CodeLookup item = findCodeItem(literals, value);
            full = putBits(stream, item.code, item.length);
            break;
        }
        case SYM_DISTANCE: {
            const CodeLookup item = findCodeItem(distances, value);
            full = putBits(stream, item.code, item.length);
            break;
        }
        case SYM_LENGTH_EXTRA: {
            const uint32_t code = symbols[at - 1] & SYM_VALUE_MASK;
            const int32_t width =
                code >= FIRST_LENGTH_CODE && code <= 285 ? LENGTH_EXTRA_BITS[code - FIRST_LENGTH_CODE] : 0;
            full = width != 0 && putBits(stream, value & ((1u << width) - 1), width);
            break;
        }
        default: {  // SYM_DISTANCE_EXTRA
            const uint32_t code = symbols[at - 1] & SYM_VALUE_MASK;
            const int32_t width = code < 30 ? DISTANCE_EXTRA_BITS[code] : 0;
            full = width != 0 && putBits(stream, value & ((1u << width) - 1), width);
            break;
        }
        }
        if (full) return DS_OUTPUT_FULL;
    }
    return DS_BLOCK_DONE;
}

}  // namespace

bool nextLengthCode(const HuffmanTree *tree, int32_t *cursor, int32_t count, LengthCode *out) {
    const int32_t i = *cursor;
    if (i >= count) return false;
    const SymbolEntry *entries = tree->entries;
    const uint8_t length = entries[i].length;
    if (length == 0) {
        int32_t run = 1;
        while (run < 138 && i + run < count && entries[i + run].length == 0) run++;
        if (run < 3) {
            *out = LengthCode{0, 0};
            *cursor = i + 1;
        } else {
            *out = run <= 10 ? LengthCode{REPEAT_ZERO_SHORT, uint8_t(run - 3)}
                             : LengthCode{REPEAT_ZERO_LONG, uint8_t(run - 11)};
            *cursor = i + run;
        }
        return true;
    }
    if (i > 0 && entries[i - 1].length == length) {
        int32_t run = 1;
        while (run < 6 && i + run < count && entries[i + run].length == length) run++;
        if (run >= 3) {
            *out = LengthCode{REPEAT_PREVIOUS, uint8_t(run - 3)};
            *cursor = i + run;
            return true;
        }
    }
    *out = LengthCode{length, 0};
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
        stream->blockState = BLOCK_SYMBOLS;
        [[fallthrough]];
    case BLOCK_SYMBOLS:
        return writeSymbols(stream);
    default:
        return DS_BLOCK_DONE;
    }
}
