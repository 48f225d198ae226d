// png_filter.cpp: the five filters and the per-row choice. Samples are
// filtered byte by byte whatever their depth, as PNG defines it.
#include "host/cli/image/png_filter.h"

#include <string.h>

#include <utility>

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

// The filters' loops in runs of a fixed count, which the compiler turns into
// vector instructions at any optimisation level, then byte by byte.
constexpr size_t RUN = 16;

template <typename Filter>
void filterBytes(size_t from, size_t to, uint8_t *out, Filter filter) {
    size_t i = from;
    for (; to - i >= RUN; i += RUN)
        for (size_t k = 0; k < RUN; k++) out[i + k] = filter(i + k);
    for (; i < to; i++) out[i] = filter(i);
}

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
    switch (type) {
    case PngFilter::SUB:
        memcpy(out, row, lead);
        filterBytes(lead, rowBytes, out, [&](size_t i) { return uint8_t(row[i] - row[i - pixelBytes]); });
        break;
    case PngFilter::UP:
        filterBytes(0, rowBytes, out, [&](size_t i) { return uint8_t(row[i] - prior[i]); });
        break;
    case PngFilter::AVERAGE:
        for (size_t i = 0; i < lead; i++) out[i] = uint8_t(row[i] - (prior[i] >> 1));
        filterBytes(lead, rowBytes, out, [&](size_t i) {
            return uint8_t(row[i] - ((unsigned(row[i - pixelBytes]) + prior[i]) >> 1));
        });
        break;
    case PngFilter::PAETH:
        for (size_t i = 0; i < lead; i++) out[i] = uint8_t(row[i] - prior[i]);
        filterBytes(lead, rowBytes, out, [&](size_t i) {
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
    // Sixteen lanes of a fixed count, which the compiler turns into vector
    // instructions at any optimisation level; a lane gains at most 128 a
    // byte, so 2^24 bytes fit its 32 bits.
    constexpr size_t LANES = 16;
    constexpr size_t SPAN = size_t(1) << 24;
    uint64_t sum = 0;
    size_t i = 0;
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
    PngFilter chosen = rows->filter;
    if (rows->filter == PngFilter::ADAPTIVE) {
        uint64_t best = UINT64_MAX;
        for (uint8_t type = 0; type < 5; type++) {
            uint8_t *candidate = rows->candidates.data() + type * rowBytes;
            filterPngRow(PngFilter(type), current, rows->prior.data(), rowBytes, pixelBytes, candidate);
            const uint64_t cost = pngRowCost(candidate, rowBytes);
            if (cost < best) {
                best = cost;
                chosen = PngFilter(type);
            }
        }
        memcpy(out + 1, rows->candidates.data() + uint8_t(chosen) * rowBytes, rowBytes);
    } else {
        filterPngRow(rows->filter, current, rows->prior.data(), rowBytes, pixelBytes, out + 1);
    }
    out[0] = uint8_t(chosen);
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
