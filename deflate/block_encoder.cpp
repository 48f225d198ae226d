// block_encoder.cpp: block set-up (greedy LZ77 parse into the symbol buffer with
// symbol statistics, the three codes, the header counts) and block completion
// (end-of-block code, release of the block's storage, window shift, next state).
#include "deflate/block_encoder.h"

#include <string.h>

#include "deflate/block_writer.h"
#include "deflate/deflate_codes.h"
#include "deflate/match_index.h"
#include "deflate/symbol_buffer.h"
#include "filter/host_runtime.h"
#include "huffman/code_lengths.h"
#include "zstream/bit_writer.h"
#include "zstream/engine.h"

namespace {

// Index of the lowest differing byte of two little- or big-endian words whose
// difference is diff (non-zero), in memory order.
inline int32_t firstDifferingByte(uint64_t diff) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_clzll(diff) >> 3;
#else
    return __builtin_ctzll(diff) >> 3;
#endif
}

// The chain walk examines at most this many nodes per position and stops once a
// match this long is found: the bound on the parse's work per byte.
constexpr int32_t MAX_CHAIN_PROBES = 128;
constexpr int32_t GOOD_ENOUGH_MATCH = 256;

int32_t blockSizeOf(const DeflateStream *stream) {
    return stream->windowBytes < MAX_BLOCK_SIZE ? stream->windowBytes : MAX_BLOCK_SIZE;
}

// Length of the match between pos and the earlier q, whose first three bytes are
// known equal, up to limit. Comparing with q + j for all j is the overlapping
// copy that a decoder makes: a byte at or past pos has already been compared.
// Eight bytes at a time while the limit leaves room, the first differing byte
// found from the lowest set bit of their difference; the loads never pass
// pos + limit, which lies inside the block.
[[gnu::always_inline]] inline int32_t matchLength(const uint8_t *window, int32_t pos, int32_t q, int32_t limit) {
    int32_t length = MIN_MATCH;
    const uint8_t *a = window + pos;
    const uint8_t *b = window + q;
    while (length + 8 <= limit) {
        uint64_t x;
        uint64_t y;
        memcpy(&x, a + length, 8);
        memcpy(&y, b + length, 8);
        const uint64_t diff = x ^ y;
        if (diff != 0) return length + firstDifferingByte(diff);
        length += 8;
    }
    while (length < limit && a[length] == b[length]) length++;
    return length;
}

// The parse's working state, kept in locals so that the stores into the symbol
// buffer and the match nodes do not force the compiler to reload it: counts go
// to the trees and the pool cursor to the index when the parse ends or fails.
struct Parse {
    uint16_t *out;              // next symbol buffer entry
    SymbolEntry *literals;      // entries of the literal/length tree
    SymbolEntry *distances;     // entries of the distance tree
    uint32_t literalTotal;      // symbols counted into literals, not yet in the tree's totalCount
    uint32_t distanceTotal;     // the same for distances
    MatchIndex *index;
    MatchNode *freeNode;        // next node of the current pool; equals poolEnd when full or none
    MatchNode *poolEnd;
};

inline void putLiteral(Parse &parse, uint8_t byte) {
    *parse.out++ = byte;
    parse.literals[byte].frequency++;
    parse.literalTotal++;
}

inline void putMatch(Parse &parse, int32_t length, int32_t distance) {
    const MatchCode len = lengthCode(length);
    *parse.out++ = len.code;
    if (len.extraBits != 0) *parse.out++ = uint16_t(SYM_LENGTH_EXTRA | len.extra);
    uint16_t extra;
    uint8_t hasExtra;
    const uint16_t code = distanceCode(uint16_t(distance), &extra, &hasExtra);
    *parse.out++ = uint16_t(SYM_DISTANCE | code);
    if (hasExtra) *parse.out++ = uint16_t(SYM_DISTANCE_EXTRA | extra);
    parse.literals[len.code].frequency++;
    parse.literalTotal++;
    parse.distances[code].frequency++;
    parse.distanceTotal++;
}

