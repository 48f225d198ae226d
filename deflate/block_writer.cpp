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
    uint8_t lengths[GATHERED_LENGTHS_SIZE];
    gatherCodeLengths(tree, count, lengths);
    CodeLengthSymbol next;
    while (nextLengthCode(lengths, &stream->emitCursor, count, &next)) {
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

// The four items of the match whose record begins at entry: length code, its
// extra bits, distance code, its extra bits. IN: isMatchHead of its head.
inline void matchItems(const DeflateStream *stream, const uint16_t *entry, ItemBits items[4]) {
    const uint32_t head = entry[MATCH_HEAD];
    const uint32_t lengthIndex = head & 0xFF;
    const uint32_t lengthCode = stream->literalCodes[LENGTH_PARTS.symbol[lengthIndex]];
    const uint32_t distanceSymbol = headDistanceCode(head);
    const uint32_t distanceCode = stream->distanceCodes[distanceSymbol];
    const int32_t distanceExtraBits = DISTANCE_EXTRA_BITS[distanceSymbol];
    items[0] = ItemBits{codeBits(lengthCode), codeWidth(lengthCode)};
    items[1] = ItemBits{LENGTH_PARTS.extra[lengthIndex], LENGTH_PARTS.extraBits[lengthIndex]};
    items[2] = ItemBits{codeBits(distanceCode), codeWidth(distanceCode)};
    items[3] = ItemBits{entry[MATCH_EXTRA] & ((1u << distanceExtraBits) - 1), distanceExtraBits};
}

// The fast loop's bit accumulator, a machine word. The 64-bit build gathers
// three literals (four in a block without a literal code of 15 bits) or a
// whole match before each store; the 32-bit DLL stores after every item.
// Both store the same bytes; only the grouping of the stores differs.
#if UINTPTR_MAX > 0xFFFFFFFFu
using FastBits = uint64_t;
#else
using FastBits = uint32_t;
#endif

// Room in the area below which the symbol loop goes back to putBits, one item
// at a time: a step of the fast loop moves at most 7 bytes past its start
// (four literals are at most 56 bits and a match 48, over 7 pending) and a
// store writes a whole
// accumulator from there, so the fast loop never meets a full area.
constexpr int32_t FAST_ROOM = 16;

// The half of a packed code entry (zstream/deflate_stream.h) that holds the
// code's bits, in memory order; the other holds its width.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr int32_t CODE_HALF = 1;
#else
constexpr int32_t CODE_HALF = 0;
#endif

// The bytes of bits at out, lowest bits first.
inline void storeFastBits(uint8_t *out, FastBits bits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof(FastBits) == 8)
        bits = __builtin_bswap64(bits);
    else
        bits = __builtin_bswap32(bits);
#endif
    __builtin_memcpy(out, &bits, sizeof bits);
}

// Where the literal run before the record at entry (or, at the records' end,
// before the block's end) ends; -1 when it would end before position or past
// the block, which no parse writes.
inline int32_t runEnd(const uint16_t *entry, const uint16_t *end, int32_t position, int32_t blockSize) {
    const int32_t stop = entry < end ? int32_t(entry[MATCH_POSITION]) : blockSize;
    return stop >= position && stop <= blockSize ? stop : -1;
}

// The state of the fast loop, in locals while it runs and in the stream
// between calls: the next record, the next literal's window position, the
// accumulator with its pending bits and the next byte of the area.
struct FastState {
    const uint16_t *entry;
    int32_t position;
    FastBits bits;
    int32_t pending;
    uint8_t *out;
};

inline FastState loadFastState(const DeflateStream *stream) {
    return FastState{stream->symbols + stream->emitCursor, stream->pendingRepeat >> 2, stream->bitBuffer,
                     stream->bitCount, stream->nextOut};
}

inline void saveFastState(DeflateStream *stream, const FastState &state) {
    stream->availOut -= int32_t(state.out - stream->nextOut);
    stream->bitBuffer = uint32_t(state.bits);
    stream->bitCount = state.pending;
    stream->nextOut = state.out;
    stream->emitCursor = int32_t(state.entry - stream->symbols);
    stream->pendingRepeat = state.position << 2;
}

