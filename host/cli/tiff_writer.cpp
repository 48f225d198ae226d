// tiff_writer.cpp: a TIFF whose strips are the filter's streams. Each strip is
// one job, compressed from the strip's rows (after the predictor, when one is
// used) and written as it is with TIFFWriteRawStrip: Compression 8, Adobe
// Deflate, stores exactly one zlib stream per strip (TIFF Technical Note 2).
#include <string.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "host/cli/image_output.h"
#include "host/cli/tiff_memory.h"

namespace {

uint16_t photometricOf(const Raster &raster) {
    if (raster.bits == 1) return PHOTOMETRIC_MINISWHITE;  // the raster's 1 is black, as MinIsWhite's is
    return raster.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
}

// One strip's job: its rows (after the predictor, in scratch) through the
// filter into *stream.
JobOutcome compressStrip(const LoadedModule &module, const Raster &raster, uint32_t strip, uint32_t stripRows,
                         bool predictor, std::vector<uint8_t> *scratch, std::vector<uint8_t> *stream) {
    const size_t rowBytes = raster.rowBytes();
    const uint32_t rows = std::min(stripRows, raster.height - strip * stripRows);
    const uint8_t *data = raster.rows() + size_t(strip) * stripRows * rowBytes;
    const size_t size = size_t(rows) * rowBytes;
    if (predictor) {
        scratch->assign(data, data + size);
        applyHorizontalPredictor(scratch->data(), rows, raster);
        data = scratch->data();
    }
    stream->clear();
    size_t taken = 0;
    const RasterReader read = [&](uint8_t *buffer, size_t capacity) -> long {
        const size_t count = std::min(capacity, size - taken);
        memcpy(buffer, data + taken, count);
        taken += count;
        return long(count);
    };
    const PieceSink toStream = [&](const uint8_t *bytes, uint32_t count) {
        stream->insert(stream->end(), bytes, bytes + count);
        return true;
    };
    return runJob(module, read, toStream, nullptr);
}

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
                       const ByteSink &sink) {
    ImageOutcome outcome;
    takeTiffError();
    std::vector<uint8_t> file;
    TiffMemory memory;
    memory.written = &file;
    TIFF *tiff = openTiffMemory(&memory, "wb");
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

    const uint32_t strips = (raster.height + stripRows - 1) / stripRows;
    // Strips are accounted in order, so that a failure told is the first strip's.
    bool failureKept = false;
    const auto account = [&](uint32_t strip, const JobOutcome &job) {
        outcome.jobs++;
        outcome.filterInput += job.rasterBytes;
        outcome.compressedBytes += job.compressedBytes;
        outcome.seconds += job.seconds;
        if (!job.ok && !failureKept) {
            failureKept = true;
            outcome.job = job;
            outcome.failedStrip = strip;
        }
        return job.ok;
    };
    const auto writeStrip = [&](uint32_t strip, const std::vector<uint8_t> &stream) {
        if (TIFFWriteRawStrip(tiff, strip, const_cast<uint8_t *>(stream.data()), tmsize_t(stream.size())) >= 0)
            return true;
        outcome.error = "libtiff cannot write strip " + std::to_string(strip) + ": " + takeTiffError();
        return false;
    };
    const unsigned threads = std::min<unsigned>(std::max(1u, settings.threads), strips);
    if (ok && threads <= 1) {
        // One strip at a time, each written as soon as it is compressed.
        std::vector<uint8_t> stream, scratch;
        for (uint32_t strip = 0; ok && strip < strips; strip++)
            ok = account(strip, compressStrip(module, raster, strip, stripRows, predictor, &scratch, &stream)) &&
                 writeStrip(strip, stream);
    } else if (ok) {
        // Strips are independent jobs: each thread takes the next strip not yet
        // taken; the file gets them in order once all are done.
        std::vector<std::vector<uint8_t>> streams(strips);
        std::vector<JobOutcome> jobs(strips);
        std::atomic<uint32_t> next{0};
        const auto work = [&] {
            std::vector<uint8_t> scratch;
            for (uint32_t strip; (strip = next.fetch_add(1)) < strips;)
                jobs[strip] = compressStrip(module, raster, strip, stripRows, predictor, &scratch, &streams[strip]);
        };
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; t++) {
            try {
                pool.emplace_back(work);
            } catch (const std::exception &) {
                break;  // the threads already started and this one do the rest
            }
        }
        work();
        for (std::thread &thread : pool) thread.join();
        for (uint32_t strip = 0; strip < strips; strip++) ok = account(strip, jobs[strip]) && ok;
        for (uint32_t strip = 0; ok && strip < strips; strip++) ok = writeStrip(strip, streams[strip]);
    }
    if (ok && !TIFFWriteDirectory(tiff)) {
        outcome.error = "libtiff cannot write the directory: " + takeTiffError();
        ok = false;
    }
    TIFFClose(tiff);
    if (!ok) return outcome;
    outcome.job.ok = true;
    outcome.fileBytes = file.size();
    if (!sink(file.data(), file.size())) {
        outcome.sinkFailed = true;
        return outcome;
    }
    outcome.ok = true;
    return outcome;
}
