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
#include "zstream/engine_results.h"

// SSE2 is the baseline of every processor either build runs on (x86-64, and
// the 32-bit DLL's); the 32-bit compiler is told so for the parse's functions,
// which compare match candidates sixteen bytes at a time.
#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define IMGDEFL_PARSE_SSE2 1
#define IMGDEFL_PARSE_TARGET [[gnu::target("sse2")]]
#else
#define IMGDEFL_PARSE_TARGET
#endif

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
// Sixteen bytes at a time (SSE2) or eight while the limit leaves room, the
// first differing byte found from the lowest bit of their difference; the
// loads never pass pos + limit, which lies inside the block.
IMGDEFL_PARSE_TARGET [[gnu::always_inline]] inline int32_t matchLength(const uint8_t *window, int32_t pos, int32_t q,
                                                                   int32_t limit) {
    int32_t length = MIN_MATCH;
    const uint8_t *a = window + pos;
    const uint8_t *b = window + q;
#ifdef IMGDEFL_PARSE_SSE2
    // Unrolled, the 32-bit compiler parks one operand of each compare in a
    // stack slot (a store and its reload every sixteen bytes): a rolled loop
    // keeps both in registers. The 64-bit build unrolls it well.
#if defined(__i386__)
#pragma GCC unroll 1
#endif
    while (length + 16 <= limit) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + length));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + length));
        const uint32_t same = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (same != 0xFFFF) return length + __builtin_ctz(~same);
        length += 16;
    }
#endif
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
// buffer do not force the compiler to reload it: counts go to the trees when
// the parse ends.
struct Parse {
    uint16_t *out;              // next symbol buffer entry: the next match record
    SymbolEntry *literals;      // entries of the literal/length tree
    SymbolEntry *distances;     // entries of the distance tree
    uint32_t literalTotal;      // symbols counted into literals, not yet in the tree's totalCount:
                                // from the block's size on, one less for each byte a match covers
                                // beyond its first, so that a literal adds nothing
    uint32_t distanceTotal;     // the same for distances
};

// A literal is only counted: the writer reads it from the window.
inline void putLiteral(Parse &parse, uint8_t byte) { parse.literals[byte].frequency++; }

// The match of length bytes at window position pos, distance back.
inline void putMatch(Parse &parse, int32_t pos, int32_t length, int32_t distance) {
    const uint32_t lengthSymbol = LENGTH_CODES.code[length];
    uint16_t extra;
    uint8_t hasExtra;
    const uint32_t code = distanceCode(uint16_t(distance), &extra, &hasExtra);
    parse.out[MATCH_POSITION] = uint16_t(pos);
    parse.out[MATCH_HEAD] = matchHead(length, code);
    parse.out[MATCH_EXTRA] = extra;
    parse.out += MATCH_RECORD_ENTRIES;
    parse.literals[lengthSymbol].frequency++;
    parse.literalTotal -= uint32_t(length - 1);
    parse.distances[code].frequency++;
    parse.distanceTotal++;
}

inline uint32_t load32(const uint8_t *bytes) {
    uint32_t word;
    memcpy(&word, bytes, 4);
    return word;
}

// The state of a chain walk (longestMatch) past its first candidate: the node
// tested last, a, the two after it and a's skip; the probes left less one;
// the best length and its distance.
struct WalkState {
    uintptr_t a, b, c, d;
    int32_t left;
    int32_t best;
    int32_t distance;
};

