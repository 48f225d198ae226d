// deflate_stream.h: DeflateStream, the whole engine state of one compression job.
// Everything a stop must not lose lives here, so that the engine can return
// whenever its output area is full and go on at the same bit on the next call.
#ifndef IMGDEFL_DEFLATE_STREAM_H
#define IMGDEFL_DEFLATE_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "deflate/deflate_codes.h"

struct MatchIndex;
struct HuffmanTree;

// Window and block geometry. A block is coded only once the window holds one
// byte more than a block, so that the stream cannot mistake the last full block
// for the final one: the block codes the first MAX_BLOCK_SIZE bytes and the one
// byte left over moves to the window's start.
inline constexpr int32_t WINDOW_SIZE = 32769;
inline constexpr int32_t MAX_BLOCK_SIZE = 32768;

// The symbol buffer's 16-bit entries: a record of three per match, literals
// are not stored (deflate/symbol_buffer.h). A block's first three bytes are
// always literals and a match covers three bytes or more, so the largest block
// holds at most (MAX_BLOCK_SIZE - 3) / 3 matches.
inline constexpr int32_t SYMBOL_CAPACITY = (MAX_BLOCK_SIZE - MIN_MATCH) / MIN_MATCH * 3;

// Stream states: where the next runStream call goes on (zstream/stream_driver.cpp).
enum StreamState : int32_t {
    STREAM_ALLOC_WINDOW = 0,  // take the window; then the header in the same call
    STREAM_HEADER_CMF = 1,    // never stored: always follows the window in the same call
    STREAM_HEADER_FLG = 2,    // put FLG
    STREAM_FILL = 3,          // copy input into the window
    STREAM_BLOCK = 4,         // a block is being coded; blockState says where
    STREAM_END = 5,           // release the window and report the end
    STREAM_FLUSH = 12,        // store the last pending bits, padded
    STREAM_ADLER_3 = 13,      // never stored: always follows the flush in the same call
    STREAM_ADLER_2 = 14,      // put bits 16..23 of the Adler-32
    STREAM_ADLER_1 = 15,      // put bits 8..15
    STREAM_ADLER_0 = 16,      // put bits 0..7
};

// Block sub-states: where encodeBlock goes on (deflate/block_encoder.cpp,
// deflate/block_writer.cpp).
enum BlockState : int32_t {
    BLOCK_NONE = 0,               // before the first block of the job
    BLOCK_SETUP = 1,              // a block begins: set-up and parse, never stops half way
    BLOCK_HEADER = 2,             // never stored: the header follows set-up in the same call
    BLOCK_HLIT = 3,               // put HLIT
    BLOCK_HDIST = 4,              // put HDIST
    BLOCK_HCLEN = 5,              // put HCLEN
    BLOCK_CODE_LENGTH_CODES = 6,  // 3-bit code-length code lengths, at emitCursor
    BLOCK_LITERAL_LENGTHS = 7,    // literal/length code lengths, at emitCursor
    BLOCK_DISTANCE_LENGTHS = 8,   // distance code lengths, at emitCursor
    BLOCK_SYMBOLS = 9,            // the symbol stream, at entry emitCursor
    BLOCK_DISTANCE_REPEAT = 10,   // extra bits of pendingRepeat, then distance lengths
    BLOCK_LITERAL_REPEAT = 11,    // extra bits of pendingRepeat, then literal/length lengths
};