// The end of the whole records: a record cut short, which no parse writes, is
// left to the tail to report.
inline const uint16_t *wholeRecordsEnd(const DeflateStream *stream) {
    return stream->symbols + (stream->symbolCount - stream->symbolCount % MATCH_RECORD_ENTRIES);
}

// A literal's code and width, loaded as the two 16-bit halves of its packed
// entry, which spares the instructions that take a 32-bit load apart.
inline void literalParts(const uint32_t *literalCodes, uint8_t literal, uint16_t *code, uint16_t *width) {
    const auto *halves = reinterpret_cast<const uint8_t *>(literalCodes + literal);
    __builtin_memcpy(code, halves + 2 * CODE_HALF, 2);
    __builtin_memcpy(width, halves + 2 * (1 - CODE_HALF), 2);
}

#if UINTPTR_MAX > 0xFFFFFFFFu
// The 64-bit fast loop. A group is up to GROUP literals (four, or three in a
// block with a literal code of 15 bits: at most 56 or 45 bits over the 7
// pending) or one whole match (at most 48). A group's bits and width are
// gathered apart from the accumulator, so that the chain from group to group
// through pending is one shift, one OR and one add before the store.
//
// A run's first group is cut to the run's length (its bits past the run
// masked off), so that a run of one to GROUP literals takes no branch on its
// length. The runs of a photograph, of all lengths and empty before about
// half of its matches, steer such branches badly. EMPTY_RUNS_CUT: an empty
// run, too, is a group cut to nothing, for a block with as many literals as
// matches or more; in a block of fewer literals most runs are empty, and one
// well-taken branch skips them. Either way the same bytes. A run that ends
// within GROUP bytes of the block's end takes its first group one literal at
// a time, so that no byte past the block is read.
template <int32_t GROUP, bool EMPTY_RUNS_CUT>
void writeSymbolsWide(DeflateStream *stream, int32_t blockSize) {
    static_assert(GROUP == 3 || GROUP == 4, "at most 56 bits of literals over 7 pending");
    // By length - 3: the length code's bits with the extra bits above them,
    // and the width of both.
    struct LengthItem {
        uint32_t value;
        uint32_t width;
    };
    LengthItem lengths[256];
    for (uint32_t i = 0; i < 256; i++) {
        const uint32_t code = stream->literalCodes[LENGTH_PARTS.symbol[i]];
        lengths[i] = LengthItem{codeBits(code) | (uint32_t(LENGTH_PARTS.extra[i]) << codeWidth(code)),
                                uint32_t(codeWidth(code) + LENGTH_PARTS.extraBits[i])};
    }
    // By distance code: the code's bits, its width (where the extra bits go),
    // the width of both and the mask of the extra bits.
    struct DistanceItem {
        uint16_t code;
        uint8_t codeWidth;
        uint8_t width;
        uint32_t extraMask;
    };
    DistanceItem distances[DISTANCE_SYMBOLS];
    for (int32_t c = 0; c < DISTANCE_SYMBOLS; c++) {
        const uint32_t code = stream->distanceCodes[c];
        distances[c] = DistanceItem{uint16_t(codeBits(code)), uint8_t(codeWidth(code)),
                                    uint8_t(codeWidth(code) + DISTANCE_EXTRA_BITS[c]),
                                    (1u << DISTANCE_EXTRA_BITS[c]) - 1};
    }

    FastState state = loadFastState(stream);
    const uint16_t *entry = state.entry;
    int32_t position = state.position;
    uint64_t bits = state.bits;
    int32_t pending = state.pending;
    uint8_t *out = state.out;
    const uint16_t *const records = wholeRecordsEnd(stream);
    const uint8_t *const window = stream->window;
    const uint32_t *const literalCodes = stream->literalCodes;
    // The last place a group may begin: FAST_ROOM bytes before the area's end.
    const uint8_t *const last = out + (stream->availOut - FAST_ROOM);
    // The codes of the GROUP literals at bytes, the first in the lowest bits;
    // ends[k] is the width of the first k + 1.
    auto gather = [literalCodes](const uint8_t *bytes, int32_t ends[GROUP]) {
        uint64_t value = 0;
        int32_t width = 0;
        for (int32_t k = 0; k < GROUP; k++) {
            uint16_t code;
            uint16_t codeWidth;
            literalParts(literalCodes, bytes[k], &code, &codeWidth);
            value |= uint64_t(code) << width;
            width += codeWidth;
            ends[k] = width;
        }
        return value;
    };
    // A group in, then its whole bytes out; pending stays below 8, so the
    // shift stays below the accumulator's width.
    auto putGroup = [&](uint64_t value, int32_t width) {
        bits |= value << pending;
        pending += width;
        storeFastBits(out, bits);
        out += pending >> 3;
        bits >>= pending & ~7;
        pending &= 7;
    };
    // The first count (0 .. GROUP) literals from position on, in one group.
    auto putCutGroup = [&](int32_t count) {
        if (position + GROUP <= blockSize) {
            // widths[k]: the width of the first k literals, picked by count
            // from memory rather than by a branch.
            int32_t widths[GROUP + 1];
            widths[0] = 0;
            const uint64_t value = gather(window + position, widths + 1);
            const int32_t width = widths[count];
            putGroup(value & ((uint64_t(1) << width) - 1), width);
        } else {
            uint64_t value = 0;
            int32_t width = 0;
            for (int32_t p = position; p < position + count; p++) {
                uint16_t code;
                uint16_t codeWidth;
                literalParts(literalCodes, window[p], &code, &codeWidth);
                value |= uint64_t(code) << width;
                width += codeWidth;
            }
            putGroup(value, width);
        }
        position += count;
    };
    for (;;) {
        const int32_t stop = runEnd(entry, records, position, blockSize);
        if (stop < 0 || out > last) break;  // the tail reports a bad record
        if (EMPTY_RUNS_CUT || stop != position) {
            const int32_t left = stop - position;
            putCutGroup(left < GROUP ? left : GROUP);
            if (position != stop) {
                // A run longer than a group: whole groups, then the rest cut.
                int32_t ends[GROUP];
                while (stop - position >= GROUP && out <= last) {
                    const uint64_t value = gather(window + position, ends);
                    putGroup(value, ends[GROUP - 1]);
                    position += GROUP;
                }
                if (position != stop && out <= last) putCutGroup(stop - position);
                if (position != stop) break;  // no room left
            }
        }
        if (entry >= records || out > last) break;
        const uint32_t head = entry[MATCH_HEAD];
        if (!isMatchHead(head)) break;
        const LengthItem length = lengths[head & 0xFF];
        const DistanceItem distance = distances[headDistanceCode(head)];
        const uint64_t extra = entry[MATCH_EXTRA] & distance.extraMask;
        const uint64_t distanceValue = distance.code | (extra << distance.codeWidth);
        putGroup(length.value | (distanceValue << length.width), int32_t(length.width + distance.width));
        position = stop + headLength(head);
        entry += MATCH_RECORD_ENTRIES;
    }
    saveFastState(stream, FastState{entry, position, bits, pending, out});
}
#else
// The 32-bit fast loop, where a 64-bit shift costs several instructions and
// two of the few registers: a store after every item of at most 20 bits (a
// literal, a length code with its extra bits, a distance code, a distance's
// extra bits).
inline void writeSymbolsNarrow(DeflateStream *stream, int32_t blockSize) {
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

    FastState state = loadFastState(stream);
    const uint16_t *entry = state.entry;
    int32_t position = state.position;
    FastBits bits = state.bits;
    int32_t pending = state.pending;
    uint8_t *out = state.out;
    const uint16_t *const records = wholeRecordsEnd(stream);
    const uint8_t *const window = stream->window;
    const uint32_t *literalCodes = stream->literalCodes;
    // The last place a step may begin: FAST_ROOM bytes before the area's end.
    const uint8_t *const last = out + (stream->availOut - FAST_ROOM);
    auto put = [&](uint32_t value, int32_t width) {
        bits |= FastBits(value) << pending;
        pending += width;
    };
    // Whole bytes out; pending stays below 8, so the shift stays below the
    // accumulator's width.
    auto store = [&] {
        storeFastBits(out, bits);
        out += pending >> 3;
        bits >>= pending & ~7;
        pending &= 7;
    };
    for (;;) {
        const int32_t stop = runEnd(entry, records, position, blockSize);
        if (stop < 0) break;  // the tail reports it
        while (position < stop && out <= last) {
            uint16_t code;
            uint16_t width;
            literalParts(literalCodes, window[position], &code, &width);
            put(code, width);
            position++;
            store();
        }
        if (position != stop) break;  // no room left
        if (entry >= records || out > last) break;
        const uint32_t head = entry[MATCH_HEAD];
        if (!isMatchHead(head)) break;
        const uint32_t length = lengthBits[head & 0xFF];
        put(length & 0xFFFFFF, int32_t(length >> 24));
        const uint32_t distance = distanceBits[headDistanceCode(head)];
        const int32_t codeLength = int32_t((distance >> 16) & 0xFF);
        const int32_t extraBits = int32_t(distance >> 24);
        const uint32_t extra = entry[MATCH_EXTRA] & ((1u << extraBits) - 1);
        store();
        put(codeBits(distance), codeLength);
        store();
        put(extra, extraBits);
        store();
        position = stop + headLength(head);
        entry += MATCH_RECORD_ENTRIES;
    }
    saveFastState(stream, FastState{entry, position, bits, pending, out});
}
#endif