// Hands the pool cursor back to the index: what insertPosition would have left.
void syncPool(Parse &parse) {
    const MatchNode *pool = currentPoolOf(parse.index);
    if (pool != nullptr) parse.index->poolUsed = int32_t(parse.freeNode - pool);
}

// insertPosition, with the pool cursor in the parse.
inline int32_t insertAt(Parse &parse, const uint8_t *window, int32_t position) {
    if (parse.freeNode == parse.poolEnd) {
        syncPool(parse);
        const int32_t status = openNextPool(parse.index);
        if (status < 0) return status;
        parse.freeNode = currentPoolOf(parse.index);
        parse.poolEnd = parse.freeNode + parse.index->poolCapacity;
    }
    linkNode(parse.index, parse.freeNode++, window + position, position);
    return 0;
}

// The longest match for pos among the first MAX_CHAIN_PROBES nodes of its chain,
// the nearest of equal ones, the walk ending early at GOOD_ENOUGH_MATCH; 0 when
// no node has pos's prefix.
inline int32_t longestMatch(const uint8_t *window, const MatchNode *node, uint32_t key, int32_t pos,
                            int32_t limit, int32_t *distance) {
    int32_t best = 0;
    int32_t probes = MAX_CHAIN_PROBES;
    // Until a first node with the same prefix.
    for (; node != nullptr && probes > 0; probes--, node = node->next) {
        if (node->prefix != key) continue;
        best = matchLength(window, pos, node->position, limit);
        *distance = pos - node->position;
        probes--;
        node = node->next;
        break;
    }
    if (best == 0) return 0;
    // Then only a node that also matches the byte at best can be longer: that one
    // byte rejects most of them before any compare. The walk ends once best
    // reaches GOOD_ENOUGH_MATCH or the limit.
    const int32_t enough = limit < GOOD_ENOUGH_MATCH ? limit : GOOD_ENOUGH_MATCH;
    if (best >= enough) return best;
    const uint8_t *target = window + pos;
    if (best == MIN_MATCH) {
        // While best is 3, one four-byte compare at the node's position checks
        // the prefix and the byte at best together; a node that passes it gives
        // a longer match. The four bytes lie inside the block: best < limit.
        uint32_t wanted4;
        memcpy(&wanted4, target, 4);
        for (; node != nullptr && probes > 0; probes--, node = node->next) {
            uint32_t bytes4;
            memcpy(&bytes4, window + node->position, 4);
            if (bytes4 != wanted4) continue;
            best = matchLength(window, pos, node->position, limit);
            *distance = pos - node->position;
            probes--;
            node = node->next;
            break;
        }
        if (best >= enough) return best;
    }
    const uint8_t *probe = window + best;  // probe[q] is the byte at best of a match at q
    uint8_t wanted = target[best];
    for (; node != nullptr && probes > 0; probes--, node = node->next) {
        if (node->prefix != key || probe[node->position] != wanted) continue;
        const int32_t length = matchLength(window, pos, node->position, limit);
        if (length > best) {
            best = length;
            *distance = pos - node->position;
            if (best >= enough) break;
            probe = window + best;
            wanted = target[best];
        }
    }
    return best;
}

