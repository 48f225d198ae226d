// image_output.h: rasters written as image files through the filter. A PNG's
// filtered rows go through one job, and each compressed piece becomes one IDAT
// chunk as the filter hands it over. A TIFF is cut into strips, each strip
// one job whose stream is the strip's Deflate data, placed in the file by the
// tool's TIFF container (tiff_container.h).
#ifndef IMGDEFL_CLI_IMAGE_OUTPUT_H
#define IMGDEFL_CLI_IMAGE_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "host/cli/module_host.h"
#include "host/cli/image/png_filter.h"
#include "host/cli/image/raster.h"
#include "parallel/worker_pool.h"

// Takes bytes of the file being written; false when they could not be stored.
using ByteSink = std::function<bool(const uint8_t *bytes, size_t count)>;

struct ImageOutcome {
    bool ok = false;
    // A failed job (job.ok false): the job's outcome, and for a TIFF its strip.
    JobOutcome job;
    uint32_t failedStrip = 0;
    bool sinkFailed = false;      // the sink refused bytes of the file
    std::string error;            // a failure of the TIFF's container: its size limit, memory
    int writeErrno = 0;           // a failed write of the TIFF to its file
    uint64_t filterInput = 0;     // bytes fed to the filter: filtered rows, or strips
    uint64_t compressedBytes = 0; // bytes the filter handed back
    uint64_t fileBytes = 0;       // the whole file
    uint32_t jobs = 0;            // jobs run: 1 for a PNG, one per strip for a TIFF
    double seconds = 0;           // in the filter's jobs, summed
};

// --- PNG ----------------------------------------------------------------------

// The PNG signature and IHDR for the raster: 1-bit grey for bilevel, else grey,
// grey+alpha, RGB or RGBA at the raster's depth, not interlaced.
std::vector<uint8_t> pngHead(const Raster &raster);
// One chunk: length, type, data, CRC-32 over type and data.
void appendPngChunk(std::vector<uint8_t> *out, const char type[4], const uint8_t *data, uint32_t size);

// The widest and tallest PNG that libpng reads as it comes (its default user
// limits, which readers built on it keep): a larger PNG is valid, but viewers
// and converters refuse it, and so does the tool's own reader.
constexpr uint32_t PNG_READER_LIMIT = 1000000;

// Refuses, with a sentence and before any byte is written, a raster that would
// make a PNG that common readers refuse.
bool checkPngShape(const Raster &raster, std::string *error);

// The rows come from raster.rows(), or from pull when it is given; a pull that
// fails fails the job (job.readFailed).
// threads above 1 with a pool code the filtered rows' stream there with the
// parallel driver: the same stream, in the same pieces and so the same chunks.
ImageOutcome writePng(const LoadedModule &module, const Raster &raster, PngFilter filter, const ByteSink &sink,
                      const RowReader &pull = nullptr, unsigned threads = 1, WorkerPool *pool = nullptr);

// --- TIFF ---------------------------------------------------------------------

enum class TiffPredictor { DEFAULT, NONE, HORIZONTAL };

struct TiffSettings {
    TiffPredictor predictor = TiffPredictor::DEFAULT;  // DEFAULT: horizontal for 8 and 16 bits, none for bilevel
    uint32_t stripRows = 0;                            // 0: strips of about TIFF_STRIP_BYTES
    unsigned threads = 1;                              // threads coding the strips (or a few strips' blocks)
    WorkerPool *pool = nullptr;                        // where they are compressed, besides the writing thread
};

// The strip size libtiff's own tools aim at by default.
constexpr size_t TIFF_STRIP_BYTES = 256 * 1024;

uint32_t tiffStripRows(const Raster &raster, uint32_t requested);
// The rows that writeTiff holds at once on threads threads: its batches of
// strips in flight.
uint64_t tiffRowsInFlight(const Raster &raster, uint32_t requestedStripRows, unsigned threads);
bool tiffUsesPredictor(const Raster &raster, TiffPredictor predictor);

// TIFF's Predictor 2 over rows of the raster, in place: each sample becomes its
// difference from the same sample of the pixel on the left, modulo 2^bits;
// 16-bit samples are big-endian, as the written file stores them.
void applyHorizontalPredictor(uint8_t *rows, uint32_t rowCount, const Raster &raster);

// Refuses settings the raster cannot take (a predictor on bilevel rows) with a
// sentence, before any work.
bool checkTiffSettings(const Raster &raster, const TiffSettings &settings, std::string *error);

// Writes the TIFF (big-endian, Compression 8) into the empty regular file on
// fd, open for writing: the header is written last, at offset 0, once the
// directory after the strips has its place.
// The rows come from raster.rows(), or from pull when it is given; a pull that
// fails fails the writing (job.readFailed). settings.threads strips are held
// at a time.
ImageOutcome writeTiff(const LoadedModule &module, const Raster &raster, const TiffSettings &settings,
                       const RowReader &pull, int fd);

#endif
