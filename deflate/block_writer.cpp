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

// The bits of one symbol buffer entry: a code from the tables, or extra bits
// whose width the code entry before it gives. A width of NO_SUCH_ENTRY marks an
// entry that the parse never stores.
struct EntryBits {
    uint32_t value;
    int32_t width;
};
constexpr int32_t NO_SUCH_ENTRY = -1;

// Extra-bit widths by the value of the entry before an extra-bits entry: a
// length code 257..285 or a distance code 0..29.
struct ExtraWidths {
    uint8_t length[LITERAL_LENGTH_SYMBOLS];
    uint8_t distance[DISTANCE_SYMBOLS];
};
constexpr ExtraWidths makeExtraWidths() {
    ExtraWidths w{};
    for (uint32_t c = FIRST_LENGTH_CODE; c < uint32_t(LITERAL_LENGTH_SYMBOLS); c++)
        w.length[c] = LENGTH_EXTRA_BITS[c - FIRST_LENGTH_CODE];
    for (uint32_t c = 0; c < uint32_t(DISTANCE_SYMBOLS); c++) w.distance[c] = DISTANCE_EXTRA_BITS[c];
    return w;
}
constexpr ExtraWidths EXTRA_WIDTHS = makeExtraWidths();

// A symbol without a code in this block (a value the tables span but the block
// never counted) has width 0 and sends nothing; a value beyond the tables, or an
// extra-bits entry after a code that has no extra bits table, is impossible.
inline EntryBits entryBits(const DeflateStream *stream, const uint16_t *entry) {
    const uint32_t value = *entry & SYM_VALUE_MASK;
    switch (*entry & SYM_TAG_MASK) {
    case SYM_LITERAL: {
        IMGDEFL_ASSERT(value < uint32_t(LITERAL_LENGTH_VALUES), "a literal/length entry beyond the alphabet");
        if (value >= uint32_t(LITERAL_LENGTH_VALUES)) return EntryBits{0, NO_SUCH_ENTRY};
        const uint32_t code = stream->literalCodes[value];
        return EntryBits{codeBits(code), codeWidth(code)};
    }
    case SYM_DISTANCE: {
        IMGDEFL_ASSERT(value < uint32_t(DISTANCE_VALUES), "a distance entry beyond the alphabet");
        if (value >= uint32_t(DISTANCE_VALUES)) return EntryBits{0, NO_SUCH_ENTRY};
        const uint32_t code = stream->distanceCodes[value];
        return EntryBits{codeBits(code), codeWidth(code)};
    }
    case SYM_LENGTH_EXTRA: {
        const uint32_t code = entry[-1] & SYM_VALUE_MASK;
        IMGDEFL_ASSERT(code < uint32_t(LITERAL_LENGTH_SYMBOLS), "length extra bits after no length code");
        if (code >= uint32_t(LITERAL_LENGTH_SYMBOLS)) return EntryBits{0, NO_SUCH_ENTRY};
        const int32_t width = EXTRA_WIDTHS.length[code];
        return EntryBits{value & ((1u << width) - 1), width};
    }
    default: {  // SYM_DISTANCE_EXTRA
        const uint32_t code = entry[-1] & SYM_VALUE_MASK;
        IMGDEFL_ASSERT(code < uint32_t(DISTANCE_SYMBOLS), "distance extra bits after no distance code");
        if (code >= uint32_t(DISTANCE_SYMBOLS)) return EntryBits{0, NO_SUCH_ENTRY};
        const int32_t width = EXTRA_WIDTHS.distance[code];
        return EntryBits{value & ((1u << width) - 1), width};
    }
    }
}

// Room in the area below which the symbol loop goes back to putBits, one entry
// at a time: the fast loop stores up to 8 bytes per step (a whole match) and its
// final store of whole bytes up to 4 more, so it never meets a full area.
constexpr int32_t FAST_ROOM = 16;

