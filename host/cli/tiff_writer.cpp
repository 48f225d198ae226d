// tiff_writer.cpp: a TIFF whose strips are the filter's streams. Each strip is
// one job, compressed from the strip's rows (after the predictor, when one is
// used) and written as it is with TIFFWriteRawStrip: Compression 8, Adobe
// Deflate, stores exactly one zlib stream per strip (TIFF Technical Note 2).
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "host/cli/image_output.h"
#include "host/cli/tiff_io.h"

namespace {

uint16_t photometricOf(const Raster &raster) {
    if (raster.bits == 1) return PHOTOMETRIC_MINISWHITE;  // the raster's 1 is black, as MinIsWhite's is
    return raster.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
}

// One strip's job: its rows in data[0, size) (after the predictor, when one is
// used) through the filter into *stream. A stream that cannot grow fails the
// job with *outOfMemory set; the job's own buffers throw std::bad_alloc.
JobOutcome compressStrip(const LoadedModule &module, const uint8_t *data, size_t size, std::vector<uint8_t> *stream,
                         bool *outOfMemory) {
    stream->clear();
    size_t taken = 0;
    const RasterReader read = [&](uint8_t *buffer, size_t capacity) -> long {
        const size_t count = std::min(capacity, size - taken);
        memcpy(buffer, data + taken, count);
        taken += count;
        return long(count);
    };
    const PieceSink toStream = [&](const uint8_t *bytes, uint32_t count) {
        try {
            stream->insert(stream->end(), bytes, bytes + count);
            return true;
        } catch (const std::bad_alloc &) {
            *outOfMemory = true;
            return false;
        }
    };
    return runJob(module, read, toStream, nullptr);
}

// A strip between its reading and its writing.
struct StripInFlight {
    std::vector<uint8_t> rows;    // read, then predicted
    std::vector<uint8_t> stream;  // compressed
    JobOutcome job;
    bool outOfMemory = false;     // the tool had no memory for the strip's job
};

}  // namespace

uint32_t tiffStripRows(const Raster &raster, uint32_t requested) {
    size_t rows = requested;
    if (rows == 0) rows = std::max<size_t>(1, TIFF_STRIP_BYTES / std::max<size_t>(1, raster.rowBytes()));
    return uint32_t(std::min<size_t>(rows, raster.height));
}

bool tiffUsesPredictor(const Raster &raster, TiffPredictor predictor) {
    if (predictor == TiffPredictor::DEFAULT) return raster.bits != 1;
    return predictor == TiffPredictor::HORIZONTAL;
}

bool checkTiffSettings(const Raster &raster, const TiffSettings &settings, std::string *error) {
    if (settings.predictor == TiffPredictor::HORIZONTAL && raster.bits == 1) {
        *error = "the horizontal predictor needs 8- or 16-bit samples; bilevel rows take --tiff-predictor=none";
        return false;
    }
    return true;
}

void applyHorizontalPredictor(uint8_t *rows, uint32_t rowCount, const Raster &raster) {
    const size_t rowBytes = raster.rowBytes(), channels = raster.channels;
    for (uint32_t y = 0; y < rowCount; y++) {
        uint8_t *row = rows + y * rowBytes;
        // Right to left, so that every difference is taken from an original sample.
        if (raster.bits == 8) {
            for (size_t i = rowBytes; i-- > channels;) row[i] = uint8_t(row[i] - row[i - channels]);
        } else if (raster.bits == 16) {
            const size_t samples = rowBytes / 2;
            for (size_t s = samples; s-- > channels;) {
                const unsigned value = unsigned(row[2 * s] << 8 | row[2 * s + 1]);
                const unsigned left = unsigned(row[2 * (s - channels)] << 8 | row[2 * (s - channels) + 1]);
                const unsigned difference = (value - left) & 0xFFFFu;
                row[2 * s] = uint8_t(difference >> 8);
                row[2 * s + 1] = uint8_t(difference);
            }
        }
    }
}

