// png_filter.cpp: the five filters and the per-row choice. Samples are
// filtered byte by byte whatever their depth, as PNG defines it.
#include "host/cli/image/png_filter.h"

#include <string.h>

#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr const char *FILTER_NAMES[] = {"none", "sub", "up", "average", "paeth", "adaptive"};

// The distances from the estimate left + above - aboveLeft, written without
// the estimate and without branches, so that a run of bytes becomes vector
// instructions: to left |above - aboveLeft|, to above |left - aboveLeft|, to
// aboveLeft |left + above - 2 aboveLeft|.
inline uint8_t paethPredictor(uint8_t left, uint8_t above, uint8_t aboveLeft) {
    const int toAboveLeftFromAbove = int(above) - int(aboveLeft);
    const int toAboveLeftFromLeft = int(left) - int(aboveLeft);
    const int toLeft = toAboveLeftFromAbove < 0 ? -toAboveLeftFromAbove : toAboveLeftFromAbove;
    const int toAbove = toAboveLeftFromLeft < 0 ? -toAboveLeftFromLeft : toAboveLeftFromLeft;
    const int both = toAboveLeftFromAbove + toAboveLeftFromLeft;
    const int toAboveLeft = both < 0 ? -both : both;
    const uint8_t second = toAbove <= toAboveLeft ? above : aboveLeft;
    return toLeft <= toAbove && toLeft <= toAboveLeft ? left : second;
}

// The filters' loops in runs of a fixed count, which the compiler may turn
// into vector instructions (GCC does at -O3, not at -O2), then byte by byte;
// with SSE2 the vector loops below come first and these do the row's tail.
constexpr size_t RUN = 16;

template <typename Filter>
void filterBytes(size_t from, size_t to, uint8_t *out, Filter filter) {
    size_t i = from;
    for (; to - i >= RUN; i += RUN)
        for (size_t k = 0; k < RUN; k++) out[i + k] = filter(i + k);
    for (; i < to; i++) out[i] = filter(i);
}

#if defined(__SSE2__)
// The filters sixteen bytes at a time with SSE2, the baseline of every build
// (x86-64, and i686 built for SSE2): GCC at -O2 leaves the loops above byte by
// byte, and the five filters and their sums were a fifth of a photograph's
// time. Each returns where it stopped; the caller's loop does the rest of the
// row byte by byte, so every byte is the one the byte loop makes.
inline __m128i load16(const uint8_t *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); }
inline void store16(uint8_t *at, __m128i value) { _mm_storeu_si128(reinterpret_cast<__m128i *>(at), value); }

size_t subSse2(const uint8_t *row, size_t from, size_t to, size_t pixelBytes, uint8_t *out) {
    size_t i = from;
    for (; to - i >= 16; i += 16) store16(out + i, _mm_sub_epi8(load16(row + i), load16(row + i - pixelBytes)));
    return i;
}

size_t upSse2(const uint8_t *row, const uint8_t *prior, size_t to, uint8_t *out) {
    size_t i = 0;
    for (; to - i >= 16; i += 16) store16(out + i, _mm_sub_epi8(load16(row + i), load16(prior + i)));
    return i;
}

// (left + above) >> 1 is the rounded-up mean less the low bit the two differ in.
size_t averageSse2(const uint8_t *row, const uint8_t *prior, size_t from, size_t to, size_t pixelBytes,
                   uint8_t *out) {
    const __m128i one = _mm_set1_epi8(1);
    size_t i = from;
    for (; to - i >= 16; i += 16) {
        const __m128i left = load16(row + i - pixelBytes), above = load16(prior + i);
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(left, above), _mm_and_si128(_mm_xor_si128(left, above), one));
        store16(out + i, _mm_sub_epi8(load16(row + i), mean));
    }
    return i;
}

