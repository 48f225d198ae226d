// png_writer.cpp: the PNG structure around the filter's stream: signature,
// IHDR, one IDAT chunk per piece the filter hands over, IEND. The filter's
// zlib stream is exactly what PNG's image data must be (ISO/IEC 15948:2004,
// the PNG standard, clause 10), so the pieces go into chunks as they come.
#include "host/cli/image/image_output.h"
#include "host/cli/parallel_job.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// IHDR colour types (ISO/IEC 15948:2004, 11.2.2).
constexpr uint8_t COLOUR_GREY = 0, COLOUR_RGB = 2, COLOUR_GREY_ALPHA = 4, COLOUR_RGBA = 6;

void putBigEndian32(uint8_t *out, uint32_t value) {
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

uint8_t colourType(uint32_t channels) {
    switch (channels) {
    case 2: return COLOUR_GREY_ALPHA;
    case 3: return COLOUR_RGB;
    case 4: return COLOUR_RGBA;
    default: return COLOUR_GREY;
    }
}

uint32_t chunkCrc(const uint8_t type[4], const uint8_t *data, uint32_t size) {
    uLong crc = crc32(0L, type, 4);
    if (size != 0) crc = crc32(crc, data, size);
    return uint32_t(crc);
}

// A chunk straight to the sink: its data is the filter's piece, not copied.
bool sinkPngChunk(const ByteSink &sink, const char type[4], const uint8_t *data, uint32_t size) {
    uint8_t head[8], tail[4];
    putBigEndian32(head, size);
    memcpy(head + 4, type, 4);
    putBigEndian32(tail, chunkCrc(head + 4, data, size));
    return sink(head, 8) && (size == 0 || sink(data, size)) && sink(tail, 4);
}

}  // namespace

void appendPngChunk(std::vector<uint8_t> *out, const char type[4], const uint8_t *data, uint32_t size) {
    uint8_t head[8], tail[4];
    putBigEndian32(head, size);
    memcpy(head + 4, type, 4);
    putBigEndian32(tail, chunkCrc(head + 4, data, size));
    out->insert(out->end(), head, head + 8);
    out->insert(out->end(), data, data + size);
    out->insert(out->end(), tail, tail + 4);
}

std::vector<uint8_t> pngHead(const Raster &raster) {
    std::vector<uint8_t> head(PNG_SIGNATURE, PNG_SIGNATURE + 8);
    uint8_t header[13];
    putBigEndian32(header, raster.width);
    putBigEndian32(header + 4, raster.height);
    header[8] = uint8_t(raster.bits);
    header[9] = colourType(raster.channels);
    header[10] = 0;  // compression method 0: zlib's deflate
    header[11] = 0;  // filter method 0: the five row filters
    header[12] = 0;  // no interlace
    appendPngChunk(&head, "IHDR", header, sizeof(header));
    return head;
}

bool checkPngShape(const Raster &raster, std::string *error) {
    if (raster.width <= PNG_READER_LIMIT && raster.height <= PNG_READER_LIMIT) return true;
    *error = "image of " + std::to_string(raster.width) + "x" + std::to_string(raster.height) +
             " pixels: PNG readers (libpng and the programs built on it) refuse widths and heights above " +
             std::to_string(PNG_READER_LIMIT) + "; --tiff writes it";
    return false;
}

ImageOutcome writePng(const LoadedModule &module, const Raster &raster, PngFilter filter, const ByteSink &sink,
                      const RowReader &pull, unsigned threads, WorkerPool *pool) {
    ImageOutcome outcome;
    // The filtered rows are made as the job asks for them, from rows read as
    // they are needed.
    PngRowFilter rows;
    startPngRows(&rows, raster, filter, pull);
    std::vector<uint8_t> row(raster.rowBytes() + 1);
    size_t rowAt = row.size();
    const RasterReader read = [&](uint8_t *buffer, size_t capacity) -> long {
        size_t filled = 0;
        while (filled < capacity) {
            if (rowAt == row.size()) {
                if (!nextPngRow(&rows, row.data())) {
                    if (rows.failed) return -1;
                    break;
                }
                rowAt = 0;
            }
            const size_t take = std::min(capacity - filled, row.size() - rowAt);
            memcpy(buffer + filled, row.data() + rowAt, take);
            filled += take;
            rowAt += take;
        }
        return long(filled);
    };

    uint64_t fileBytes = 0;
    bool sinkFailed = false;
    const ByteSink counted = [&](const uint8_t *bytes, size_t count) {
        if (sinkFailed || !sink(bytes, count)) {
            sinkFailed = true;
            return false;
        }
        fileBytes += count;
        return true;
    };
    const std::vector<uint8_t> head = pngHead(raster);
    if (counted(head.data(), head.size())) {
        const PieceSink toChunks = [&](const uint8_t *bytes, uint32_t count) {
            return sinkPngChunk(counted, "IDAT", bytes, count);
        };
        outcome.job = runCodingJob(module, read, pool != nullptr ? threads : 1, pool, toChunks, nullptr);
        outcome.jobs = 1;
        if (outcome.job.ok) sinkPngChunk(counted, "IEND", nullptr, 0);
    }
    outcome.filterInput = outcome.job.rasterBytes;
    outcome.compressedBytes = outcome.job.compressedBytes;
    outcome.seconds = outcome.job.seconds;
    outcome.fileBytes = fileBytes;
    if (sinkFailed) {
        outcome.sinkFailed = true;
        return outcome;
    }
    outcome.ok = outcome.job.ok;
    return outcome;
}