struct DeflateStream {
    int32_t state;            // StreamState; between calls any but STREAM_HEADER_CMF and STREAM_ADLER_3
    int32_t blockState;       // BlockState; BLOCK_SETUP whenever no block is in progress (BLOCK_NONE
                              // before the first)
    int32_t lastBlock;        // 1 while the final block is coded, else 0
    int32_t emitCursor;       // writer position: CODE_LENGTH_ORDER index (BLOCK_CODE_LENGTH_CODES),
                              // entry index (BLOCK_LITERAL_LENGTHS, BLOCK_DISTANCE_LENGTHS), the
                              // symbol buffer entry of the next match record (BLOCK_SYMBOLS)
    int32_t pendingRepeat;    // repeat code 16..18 in bits 0..7, its repeat value above
                              // (BLOCK_LITERAL_REPEAT, BLOCK_DISTANCE_REPEAT); in BLOCK_SYMBOLS the
                              // window position of the next literal, times 4, plus the items
                              // already put (0..3) of the match at entry emitCursor, which then
                              // begins at that position
    uint32_t bitBuffer;       // pending output bits, oldest in bit 0; bits at and above bitCount are 0
    int32_t bitCount;         // pending bits: below 8 after a put that did not fill the area, at most 29
    uint16_t codeLengthCount; // HCLEN + 4: code-length code lengths sent, 4..19
    uint16_t literalCount;    // HLIT + 257: literal/length code lengths sent, 257..286
    uint16_t distanceCount;   // HDIST + 1: distance code lengths sent, 1..30
    uint32_t adler;           // Adler-32 of the input taken: s2 << 16 | s1; 1 when the window is taken
    uint8_t *nextOut;         // next free byte of the output area (caller installs, engine advances)
    int32_t availOut;         // free bytes left in the area; above 0 at every call
    int32_t outputSize;       // size of the current area; set by the caller, never read by the engine:
                              // kept so that the record keeps its fixed shape
    const uint8_t *nextIn;    // next input byte not yet taken; null during the finish
    int32_t availIn;          // input bytes not yet taken; 0 during the finish
    int32_t windowSize;       // the window's fill limit: WINDOW_SIZE from the first attempt to take
                              // the window to its release, 0 before and after. Not a sign that the
                              // window is held (a refused take leaves it set): windowBlock is
    int32_t windowBytes;      // bytes held in the window from its start: what the next block codes
    int32_t parseLimit;       // block size - 2: the parse looks for matches below it
    int32_t windowFill;       // window offset of the next input byte; equals windowBytes in STREAM_FILL
    void *windowBlock;        // the window as HostAllocBuffer gave it; null when not held
    uint8_t *window;          // the window's bytes, the same block as windowBlock
    int32_t needInputPending; // 1: the last completion ran out of input but reported DS_OUTPUT_FULL
    int32_t symbolCapacity;   // SYMBOL_CAPACITY, written with the symbol buffer; never read: kept
                              // so that the record keeps its fixed shape
    int32_t symbolCount;      // entries the parse wrote for the current block: 3 per match
    void *symbolBlock;        // the symbol buffer as HostAllocBuffer gave it; null until the first block
    uint16_t *symbols;        // first symbol buffer entry, the same block as symbolBlock
    MatchIndex *matchIndex;   // hash chains of the current block; null between blocks
    HuffmanTree *literalTree;     // literal/length alphabet (LITERAL_ALPHABET_SIZE entries); null between blocks
    HuffmanTree *distanceTree;    // distance alphabet (DISTANCE_ALPHABET_SIZE entries); null between blocks
    HuffmanTree *codeLengthTree;  // code-length alphabet (CODE_LENGTH_ALPHABET_SIZE entries); null between blocks
    int32_t pieceLent;        // caller's: 1 while a piece of this job is lent to the next filter,
                              // when a job operation coming back into the filter must be refused
    // The current block's codes by symbol, copied from the trees' code lists at
    // set-up so that the writer finds a symbol's code without walking a list:
    // the bit-reversed code in bits 0..15, its length in bits 16..23; 0 = no code.
    uint32_t literalCodes[LITERAL_LENGTH_VALUES];
    uint32_t distanceCodes[DISTANCE_VALUES];
    uint32_t codeLengthCodes[CODE_LENGTH_SYMBOLS];
};

// The record's shape is fixed: each job's record is one block of this size
// from the host, in the 32-bit DLL and in the 64-bit library, and the fields
// kept for the shape alone (outputSize, symbolCapacity) keep their places.
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8);
static_assert(sizeof(DeflateStream) == (sizeof(void *) == 4 ? 1480 : 1528));
static_assert(offsetof(DeflateStream, outputSize) == (sizeof(void *) == 4 ? 48 : 52));
static_assert(offsetof(DeflateStream, symbolCapacity) == (sizeof(void *) == 4 ? 88 : 108));
static_assert(offsetof(DeflateStream, pieceLent) == (sizeof(void *) == 4 ? 120 : 168));
static_assert(offsetof(DeflateStream, literalCodes) == (sizeof(void *) == 4 ? 124 : 172));

// A packed entry of the code tables above.
inline uint32_t codeBits(uint32_t packed) { return packed & 0xFFFF; }
inline int32_t codeWidth(uint32_t packed) { return int32_t(packed >> 16); }

#endif
