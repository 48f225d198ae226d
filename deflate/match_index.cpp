// match_index.cpp: the making and release of a block's match index, and the
// insertion of the positions a match covers.
#include "deflate/match_index.h"

#include <string.h>

#include "filter/host_runtime.h"
#include "zstream/deflate_stream.h"

#ifdef IMGDEFL_MATCH_SSE2
#include <emmintrin.h>
// The helpers that insertRunSse2 inlines: its target, for the 32-bit compiler.
#define IMGDEFL_MATCH_TARGET [[gnu::target("sse2")]]
#else
#define IMGDEFL_MATCH_TARGET
#endif

MatchIndex *createMatchIndex() {
    auto *index = static_cast<MatchIndex *>(HostAlloc(sizeof(MatchIndex), HOST_ZERO_FILL));
    if (index == nullptr) return nullptr;
    // Zero-filled heads are empty chains. The links and skips need no fill: a
    // node's are written when its position is inserted, before any walk can
    // reach it; only NO_NODE's, which an insertion reads as the link of an
    // empty chain's head, are set here.
    index->heads = static_cast<uint16_t *>(HostAlloc(HASH_SIZE * sizeof(uint16_t), HOST_ZERO_FILL));
    if (index->heads != nullptr)
        index->links = static_cast<uint16_t *>(HostAlloc(2 * LINK_COUNT * sizeof(uint16_t), HOST_NO_FILL));
    if (index->links == nullptr) {
        releaseMatchIndex(&index);
        return nullptr;
    }
    index->links[NO_NODE] = NO_NODE;
    skipsOf(index)[NO_NODE] = NO_NODE;
    return index;
}

void releaseMatchIndex(MatchIndex **holder) {
    MatchIndex *index = *holder;
    if (index == nullptr) return;
    if (index->heads != nullptr) (void)HostFree(index->heads);
    if (index->links != nullptr) (void)HostFree(index->links);
    (void)HostFree(index);
    *holder = nullptr;
}

namespace {

// The longest distance between repeats that a periodic stretch may have: a
// pixel of up to eight bytes.
constexpr uint32_t MAX_PERIOD = 8;
// A stretch shorter than this goes the ordinary way: its set-up would cost
// more than it saves.
constexpr int32_t MIN_STRETCH = 16;
static_assert(MIN_STRETCH >= 2 * int32_t(MAX_PERIOD), "a stretch's skips look up its first two periods only");

// The index of the first differing byte of the eight at here and back, if any
// differs: here + 8 otherwise.
inline int32_t firstDifference8(const uint8_t *window, int32_t here, uint32_t period) {
    uint64_t bytes;
    uint64_t before;
    memcpy(&bytes, window + here, 8);
    memcpy(&before, window + here - period, 8);
    const uint64_t diff = bytes ^ before;
    if (diff == 0) return here + 8;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return here + (__builtin_clzll(diff) >> 3);
#else
    return here + (__builtin_ctzll(diff) >> 3);
#endif
}

// The first y of [from, to) whose byte differs from the byte period before it,
// or to; eight bytes a step. The last step, short of eight, compares the eight
// bytes that end at to: those before y are known equal already, so the first
// difference among them is the first from y on, and no byte loop with a
// length the branch predictor cannot know ends the scan.
int32_t periodicUntil(const uint8_t *window, int32_t from, int32_t to, uint32_t period) {
    if (to - from < 8) {
        int32_t y = from;
        while (y < to && window[y] == window[y - period]) y++;
        return y;
    }
    int32_t y = from;
    for (; to - y > 8; y += 8) {
        const int32_t differs = firstDifference8(window, y, period);
        if (differs != y + 8) return differs;
    }
    const int32_t differs = firstDifference8(window, to - 8, period);
    return differs < to ? differs : to;
}

// to[i] = value + i for i below count: eight a store in SSE2 when wide, the
// last eight stored again (the same values where they overlap) rather than
// one at a time.
template <bool wide>
IMGDEFL_MATCH_TARGET inline void fillRamp(uint16_t *to, uint32_t value, uint32_t count) {
    uint32_t i = 0;
#ifdef IMGDEFL_MATCH_SSE2
    if constexpr (wide) {
        if (count >= 8) {
            const __m128i steps = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
            __m128i ramp = _mm_add_epi16(_mm_set1_epi16(int16_t(value)), steps);
            for (; count - i > 8; i += 8) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i), ramp);
                ramp = _mm_add_epi16(ramp, _mm_set1_epi16(8));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + count - 8),
                             _mm_add_epi16(_mm_set1_epi16(int16_t(value + count - 8)), steps));
            return;
        }
    }