// The fast loop of writeSymbols, from the record at emitCursor and the window
// position in pendingRepeat on, while the area has room; no match is half put.
// Each group of items goes into the accumulator, then all of its whole bytes
// leave with one store of the accumulator, the bytes that putBits would store:
// fewer than 8 bits stay pending after each group. The literals come from the
// window, the length's code and extra bits from one table by length, made for
// this block's codes on entry. IN: bitCount below 8, availOut at least
// FAST_ROOM, no item of the record at emitCursor put. OUT: emitCursor and
// pendingRepeat where it stopped (the end, or what the tail must send).
inline void writeSymbolsFast(DeflateStream *stream, int32_t blockSize) {
#if UINTPTR_MAX > 0xFFFFFFFFu
    // Four literals fit in a group when no literal code is longer than 14
    // bits (56 bits over 7 pending), as in most blocks.
    int32_t longestLiteral = 0;
    for (int32_t b = 0; b < 256; b++)
        longestLiteral = codeWidth(stream->literalCodes[b]) > longestLiteral ? codeWidth(stream->literalCodes[b])
                                                                               : longestLiteral;
    // The literals of the block: what the parse counted into the literal
    // tree besides its matches and the end of the block.
    const int32_t matches = stream->symbolCount / MATCH_RECORD_ENTRIES;
    const int64_t literals =
        stream->literalTree != nullptr ? int64_t(stream->literalTree->totalCount) - matches - 1 : 0;
    const bool cutEmptyRuns = literals >= matches;
    if (longestLiteral <= 14) {
        if (cutEmptyRuns)
            writeSymbolsWide<4, true>(stream, blockSize);
        else
            writeSymbolsWide<4, false>(stream, blockSize);
    } else {
        if (cutEmptyRuns)
            writeSymbolsWide<3, true>(stream, blockSize);
        else
            writeSymbolsWide<3, false>(stream, blockSize);
    }
#else
    writeSymbolsNarrow(stream, blockSize);
#endif
}