// Greedy parse of the block into the symbol buffer. Whenever position p is
// looked up the index holds exactly positions 0..p-3, so the nearest candidate
// is at distance 3; the tail of the block inserts nothing.
int32_t parseBlock(DeflateStream *stream, int32_t blockSize) {
    MatchIndex *index = stream->matchIndex;
    Parse parse{stream->symbols, stream->literalTree->entries, stream->distanceTree->entries, 0, 0, index,
                nullptr, nullptr};
    if (MatchNode *pool = currentPoolOf(index)) {
        parse.freeNode = pool + index->poolUsed;
        parse.poolEnd = pool + index->poolCapacity;
    }
    auto finish = [&](int32_t status) {
        syncPool(parse);
        stream->literalTree->totalCount += parse.literalTotal;
        stream->distanceTree->totalCount += parse.distanceTotal;
        stream->symbolCount = int32_t(parse.out - stream->symbols);
        return status;
    };
    const uint8_t *window = stream->window;
    int32_t pos = 0;
    const int32_t head = blockSize < MIN_MATCH ? blockSize : MIN_MATCH;
    for (; pos < head; pos++) putLiteral(parse, window[pos]);
    if (pos == MIN_MATCH) {
        const int32_t status = insertAt(parse, window, 0);
        if (status < 0) return finish(status);
    }
    parse.literals[END_OF_BLOCK].frequency++;
    parse.literalTotal++;

    const int32_t parseLimit = stream->parseLimit;
    while (pos < parseLimit) {
        const uint32_t key = prefixOf(window + pos);
        const MatchNode *node = index->heads[prefixHashOf(key)];
        // The next position's chain head, and its first node, on their way into
        // the cache while this position's chain is walked (a null head is never
        // read through: a prefetch does not fault).
        if (pos + 1 < parseLimit) __builtin_prefetch(index->heads[prefixHashOf(prefixOf(window + pos + 1))]);
        int32_t best = 0;
        int32_t bestDistance = 0;
        if (node != nullptr) {
            const int32_t limit = blockSize - pos < MAX_MATCH ? blockSize - pos : MAX_MATCH;
            best = longestMatch(window, node, key, pos, limit, &bestDistance);
        }
        if (best >= MIN_MATCH) {
            putMatch(parse, best, bestDistance);
            // Every position the match covers goes into the index, each once the
            // parse has passed it by three.
            for (const int32_t end = pos + best; pos < end;) {
                pos++;
                const int32_t status = insertAt(parse, window, pos - 3);
                if (status < 0) return finish(status);
            }
        } else {
            putLiteral(parse, window[pos]);
            pos++;
            const int32_t status = insertAt(parse, window, pos - 3);
            if (status < 0) return finish(status);
        }
    }
    for (; pos < blockSize; pos++) putLiteral(parse, window[pos]);
    return finish(0);
}

// Counts the code-length symbols of the first count lengths of tree, exactly as
// the writer will send them.
void countCodeLengthSymbols(HuffmanTree *codeLengths, const HuffmanTree *tree, int32_t count) {
    int32_t cursor = 0;
    CodeLengthSymbol next;
    while (nextLengthCode(tree, &cursor, count, &next)) countSymbol(codeLengths, next.symbol);
}

