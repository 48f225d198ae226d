// png_filter.h: PNG's row filters. Each row of a PNG's image data starts with a
// filter-type byte, and the row's bytes are the differences the filter makes
// against the pixel to the left, the row above or both (ISO/IEC 15948:2004,
// the PNG standard, clause 9). The compressor sees the filtered rows, which for photographs
// hold far smaller numbers than the samples themselves.
#ifndef IMGDEFL_CLI_PNG_FILTER_H
#define IMGDEFL_CLI_PNG_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "host/cli/image/raster.h"

// The filter types as PNG numbers them; ADAPTIVE picks one per row.
enum class PngFilter : uint8_t { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4, ADAPTIVE = 5 };

// "none", "sub", "up", "average", "paeth", "adaptive".
bool parsePngFilter(const char *name, PngFilter *filter);
const char *pngFilterName(PngFilter filter);

// Filters one row of rowBytes bytes with type (NONE to PAETH) into out; prior
// is the row above, unfiltered (all zeros for the first row); pixelBytes is the
// distance to the pixel on the left, at least 1.
void filterPngRow(PngFilter type, const uint8_t *row, const uint8_t *prior, size_t rowBytes, size_t pixelBytes,
                  uint8_t *out);

// The sum of the filtered bytes as signed magnitudes, the measure by which
// ADAPTIVE chooses (the smallest sum wins, the lower type on a tie).
uint64_t pngRowCost(const uint8_t *filtered, size_t size);

// One row as the image data holds it: the filter-type byte, then the row
// filtered with type (NONE to PAETH), or for ADAPTIVE with the one of the five
// of the smallest pngRowCost (the lower type on a tie), into out[0, 1 +
// rowBytes). row and prior as for filterPngRow; ADAPTIVE writes the five
// candidates into candidates[0, 5 * rowBytes), which no other type touches.
void filterPngRowWithType(PngFilter filter, const uint8_t *row, const uint8_t *prior, size_t rowBytes,
                          size_t pixelBytes, uint8_t *candidates, uint8_t *out);

// The image data of a PNG before compression, a row at a time: for every row
// its filter-type byte and the filtered row, 1 + rowBytes bytes. Bilevel rows
// are inverted first: PNG's grey 0 is black.
struct PngRowFilter {
    const Raster *raster = nullptr;
    RowReader pull;                   // the raster's rows when it holds none
    PngFilter filter = PngFilter::NONE;
    uint32_t nextRow = 0;             // the row the next call filters
    bool failed = false;              // pull could not give a row
    std::vector<uint8_t> prior;       // the row above nextRow as PNG holds it; zeros above the first
    std::vector<uint8_t> current;     // nextRow as PNG holds it
    std::vector<uint8_t> candidates;  // ADAPTIVE: the row under each of the five filters
};
// The rows come from raster.rows(), or from pull when it is given.
void startPngRows(PngRowFilter *rows, const Raster &raster, PngFilter filter, RowReader pull = nullptr);
// Writes the next row, filter byte first, to out[0, 1 + rowBytes); false
// after the last row, and when pull fails (failed is then set).
bool nextPngRow(PngRowFilter *rows, uint8_t *out);

// Every row at once: rows * (1 + rowBytes) bytes.
void filterPngImage(const Raster &raster, PngFilter filter, std::vector<uint8_t> *out);

#endif