// Sends the block's symbols with their extra bits, the literals read from the
// window between the match records: the fast loop while the area has room,
// then putBits one item at a time, so that the area still fills to its last
// byte before the writer stops. emitCursor designates the next record and
// pendingRepeat the next literal's position and the items already put of that
// record, so that a stop between any two items goes on at the next one.
// A call that goes on inside a match (the last area ended there) puts the
// match's remaining items one by one and then returns to the fast loop: the
// rest of a fresh area is no place for the slow one.
int32_t writeSymbols(DeflateStream *stream, int32_t blockSize) {
    const uint16_t *symbols = stream->symbols;
    const uint16_t *const end = symbols + stream->symbolCount;
    const uint8_t *const window = stream->window;
    for (;;) {
        if ((stream->pendingRepeat & 3) == 0 && stream->bitCount < 8 && stream->availOut >= FAST_ROOM)
            writeSymbolsFast(stream, blockSize);
        const uint16_t *entry = symbols + stream->emitCursor;
        const int32_t position = stream->pendingRepeat >> 2;
        int32_t item = stream->pendingRepeat & 3;
        const int32_t stop = runEnd(entry, end, position, blockSize);
        IMGDEFL_ASSERT(stop >= 0 && (item == 0 || stop == position),
                       "a match record that the parse never stores");
        if (stop < 0 || (item != 0 && stop != position)) return ERR_INVALID_OBJECT;
        for (int32_t p = position; p < stop;) {
            const uint32_t code = stream->literalCodes[window[p]];
            stream->pendingRepeat = ++p << 2;
            if (codeWidth(code) != 0 && putBits(stream, codeBits(code), codeWidth(code))) return DS_OUTPUT_FULL;
        }
        if (entry >= end) return DS_BLOCK_DONE;
        IMGDEFL_ASSERT(end - entry >= MATCH_RECORD_ENTRIES && isMatchHead(entry[MATCH_HEAD]),
                       "a match record that the parse never stores");
        if (end - entry < MATCH_RECORD_ENTRIES || !isMatchHead(entry[MATCH_HEAD])) return ERR_INVALID_OBJECT;
        ItemBits items[4];
        matchItems(stream, entry, items);
        for (; item < 4; item++) {
            if (item == 3) {
                stream->emitCursor += MATCH_RECORD_ENTRIES;
                stream->pendingRepeat = (stop + headLength(entry[MATCH_HEAD])) << 2;
            } else {
                stream->pendingRepeat = (stop << 2) | (item + 1);
            }
            if (items[item].width != 0 && putBits(stream, items[item].value, items[item].width))
                return DS_OUTPUT_FULL;
        }
    }
}

}  // namespace