ImageOutcome writeTiff(const LoadedModule &module, const Raster &raster, const TiffSettings &settings,
                       const RowReader &pull, int fd) {
    ImageOutcome outcome;
    takeTiffError();
    TiffDescriptor file;
    file.fd = fd;
    TIFF *tiff = openTiffDescriptor(&file, "wb");
    if (tiff == nullptr) {
        outcome.error = "libtiff cannot start a file: " + takeTiffError();
        return outcome;
    }
    const uint32_t stripRows = tiffStripRows(raster, settings.stripRows);
    const bool predictor = tiffUsesPredictor(raster, settings.predictor);
    bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, raster.width) && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, raster.height) &&
              TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(raster.bits)) &&
              TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(raster.channels)) &&
              TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometricOf(raster)) &&
              TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
              TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, stripRows) &&
              TIFFSetField(tiff, TIFFTAG_SOFTWARE, "imgdefl");
    if (ok && predictor) ok = TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (ok && (raster.channels == 2 || raster.channels == 4)) {
        const uint16_t alpha[1] = {EXTRASAMPLE_UNASSALPHA};
        ok = TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), alpha);
    }
    if (!ok) outcome.error = "libtiff refuses the image's tags: " + takeTiffError();

    const size_t rowBytes = raster.rowBytes();
    const uint32_t strips = (raster.height + stripRows - 1) / stripRows;
    const auto readStrip = [&](uint32_t strip, StripInFlight *flight) {
        const uint32_t rows = std::min(stripRows, raster.height - strip * stripRows);
        flight->rows.resize(size_t(rows) * rowBytes);
        for (uint32_t y = 0; y < rows; y++) {
            uint8_t *row = flight->rows.data() + size_t(y) * rowBytes;
            if (pull) {
                if (!pull(row)) return false;
            } else {
                memcpy(row, raster.rows() + (size_t(strip) * stripRows + y) * rowBytes, rowBytes);
            }
        }
        if (predictor) applyHorizontalPredictor(flight->rows.data(), rows, raster);
        return true;
    };
    const auto writeStrip = [&](uint32_t strip, const std::vector<uint8_t> &stream) {
        if (TIFFWriteRawStrip(tiff, strip, const_cast<uint8_t *>(stream.data()), tmsize_t(stream.size())) >= 0)
            return true;
        outcome.writeErrno = file.writeErrno;
        outcome.error = "libtiff cannot write strip " + std::to_string(strip) + ": " + takeTiffError();
        return false;
    };
    // Strips go N at a time: read in order (the input is read once, front to
    // back), compressed each on a thread of its own as independent jobs, then
    // accounted and written in order, so that the file is the same for every N
    // and a failure told is the first failing strip's. Only those N strips are
    // held.
    const unsigned threads = std::min<unsigned>(std::max(1u, settings.threads), std::max(1u, strips));
    std::vector<StripInFlight> flights(threads);
    for (uint32_t first = 0; ok && first < strips; first += threads) {
        const uint32_t count = std::min<uint32_t>(threads, strips - first);
        for (uint32_t i = 0; ok && i < count; i++) {
            if (!readStrip(first + i, &flights[i])) {
                outcome.job = JobOutcome{};
                outcome.job.readFailed = true;
                outcome.failedStrip = first + i;
                ok = false;
            }
        }
        if (!ok) break;
        std::atomic<uint32_t> next{0};
        const auto work = [&] {
            for (uint32_t i; (i = next.fetch_add(1)) < count;) {
                StripInFlight &flight = flights[i];
                flight.outOfMemory = false;
                // On a coding thread an exception would end the process: memory
                // the tool cannot get for a strip fails that strip.
                try {
                    flight.job = compressStrip(module, flight.rows.data(), flight.rows.size(), &flight.stream,
                                               &flight.outOfMemory);
                } catch (const std::bad_alloc &) {
                    flight.job = JobOutcome{};
                    flight.outOfMemory = true;
                }
            }
        };
        std::vector<std::thread> pool;
        for (uint32_t t = 1; t < count; t++) {
            try {
                pool.emplace_back(work);
            } catch (const std::exception &) {
                break;  // the threads already started and this one do the rest
            }
        }
        work();
        for (std::thread &thread : pool) thread.join();
        for (uint32_t i = 0; ok && i < count; i++) {
            const JobOutcome &job = flights[i].job;
            outcome.jobs++;
            outcome.filterInput += job.rasterBytes;
            outcome.compressedBytes += job.compressedBytes;
            outcome.seconds += job.seconds;
            if (flights[i].outOfMemory) {
                outcome.error = "strip " + std::to_string(first + i) + ": out of memory";
                outcome.failedStrip = first + i;
                ok = false;
            } else if (!job.ok) {
                outcome.job = job;
                outcome.failedStrip = first + i;
                ok = false;
            }
        }
        for (uint32_t i = 0; ok && i < count; i++) ok = writeStrip(first + i, flights[i].stream);
    }
    if (ok && !TIFFWriteDirectory(tiff)) {
        outcome.writeErrno = file.writeErrno;
        outcome.error = "libtiff cannot write the directory: " + takeTiffError();
        ok = false;
    }
    TIFFClose(tiff);
    if (ok && file.writeErrno != 0) {
        outcome.writeErrno = file.writeErrno;
        ok = false;
    }
    if (!ok) return outcome;
    struct stat st;
    outcome.fileBytes = fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    outcome.job.ok = true;
    outcome.ok = true;
    return outcome;
}