#endif
    for (; i < count; i++) to[i] = uint16_t(value + i);
}

// Flat colour repeats one pixel of a few bytes: every byte equals the byte one
// pixel back, so every position's three bytes equal those of the position
// period back, and the chains of the period hashes of a pixel interleave. If
// the run from first on is such a stretch, continuing the chains of the
// period positions before it, each of its positions links to the one period
// back and skips to the one three periods back; only the first two periods'
// skips (which reach into the chains before the stretch) and the last period
// heads need a look-up. Links positions first .. (the end of
// the stretch) - 1 so, the same as one by one, and returns the end of the
// stretch; first when the run does not begin with one, of at least MIN_STRETCH
// positions. The three bytes of each position up to end lie within the block;
// repeat is the run's (insertRunWide): a stretch of that period ends at end.
template <bool wide>
IMGDEFL_MATCH_TARGET int32_t linkPeriodicStretch(MatchIndex *index, const uint8_t *window, int32_t first, int32_t end,
                                                 uint32_t repeat) {
    if (end - first < MIN_STRETCH) return first;
    uint16_t *heads = index->heads;
    const uint32_t node = uint32_t(first) + 1;
    const uint32_t newest = heads[prefixHashOf(prefixOf(window + first))];
    const uint32_t period = node - newest;  // newest < node: only passed positions are in the index
    if (newest == NO_NODE || period > MAX_PERIOD) return first;
    // Positions whose three bytes all lie in the stretch. A match whose
    // distance is the period has made the stretch: it lasts to the run's end.
    const int32_t stop = period == repeat ? end : periodicUntil(window, first, end + 2, period) - 2;
    if (stop - first < MIN_STRETCH) return first;
    // Each of the first period positions must continue the chain of the one
    // period back, as the first does: no position between them has its hash.
    for (uint32_t k = 1; k < period; k++)
        if (heads[prefixHashOf(prefixOf(window + first + k))] != node + k - period) return first;
    uint16_t *links = index->links;
    uint16_t *skips = skipsOf(index);
    const uint32_t last = uint32_t(stop);  // the node of position stop - 1
    const uint32_t count = last + 1 - node;  // at least MIN_STRETCH, so at least two periods
    fillRamp<wide>(links + node, node - period, count);
    // Three steps from a node of the first period end two links into the
    // chains before the stretch, from the second period one link; from the
    // third period on, all three steps stay in the stretch.
    for (uint32_t n = node; n < node + period; n++) skips[n] = skipBelow(links, n - period);
    for (uint32_t n = node + period; n < node + 2 * period; n++) skips[n] = links[n - 2 * period];
    fillRamp<wide>(skips + node + 2 * period, node - period, count - 2 * period);
    for (uint32_t n = last + 1 - period; n <= last; n++)
        heads[prefixHashOf(prefixOf(window + nodePosition(n)))] = uint16_t(n);
    return stop;
}

}  // namespace