void gatherCodeLengths(const HuffmanTree *tree, int32_t count, uint8_t lengths[GATHERED_LENGTHS_SIZE]) {
    IMGDEFL_ASSERT(count <= tree->alphabetSize, "a header sends no more lengths than the tree has");
    for (int32_t i = 0; i < count; i++) lengths[i] = tree->entries[i].length;
    for (int32_t i = 0; i < 8; i++) lengths[count + i] = LENGTHS_END;
}

bool nextLengthCode(const uint8_t *lengths, int32_t *cursor, int32_t count, CodeLengthSymbol *out) {
    const int32_t i = *cursor;
    if (i >= count) return false;
    const uint8_t length = lengths[i];
    // Runs are measured eight lengths at a time: the first byte of a word that
    // differs from the run's length ends it, and LENGTHS_END after the last
    // length ends every run at count.
    const uint64_t same = 0x0101010101010101u * length;
    auto equalRun = [&](int32_t from, int32_t longest) {
        int32_t run = 0;
        while (run < longest) {
            uint64_t word;
            __builtin_memcpy(&word, lengths + from + run, 8);
            const uint64_t differs = word ^ same;
            if (differs != 0) return run + int32_t(uint32_t(__builtin_ctzll(differs)) >> 3);
            run += 8;
        }
        return run;
    };
    if (length == 0) {
        int32_t run = equalRun(i, 138);
        run = run < 138 ? run : 138;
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
    if (i > 0 && lengths[i - 1] == length) {
        int32_t run = equalRun(i, 6);
        run = run < 6 ? run : 6;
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

int32_t writeBlock(DeflateStream *stream, int32_t blockSize) {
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
        return writeSymbols(stream, blockSize);
    default:
        IMGDEFL_ASSERT(false, "a block state that no step of the writer sets");
        return ERR_INVALID_OBJECT;
    }
}