// The predictor of eight bytes widened to 16 bits, with paethPredictor's
// distances and its order of preference: left, then above, then aboveLeft.
inline __m128i paethWords(__m128i left, __m128i above, __m128i aboveLeft) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i fromAbove = _mm_sub_epi16(above, aboveLeft), fromLeft = _mm_sub_epi16(left, aboveLeft);
    const __m128i both = _mm_add_epi16(fromAbove, fromLeft);
    const __m128i toLeft = _mm_max_epi16(fromAbove, _mm_sub_epi16(zero, fromAbove));
    const __m128i toAbove = _mm_max_epi16(fromLeft, _mm_sub_epi16(zero, fromLeft));
    const __m128i toAboveLeft = _mm_max_epi16(both, _mm_sub_epi16(zero, both));
    const __m128i takeAboveLeft = _mm_cmpgt_epi16(toAbove, toAboveLeft);
    const __m128i second = _mm_or_si128(_mm_andnot_si128(takeAboveLeft, above), _mm_and_si128(takeAboveLeft, aboveLeft));
    const __m128i notLeft = _mm_or_si128(_mm_cmpgt_epi16(toLeft, toAbove), _mm_cmpgt_epi16(toLeft, toAboveLeft));
    return _mm_or_si128(_mm_and_si128(notLeft, second), _mm_andnot_si128(notLeft, left));
}

size_t paethSse2(const uint8_t *row, const uint8_t *prior, size_t from, size_t to, size_t pixelBytes, uint8_t *out) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = from;
    for (; to - i >= 16; i += 16) {
        const __m128i left = load16(row + i - pixelBytes), above = load16(prior + i);
        const __m128i aboveLeft = load16(prior + i - pixelBytes);
        const __m128i low = paethWords(_mm_unpacklo_epi8(left, zero), _mm_unpacklo_epi8(above, zero),
                                       _mm_unpacklo_epi8(aboveLeft, zero));
        const __m128i high = paethWords(_mm_unpackhi_epi8(left, zero), _mm_unpackhi_epi8(above, zero),
                                        _mm_unpackhi_epi8(aboveLeft, zero));
        store16(out + i, _mm_sub_epi8(load16(row + i), _mm_packus_epi16(low, high)));
    }
    return i;
}

// A byte's magnitude as a signed number is the smaller of it and its negation
// modulo 256 (128 for 0x80 either way); the sums of absolute differences from
// zero add sixteen of them into two 64-bit halves.
uint64_t costSse2(const uint8_t *filtered, size_t size, size_t *stoppedAt) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    size_t i = 0;
    for (; size - i >= 16; i += 16) {
        const __m128i v = load16(filtered + i);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
    }
    *stoppedAt = i;
    uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(halves), sums);
    return halves[0] + halves[1];
}
#endif

}  // namespace

bool parsePngFilter(const char *name, PngFilter *filter) {
    for (uint8_t i = 0; i < 6; i++) {
        if (strcmp(name, FILTER_NAMES[i]) == 0) {
            *filter = PngFilter(i);
            return true;
        }
    }
    return false;
}

const char *pngFilterName(PngFilter filter) { return FILTER_NAMES[uint8_t(filter)]; }

void filterPngRow(PngFilter type, const uint8_t *row, const uint8_t *prior, size_t rowBytes, size_t pixelBytes,
                  uint8_t *out) {
    const size_t lead = pixelBytes < rowBytes ? pixelBytes : rowBytes;
    // Where the vector loops stop (nowhere, without them); the byte loops go on from there.
    size_t from = lead;
    switch (type) {
    case PngFilter::SUB:
        memcpy(out, row, lead);
#if defined(__SSE2__)
        from = subSse2(row, lead, rowBytes, pixelBytes, out);
#endif
        filterBytes(from, rowBytes, out, [&](size_t i) { return uint8_t(row[i] - row[i - pixelBytes]); });
        break;
    case PngFilter::UP:
        from = 0;
#if defined(__SSE2__)
        from = upSse2(row, prior, rowBytes, out);
#endif
        filterBytes(from, rowBytes, out, [&](size_t i) { return uint8_t(row[i] - prior[i]); });
        break;
    case PngFilter::AVERAGE:
        for (size_t i = 0; i < lead; i++) out[i] = uint8_t(row[i] - (prior[i] >> 1));
#if defined(__SSE2__)
        from = averageSse2(row, prior, lead, rowBytes, pixelBytes, out);
#endif
        filterBytes(from, rowBytes, out, [&](size_t i) {
            return uint8_t(row[i] - ((unsigned(row[i - pixelBytes]) + prior[i]) >> 1));
        });
        break;
    case PngFilter::PAETH:
        for (size_t i = 0; i < lead; i++) out[i] = uint8_t(row[i] - prior[i]);
#if defined(__SSE2__)
        from = paethSse2(row, prior, lead, rowBytes, pixelBytes, out);
#endif
        filterBytes(from, rowBytes, out, [&](size_t i) {
            return uint8_t(row[i] - paethPredictor(row[i - pixelBytes], prior[i], prior[i - pixelBytes]));
        });
        break;
    case PngFilter::NONE:
    case PngFilter::ADAPTIVE:
        memcpy(out, row, rowBytes);
        break;
    }
}