// The fast loop of writeSymbols, from entry at on while the area has room: the
// bits gather in a 64-bit local and leave 4 bytes at a time, the bytes that
// putBits would store. IN: bitCount below 8, availOut at least FAST_ROOM. OUT:
// the entry index it stopped at (the count, or the first entry the tail must
// send), with every whole byte stored and fewer than 8 bits pending.
inline int32_t writeSymbolsFast(DeflateStream *stream, int32_t at) {
    const uint16_t *symbols = stream->symbols;
    const int32_t count = stream->symbolCount;
    uint64_t bits = stream->bitBuffer;
    int32_t pending = stream->bitCount;
    uint8_t *out = stream->nextOut;
    int32_t room = stream->availOut;
    const uint32_t *literalCodes = stream->literalCodes;
    const uint32_t *distanceCodes = stream->distanceCodes;
    // Leaves 4 bytes once 32 bits are pending, so that pending stays below
    // 32 before each addition: a code with its extra bits adds at most 28.
    auto storeWord = [&] {
        if (pending >= 32) {
            const uint32_t word = uint32_t(bits);
            out[0] = uint8_t(word);
            out[1] = uint8_t(word >> 8);
            out[2] = uint8_t(word >> 16);
            out[3] = uint8_t(word >> 24);
            out += 4;
            room -= 4;
            bits >>= 32;
            pending -= 32;
        }
    };
    while (at < count && room >= FAST_ROOM) {
        const uint32_t entry = symbols[at];
        if (entry < 256) {
            // A literal: most entries of most blocks; two at once when the
            // next is one too (two codes add at most 30 bits).
            const uint32_t code = literalCodes[entry];
            uint64_t add = codeBits(code);
            int32_t width = codeWidth(code);
            at++;
            if (at < count && symbols[at] < 256) {
                const uint32_t second = literalCodes[symbols[at]];
                add |= uint64_t(codeBits(second)) << width;
                width += codeWidth(second);
                at++;
            }
            bits |= add << pending;
            pending += width;
            storeWord();
            continue;
        }
        // A match as the parse stores it: length code, its extra value when
        // it has one, distance code, its extra value when it has one. Any
        // other arrangement goes entry by entry.
        if (entry >= FIRST_LENGTH_CODE && entry < uint32_t(LITERAL_LENGTH_SYMBOLS)) {
            const int32_t lengthExtra = EXTRA_WIDTHS.length[entry];
            const int32_t d = at + 1 + (lengthExtra != 0);
            // A distance entry with a code below DISTANCE_SYMBOLS is exactly
            // an entry from SYM_DISTANCE up to SYM_DISTANCE + DISTANCE_SYMBOLS:
            // one compare, on a full-width value.
            const uint32_t distance = d < count ? uint32_t(symbols[d]) - SYM_DISTANCE : ~0u;
            if (distance < uint32_t(DISTANCE_SYMBOLS) &&
                (lengthExtra == 0 || (symbols[at + 1] & SYM_TAG_MASK) == SYM_LENGTH_EXTRA)) {
                const int32_t distanceExtra = EXTRA_WIDTHS.distance[distance];
                if (distanceExtra == 0 || (d + 1 < count && (symbols[d + 1] & SYM_TAG_MASK) == SYM_DISTANCE_EXTRA)) {
                    const uint32_t code = literalCodes[entry];
                    bits |= uint64_t(codeBits(code)) << pending;
                    pending += codeWidth(code);
                    if (lengthExtra != 0) {
                        bits |= uint64_t(symbols[at + 1] & ((1u << lengthExtra) - 1)) << pending;
                        pending += lengthExtra;
                    }
                    storeWord();
                    const uint32_t dcode = distanceCodes[distance];
                    bits |= uint64_t(codeBits(dcode)) << pending;
                    pending += codeWidth(dcode);
                    if (distanceExtra != 0) {
                        bits |= uint64_t(symbols[d + 1] & ((1u << distanceExtra) - 1)) << pending;
                        pending += distanceExtra;
                    }
                    storeWord();
                    at = d + 1 + (distanceExtra != 0);
                    continue;
                }
            }
        }
        const EntryBits e = entryBits(stream, symbols + at);
        if (e.width == NO_SUCH_ENTRY) break;  // the tail reports it
        at++;
        bits |= uint64_t(e.value) << pending;
        pending += e.width;
        storeWord();
    }
    while (pending >= 8) {
        *out++ = uint8_t(bits);
        bits >>= 8;
        pending -= 8;
        room--;
    }
    stream->bitBuffer = uint32_t(bits);
    stream->bitCount = pending;
    stream->nextOut = out;
    stream->availOut = room;
    return at;
}

// Sends symbols[emitCursor..symbolCount) with their extra bits: the fast loop
// while the area has room, then putBits one entry at a time, so that the area
// still fills to its last byte before the writer stops.
int32_t writeSymbols(DeflateStream *stream) {
    int32_t at = stream->emitCursor;
    if (stream->bitCount < 8 && stream->availOut >= FAST_ROOM) at = writeSymbolsFast(stream, at);
    const uint16_t *symbols = stream->symbols;
    const int32_t count = stream->symbolCount;
    while (at < count) {
        const EntryBits e = entryBits(stream, symbols + at);
        if (e.width == NO_SUCH_ENTRY) return ERR_INVALID_OBJECT;
        stream->emitCursor = ++at;
        if (e.width != 0 && putBits(stream, e.value, e.width)) return DS_OUTPUT_FULL;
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
        stream->blockState = BLOCK_SYMBOLS;
        [[fallthrough]];
    case BLOCK_SYMBOLS:
        return writeSymbols(stream);
    default:
        IMGDEFL_ASSERT(false, "a block state that no step of the writer sets");
        return ERR_INVALID_OBJECT;
    }
}