template <typename Word>
inline Word loadWord(const uint8_t *bytes) {
    Word word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

// The walk from the node after walk.a on, each node rejected unless its
// sizeof(Word) bytes ending at best and its four bytes at its position are
// those of pos (best at least sizeof(Word) - 1 on entry): true once best has
// reached until (unless 0) with the walk not over, walk then at the node where
// it goes on; false when the walk is over. Inline in longestMatch, so that its
// state stays in registers; until a constant, so that a walk to the end holds
// nothing for it.
template <typename Word, int32_t until>
IMGDEFL_PARSE_TARGET [[gnu::always_inline]] inline bool walkOn(const uint8_t *window, const uint16_t *skips,
                                                             int32_t pos, int32_t limit, int32_t enough,
                                                             WalkState &walk) {
    constexpr int32_t back = int32_t(sizeof(Word)) - 1;
    const uintptr_t nodeBytes = uintptr_t(window) - 1;
    auto bytesAt = [](uintptr_t address) { return load32(reinterpret_cast<const uint8_t *>(address)); };
    auto endAt = [](uintptr_t address) { return loadWord<Word>(reinterpret_cast<const uint8_t *>(address)); };
    const uint8_t *target = window + pos;
    const uint32_t wanted4 = load32(target);
    uintptr_t a = walk.a, b = walk.b, c = walk.c, d = walk.d;
    int32_t left = walk.left;
    int32_t best = walk.best;
    int32_t distance = walk.distance;
    Word wantedEnd = loadWord<Word>(target + best - back);  // the bytes best - back .. best
    // The bytes of node n that end at best.
    uintptr_t endBytes = nodeBytes + uintptr_t(best - back);
    bool over = true;
    // Each node: the skip of a (the node three after it) read into d before
    // the test, as in the first part of the walk.
    for (;;) {
        a = b, b = c, c = d;
        d = skips[a];
        if (endAt(endBytes + a) == wantedEnd && bytesAt(nodeBytes + a) == wanted4) {
            const int32_t length = matchLength(window, pos, nodePosition(uint32_t(a)), limit);
            if (length > best) {
                best = length;
                distance = pos - nodePosition(uint32_t(a));
                if (best >= enough) break;
                if constexpr (until != 0) {
                    if (best >= until) {
                        if ((int32_t(b - 1) | left) >= 0) {
                            left--;
                            over = false;
                        }
                        break;
                    }
                }
                wantedEnd = loadWord<Word>(target + best - back);
                endBytes = nodeBytes + uintptr_t(best - back);
            }
        }
        if ((int32_t(b - 1) | left) < 0) break;
        left--;
    }
    walk = WalkState{a, b, c, d, left, best, distance};
    return !over;
}

// The longest match for pos among the first MAX_CHAIN_PROBES nodes of its chain,
// starting at node (not NO_NODE), the nearest of equal ones, the walk ending
// early at GOOD_ENOUGH_MATCH; 0 when no node has pos's prefix key. Every node
// visited counts as a probe, whatever its bytes.
//
// The walk keeps the node it tests and the two after it, and asks for the
// node after those (the tested node's skip) before it tests: the chain's loads
// come three at a time instead of each waiting for the one before. One test
// per node ends the walk at the end of its chain or of its probes: left counts
// the nodes the walk may still visit after the current one, less one, so that
// it and the next reference less one are both negative exactly when the walk
// must stop, and so is their OR.
IMGDEFL_PARSE_TARGET inline int32_t longestMatch(const uint8_t *window, const MatchIndex *index, uint32_t node, uint32_t key,
                            int32_t pos, int32_t limit, int32_t *distance) {
    const uint16_t *links = index->links;
    const uint16_t *skips = skipsOf(index);
    // The bytes of node n start at nodeBytes + n (its position is n - 1): each
    // test addresses the window with the reference as the links hold it. Kept
    // as an address, not as a pointer, since it lies one byte before the window.
    const uintptr_t nodeBytes = uintptr_t(window) - 1;
    auto prefixAt = [](uintptr_t address) { return prefixOf(reinterpret_cast<const uint8_t *>(address)); };
    int32_t left = MAX_CHAIN_PROBES - 2;
    // Until a first node with the same prefix: a is tested, b and c follow
    // it, and d, the skip of a, is read before the test. The third node comes
    // from the second's link (NO_NODE's link is NO_NODE). Rolled, with the
    // references copied down at each node: unrolled so that they change roles
    // instead, the walk's four references and the parse around it no longer
    // fit in the registers, and the spills cost more than the copies. The
    // references are as wide as an address: a 32-bit one that indexes the
    // skips and the window costs the 64-bit build a widening copy of a at
    // every node, one instruction in eleven.
    uintptr_t a = node;
    uintptr_t b = links[node];
    uintptr_t c = links[b];
    uintptr_t d;
    for (;;) {
        d = skips[a];
        if (prefixAt(nodeBytes + a) == key) break;
        if ((int32_t(b - 1) | left) < 0) return 0;
        left--;
        a = b, b = c, c = d;
    }
    node = a;
    int32_t best = matchLength(window, pos, nodePosition(node), limit);
    *distance = pos - nodePosition(node);
    // Then only a node that also matches the bytes up to best can be longer:
    // the four bytes at the node's position and the word that ends at best
    // reject most of them before any compare (and check the prefix too, best
    // being at least 3). The walk ends once best reaches GOOD_ENOUGH_MATCH or
    // the limit. Every load lies inside the block: best < limit.
    const int32_t enough = limit < GOOD_ENOUGH_MATCH ? limit : GOOD_ENOUGH_MATCH;
    if (best >= enough || (int32_t(b - 1) | left) < 0) return best;
    WalkState walk{a, b, c, d, left, best, *distance};
    walk.left--;
#if UINTPTR_MAX > 0xFFFFFFFFu
    // A word of four bytes until best reaches 7, then of eight (the bytes
    // best - 7 .. best): one compare still, and the middle of a longer best is
    // checked as well, so that fewer nodes pass the test only to fall short
    // in the compare (on flat colour with noise, half of those that pass).
    // The 32-bit build keeps the four bytes, one load and compare a node.
    if (best >= 7 || walkOn<uint32_t, 7>(window, skips, pos, limit, enough, walk))
        walkOn<uint64_t, 0>(window, skips, pos, limit, enough, walk);
#else
    walkOn<uint32_t, 0>(window, skips, pos, limit, enough, walk);
#endif
    *distance = walk.distance;
    return walk.best;
}

// Greedy parse of the block into the symbol buffer. Whenever position p is
// looked up the index holds exactly positions 0..p-3, so the nearest candidate
// is at distance 3; the tail of the block inserts nothing.
IMGDEFL_PARSE_TARGET void parseBlock(DeflateStream *stream, int32_t blockSize) {
    // A copy of the index's record, whose address the parse keeps to itself
    // (but for the calls of a long match's insertion): its two pointers stay
    // in registers through the stores into the chains and the counts.
    MatchIndex chains = *stream->matchIndex;
    MatchIndex *index = &chains;
    Parse parse{stream->symbols, stream->literalTree->entries, stream->distanceTree->entries, uint32_t(blockSize), 0};
    const uint8_t *window = stream->window;
    int32_t pos = 0;
    const int32_t head = blockSize < MIN_MATCH ? blockSize : MIN_MATCH;
    for (; pos < head; pos++) putLiteral(parse, window[pos]);
    if (pos == MIN_MATCH) insertPosition(index, window, 0);
    parse.literals[END_OF_BLOCK].frequency++;
    parse.literalTotal++;

    const int32_t parseLimit = stream->parseLimit;
    auto hashAt = [window](int32_t p) { return prefixHashOf(prefixOf(window + p)); };
    // The hashes of the two positions before pos, the next ones a literal
    // inserts, and of pos itself, carried from step to step: a literal computes
    // one hash, that of the position after it.
    uint32_t hashBefore2 = 0, hashBefore1 = 0, hashHere = 0;
    if (pos < parseLimit) {
        hashBefore2 = hashAt(pos - 2);
        hashBefore1 = hashAt(pos - 1);
        hashHere = hashAt(pos);
    }
    while (pos < parseLimit) {
        int32_t best = 0;
        int32_t bestDistance = 0;
        uint32_t hashNext;
        // A run of literals: each step looks its position up, and inserts the
        // position two before it when no match is found.
        for (;;) {
            const uint32_t node = chains.heads[hashHere];
            // The next position's chain head on its way into the cache while
            // this position's chain is walked. Its hash comes from the four
            // bytes at pos, which lie in the window at the parse's last
            // position too (the fourth then lies past the block's bytes: that
            // hash only serves the prefetch).
            uint32_t word = load32(window + pos);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            word = __builtin_bswap32(word);
#endif
            hashNext = prefixHashOf(word >> 8);
            __builtin_prefetch(&chains.heads[hashNext]);
            if (node != NO_NODE) {
                const int32_t limit = blockSize - pos < MAX_MATCH ? blockSize - pos : MAX_MATCH;
                best = longestMatch(window, index, node, prefixOf(window + pos), pos, limit, &bestDistance);
                if (best >= MIN_MATCH) break;
            }
            putLiteral(parse, window[pos]);
            linkPosition(index, hashBefore2, pos - 2);
            pos++;
            hashBefore2 = hashBefore1;
            hashBefore1 = hashHere;
            hashHere = hashNext;
            if (pos >= parseLimit) break;
        }
        if (best < MIN_MATCH) break;
        putMatch(parse, pos, best, bestDistance);
        // Every position the match covers goes into the index, each once the
        // parse has passed it by three: pos - 2 .. pos + best - 3. The first
        // four hashes are at hand (pos + 1's too, since a match of four or
        // more ends three positions or more before the block's end).
        linkPosition(index, hashBefore2, pos - 2);
        linkPosition(index, hashBefore1, pos - 1);
        linkPosition(index, hashHere, pos);
        if (best > MIN_MATCH) {
            linkPosition(index, hashNext, pos + 1);
            insertRun(index, window, pos + 2, best - 4, uint32_t(bestDistance));
        }
        pos += best;
        if (pos < parseLimit) {
            hashBefore2 = hashAt(pos - 2);
            hashBefore1 = hashAt(pos - 1);
            hashHere = hashAt(pos);
        }
    }
    for (; pos < blockSize; pos++) putLiteral(parse, window[pos]);
    stream->literalTree->totalCount += parse.literalTotal;
    stream->distanceTree->totalCount += parse.distanceTotal;
    stream->symbolCount = int32_t(parse.out - stream->symbols);
}

// Counts the code-length symbols of the first count lengths of tree, exactly as
// the writer will send them.
void countCodeLengthSymbols(HuffmanTree *codeLengths, const HuffmanTree *tree, int32_t count) {
    uint8_t lengths[GATHERED_LENGTHS_SIZE];
    gatherCodeLengths(tree, count, lengths);
    int32_t cursor = 0;
    CodeLengthSymbol next;
    while (nextLengthCode(lengths, &cursor, count, &next)) countSymbol(codeLengths, next.symbol);
}

// BLOCK_SETUP: everything before the first bit of the block. Writes no output,
// so on failure it gives back the block's storage and a retry starts afresh.
int32_t setUpBlock(DeflateStream *stream, int32_t blockSize) {
    stream->parseLimit = blockSize - 2;
    if (takeSymbolBuffer(stream) < 0) return ERR_OUT_OF_MEMORY;
    stream->matchIndex = createMatchIndex();
    if (stream->matchIndex == nullptr) return ERR_OUT_OF_MEMORY;
    stream->literalTree = createHuffmanTree(LITERAL_ALPHABET_SIZE);
    if (stream->literalTree == nullptr) return ERR_OUT_OF_MEMORY;
    stream->distanceTree = createHuffmanTree(DISTANCE_ALPHABET_SIZE);
    if (stream->distanceTree == nullptr) return ERR_OUT_OF_MEMORY;

    parseBlock(stream, blockSize);

    int32_t status = buildHuffmanCode(stream->literalTree, 0);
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

int32_t takeSymbolBuffer(DeflateStream *stream) {
    if (stream->symbolBlock != nullptr) return 0;
    stream->symbolCapacity = SYMBOL_CAPACITY;
    void *block = HostAllocBuffer(SYMBOL_CAPACITY * sizeof(uint16_t), HOST_NO_FILL);
    if (block == nullptr) return ERR_OUT_OF_MEMORY;
    stream->symbolBlock = block;
    stream->symbols = static_cast<uint16_t *>(block);
    stream->symbolCount = 0;
    return 0;
}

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
    const int32_t written = writeBlock(stream, blockSize);
    if (written != DS_BLOCK_DONE) return written;
    return completeBlock(stream, blockSize);
}