uint64_t pngRowCost(const uint8_t *filtered, size_t size) {
    // Without SSE2, sixteen lanes of a fixed count, which the compiler may
    // turn into vector instructions; a lane gains at most 128 a byte, so 2^24
    // bytes fit its 32 bits. With it, these take the tail past its loop.
    constexpr size_t LANES = 16;
    constexpr size_t SPAN = size_t(1) << 24;
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    sum = costSse2(filtered, size, &i);
#endif
    while (size - i >= LANES) {
        uint32_t lanes[LANES] = {};
        const size_t end = i + ((size - i < SPAN ? size - i : SPAN) & ~(LANES - 1));
        for (; i < end; i += LANES)
            for (size_t k = 0; k < LANES; k++) {
                const uint32_t v = filtered[i + k];
                lanes[k] += v < 128 ? v : 256u - v;
            }
        for (size_t k = 0; k < LANES; k++) sum += lanes[k];
    }
    for (; i < size; i++) sum += filtered[i] < 128 ? filtered[i] : 256u - filtered[i];
    return sum;
}

void filterPngRowWithType(PngFilter filter, const uint8_t *row, const uint8_t *prior, size_t rowBytes,
                          size_t pixelBytes, uint8_t *candidates, uint8_t *out) {
    PngFilter chosen = filter;
    if (filter == PngFilter::ADAPTIVE) {
        uint64_t best = UINT64_MAX;
        for (uint8_t type = 0; type < 5; type++) {
            uint8_t *candidate = candidates + type * rowBytes;
            filterPngRow(PngFilter(type), row, prior, rowBytes, pixelBytes, candidate);
            const uint64_t cost = pngRowCost(candidate, rowBytes);
            if (cost < best) {
                best = cost;
                chosen = PngFilter(type);
            }
        }
        memcpy(out + 1, candidates + uint8_t(chosen) * rowBytes, rowBytes);
    } else {
        filterPngRow(filter, row, prior, rowBytes, pixelBytes, out + 1);
    }
    out[0] = uint8_t(chosen);
}

void startPngRows(PngRowFilter *rows, const Raster &raster, PngFilter filter, RowReader pull) {
    const size_t rowBytes = raster.rowBytes();
    rows->raster = &raster;
    rows->pull = std::move(pull);
    rows->failed = false;
    rows->filter = filter;
    rows->nextRow = 0;
    rows->prior.assign(rowBytes, 0);
    rows->current.assign(rowBytes, 0);
    rows->candidates.assign(filter == PngFilter::ADAPTIVE ? 5 * rowBytes : 0, 0);
}

bool nextPngRow(PngRowFilter *rows, uint8_t *out) {
    const Raster &raster = *rows->raster;
    if (rows->nextRow >= raster.height) return false;
    const size_t rowBytes = raster.rowBytes(), pixelBytes = raster.pixelBytes();
    uint8_t *current = rows->current.data();
    const uint8_t *source = current;
    if (rows->pull) {
        if (!rows->pull(current)) {
            rows->failed = true;
            return false;
        }
    } else {
        source = raster.rows() + size_t(rows->nextRow) * rowBytes;
    }
    if (raster.bits == 1) {
        for (size_t i = 0; i < rowBytes; i++) current[i] = uint8_t(~source[i]);
    } else if (source != current) {
        memcpy(current, source, rowBytes);
    }
    filterPngRowWithType(rows->filter, current, rows->prior.data(), rowBytes, pixelBytes, rows->candidates.data(),
                         out);
    rows->prior.swap(rows->current);
    rows->nextRow++;
    return true;
}

void filterPngImage(const Raster &raster, PngFilter filter, std::vector<uint8_t> *out) {
    const size_t rowSize = raster.rowBytes() + 1;
    out->resize(rowSize * raster.height);
    PngRowFilter rows;
    startPngRows(&rows, raster, filter);
    for (uint8_t *at = out->data(); nextPngRow(&rows, at); at += rowSize) {
    }
}