// BLOCK_SETUP: everything before the first bit of the block. Writes no output,
// so on failure it gives back the block's storage and a retry starts afresh.
int32_t setUpBlock(DeflateStream *stream, int32_t blockSize) {
    stream->parseLimit = blockSize - 2;
    if (stream->symbolBlock == nullptr) {
        stream->symbolCapacity = SYMBOL_CAPACITY;
        void *block = HostAllocBuffer(SYMBOL_CAPACITY * sizeof(uint16_t), HOST_NO_FILL);
        if (block == nullptr) return ERR_OUT_OF_MEMORY;
        stream->symbolBlock = block;
        stream->symbols = static_cast<uint16_t *>(block);
        stream->symbolCount = 0;
    }
    stream->matchIndex = createMatchIndex();
    if (stream->matchIndex == nullptr) return ERR_OUT_OF_MEMORY;
    stream->literalTree = createHuffmanTree(LITERAL_ALPHABET_SIZE);
    if (stream->literalTree == nullptr) return ERR_OUT_OF_MEMORY;
    stream->distanceTree = createHuffmanTree(DISTANCE_ALPHABET_SIZE);
    if (stream->distanceTree == nullptr) return ERR_OUT_OF_MEMORY;

    int32_t status = parseBlock(stream, blockSize);
    if (status < 0) return status;

    status = buildHuffmanCode(stream->literalTree, 0);
    if (status < 0) return status;
    status = buildHuffmanCode(stream->distanceTree, 0);
    if (status < 0) return status;
    stream->codeLengthTree = createHuffmanTree(CODE_LENGTH_ALPHABET_SIZE);
    if (stream->codeLengthTree == nullptr) return ERR_OUT_OF_MEMORY;

    // The highest symbol with a code gives each count; the scans stop at the
    // lowest count a header can carry.
    const SymbolEntry *literals = stream->literalTree->entries;
    int32_t highestLiteral = LITERAL_LENGTH_SYMBOLS - 1;
    while (highestLiteral >= int32_t(FIRST_LENGTH_CODE) && literals[highestLiteral].length == 0) highestLiteral--;
    stream->literalCount = uint16_t(highestLiteral + 1);  // 257 when 257..285 are all unused
    const SymbolEntry *distances = stream->distanceTree->entries;
    int32_t highestDistance = DISTANCE_VALUES - 1;
    while (highestDistance >= 1 && distances[highestDistance].length == 0) highestDistance--;
    stream->distanceCount = uint16_t(highestDistance + 1);  // 1 when no distance has a code

    countCodeLengthSymbols(stream->codeLengthTree, stream->literalTree, stream->literalCount);
    countCodeLengthSymbols(stream->codeLengthTree, stream->distanceTree, stream->distanceCount);
    status = buildHuffmanCode(stream->codeLengthTree, 1);
    if (status < 0) return status;

    tabulateCodes(stream->literalTree->codeList, stream->literalCodes, LITERAL_LENGTH_VALUES);
    tabulateCodes(stream->distanceTree->codeList, stream->distanceCodes, DISTANCE_VALUES);
    tabulateCodes(stream->codeLengthTree->codeList, stream->codeLengthCodes, CODE_LENGTH_SYMBOLS);

    const SymbolEntry *codeLengths = stream->codeLengthTree->entries;
    int32_t place = CODE_LENGTH_SYMBOLS - 1;
    while (place >= 4 && codeLengths[CODE_LENGTH_ORDER[place]].length == 0) place--;
    stream->codeLengthCount = uint16_t(place + 1);
    return 0;
}

// After the last symbol: the end-of-block code, the release of the block's
// storage, the window shift and the next stream state, in the same call.
int32_t completeBlock(DeflateStream *stream, int32_t blockSize) {
    const uint32_t endOfBlock = stream->literalCodes[END_OF_BLOCK];
    releaseBlockStorage(stream);
    bool inputRanOut = false;
    if (stream->lastBlock) {
        stream->state = STREAM_FLUSH;
    } else {
        stream->windowBytes -= blockSize;
        stream->windowFill = stream->windowBytes;
        if (stream->windowBytes > 0) {
            memmove(stream->window, stream->window + blockSize, size_t(stream->windowBytes));
            inputRanOut = stream->availIn == 0;
        }
        stream->state = STREAM_FILL;
    }
    stream->blockState = BLOCK_SETUP;
    if (putBits(stream, codeBits(endOfBlock), codeWidth(endOfBlock))) {
        stream->needInputPending = inputRanOut ? 1 : 0;
        return DS_OUTPUT_FULL;
    }
    stream->needInputPending = 0;
    return inputRanOut ? DS_NEED_INPUT : DS_BLOCK_DONE;
}

}  // namespace

void releaseBlockStorage(DeflateStream *stream) {
    releaseHuffmanTree(&stream->literalTree);
    releaseHuffmanTree(&stream->distanceTree);
    releaseHuffmanTree(&stream->codeLengthTree);
    releaseMatchIndex(&stream->matchIndex);
}

int32_t encodeBlock(DeflateStream *stream) {
    const int32_t blockSize = blockSizeOf(stream);
    if (stream->blockState == BLOCK_SETUP) {
        const int32_t status = setUpBlock(stream, blockSize);
        if (status < 0) {
            releaseBlockStorage(stream);
            return status;
        }
        stream->blockState = BLOCK_HEADER;
    }
    const int32_t written = writeBlock(stream);
    if (written != DS_BLOCK_DONE) return written;
    return completeBlock(stream, blockSize);
}