void insertRunPlain(MatchIndex *index, const uint8_t *window, int32_t first, int32_t count, uint32_t repeat) {
    const int32_t end = first + count;
    int32_t p = linkPeriodicStretch<false>(index, window, first, end, repeat);
    // Six hashes from one eight-byte word, each the prefixHashOf of the word
    // shifted to its position.
    for (; end - p >= 6 && p + 8 <= WINDOW_SIZE; p += 6) {
        uint64_t word;
        memcpy(&word, window + p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        for (int32_t k = 0; k < 6; k++) linkPosition(index, prefixHashOf(uint32_t(word >> (8 * k))), p + k);
    }
    for (; p < end; p++) insertPosition(index, window + p, p);
}

#ifdef IMGDEFL_MATCH_SSE2
[[gnu::target("sse2")]] void insertRunSse2(MatchIndex *index, const uint8_t *window, int32_t first,
                                           int32_t count, uint32_t repeat) {
    uint16_t *heads = index->heads;
    uint16_t *links = index->links;
    uint16_t *skips = skipsOf(index);
    const __m128i zero = _mm_setzero_si128();
    const __m128i steps = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const int32_t end = first + count;
    int32_t p = linkPeriodicStretch<true>(index, window, first, end, repeat);
    uint16_t hashes[8];
    // Sixteen bytes give the three bytes of eight positions, widened to 16-bit
    // lanes: b0 + b1 << 4 + b2 << 7 by lane, the same as prefixHash. A short
    // run takes the first of the eight.
    while (p < end && p + 16 <= WINDOW_SIZE) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + p));
        const __m128i b0 = _mm_unpacklo_epi8(bytes, zero);
        const __m128i b1 = _mm_unpacklo_epi8(_mm_srli_si128(bytes, 1), zero);
        const __m128i b2 = _mm_unpacklo_epi8(_mm_srli_si128(bytes, 2), zero);
        const __m128i hash = _mm_xor_si128(_mm_xor_si128(b0, _mm_slli_epi16(b1, 4)), _mm_slli_epi16(b2, 7));
        const uint32_t node = uint32_t(p) + 1;
        const int32_t n = end - p < 8 ? end - p : 8;
        if (n == 8) {
            // A flat run: eight equal hashes whose chain's newest node is
            // position p - 1. Each then links to the position before it and
            // skips to the one three before it (the first two to nodes down
            // the chain of p - 1), and the head ends at the last: the same as
            // one by one, without a head load each.
            const uint32_t h0 = uint32_t(_mm_cvtsi128_si32(hash)) & 0xFFFF;
            const __m128i broadcast = _mm_shuffle_epi32(_mm_shufflelo_epi16(hash, 0), 0);
            const uint32_t newest = heads[h0];
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(hash, broadcast)) == 0xFFFF && newest == node - 1) {
                const __m128i before = _mm_add_epi16(_mm_set1_epi16(int16_t(node - 1)), steps);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(links + node), before);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(skips + node),
                                 _mm_sub_epi16(before, _mm_set1_epi16(2)));
                skips[node + 1] = links[node - 1];
                skips[node] = skipBelow(links, node - 1);
                heads[h0] = uint16_t(node + 7);
                p += 8;
                continue;
            }
            // A chain whose newest node is a pixel or less back, and sixteen
            // bytes equal to those a pixel before them: perhaps a stretch of
            // flat colour begins here, in the middle of the run.
            const uint32_t period = node - newest;
            if (newest != NO_NODE && period <= MAX_PERIOD) {
                const __m128i back = _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + p - period));
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, back)) == 0xFFFF) {
                    const int32_t stop = linkPeriodicStretch<true>(index, window, p, end, repeat);
                    if (stop != p) {
                        p = stop;
                        continue;
                    }
                }
            }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(hashes), hash);
        for (int32_t k = 0; k < n; k++) {
            uint16_t *head = &heads[hashes[k]];
            const uint16_t older = *head;
            links[node + uint32_t(k)] = older;
            skips[node + uint32_t(k)] = skipBelow(links, older);
            *head = uint16_t(node + uint32_t(k));
        }
        p += n;
    }
    for (; p < end; p++) insertPosition(index, window + p, p);
}
#endif

void insertRunWide(MatchIndex *index, const uint8_t *window, int32_t first, int32_t count, uint32_t repeat) {
#ifdef IMGDEFL_MATCH_SSE2
    insertRunSse2(index, window, first, count, repeat);
#else
    insertRunPlain(index, window, first, count, repeat);
#endif
}
