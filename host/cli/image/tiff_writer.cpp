// tiff_writer.cpp: a TIFF whose strips are the filter's streams. Each strip is
// one job, compressed from the strip's rows (after the predictor, when one is
// used) and placed in the file as it is by the tool's own container writer:
// Compression 8, Adobe Deflate, stores exactly one zlib stream per strip (TIFF
// Technical Note 2), so that the header and the directory are all there is
// around the streams, and writing a TIFF loads no image library.
#include <assert.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host/cli/image/image_output.h"
#include "host/cli/image/tiff_container.h"
#include "host/cli/parallel_job.h"
#include "parallel/parallel_driver.h"
#include "parallel/worker_pool.h"

namespace {

uint16_t photometricOf(const Raster &raster) {
    if (raster.bits == 1) return TIFF_PHOTOMETRIC_MINISWHITE;  // the raster's 1 is black, as MinIsWhite's is
    return raster.channels >= 3 ? TIFF_PHOTOMETRIC_RGB : TIFF_PHOTOMETRIC_MINISBLACK;
}

// A piece of a strip's stream onto its end; false, with *outOfMemory set, when
// the stream cannot grow.
bool appendToStrip(std::vector<uint8_t> *stream, const uint8_t *bytes, size_t count, char *outOfMemory) {
    try {
        stream->insert(stream->end(), bytes, bytes + count);
        return true;
    } catch (const std::bad_alloc &) {
        *outOfMemory = 1;
        return false;
    }
}

// One strip's job: its rows in data[0, size) (after the predictor, when one is
// used) through the filter, on the seat's instance, into *stream. A stream that
// cannot grow fails the job with *outOfMemory set; the job's own buffers throw
// std::bad_alloc.
JobOutcome compressStrip(const LoadedModule &module, FilterSeat *seat, const uint8_t *data, size_t size,
                         std::vector<uint8_t> *stream, char *outOfMemory) {
    stream->clear();
    size_t taken = 0;
    const RasterReader read = [&](uint8_t *buffer, size_t capacity) -> long {
        const size_t count = std::min(capacity, size - taken);
        memcpy(buffer, data + taken, count);
        taken += count;
        return long(count);
    };
    const PieceSink toStream = [&](const uint8_t *bytes, uint32_t count) {
        return appendToStrip(stream, bytes, count, outOfMemory);
    };
    return runJob(module, seat, read, toStream, nullptr);
}

// Strips are coded in batches of consecutive strips, so that a task of the
// pool carries at least BATCH_BYTES of rows however small the strips are: a
// hand-over between threads costs about as much as a job of a few hundred
// bytes.
constexpr size_t BATCH_BYTES = 256 * 1024;

// Strips below this many bytes are all coded on the writing thread, whatever
// the thread count: a strip is a job of its own, whose start and end (the
// module's record, window and symbol buffer) cost more than coding a few
// hundred bytes, and on several threads those allocations queue on the host
// runtime's one lock, so that more threads were slower, not faster.
constexpr size_t STRIP_BYTES_FOR_THREADS = 4096;

// Fewer batches than this many a thread, of strips of more than one deflate
// block each: the strips' blocks are coded on the threads, as the driver codes
// a stream's, rather than each strip on one thread. A photograph of a few MB
// has only a few strips of about 256 KB, and strips alone leave threads idle
// while the last few are coded (five strips on four threads and the writing
// one took the time of two); its blocks, eight a strip, share out evenly.
// The strips are the streams of one job of the driver, so that a strip's
// blocks are coded beside the next strip's as a long stream's are: a job of
// its own for each strip made each strip's last block wait for the strip's
// finish, the next strip wait for room behind the strip before it, and
// every strip take and give back its own engine records.
constexpr uint64_t BATCHES_A_THREAD_FOR_BLOCKS = 4;
constexpr size_t DEFLATE_BLOCK_BYTES = 32768;

struct StripRing;

enum class BatchState { FREE, QUEUED, CODING, DONE };

// A batch between its reading and its writing.
struct StripBatch {
    struct Task {
        PoolTask task;  // first, so that the pool's task is this record
        StripBatch *batch;
    } task;
    StripRing *ring = nullptr;
    BatchState state = BatchState::FREE;  // under the ring's lock
    uint32_t first = 0, count = 0;        // its strips
    std::vector<uint8_t> rows;            // read strip after strip, predicted where coded
    std::vector<size_t> ends;             // where each strip's rows end
    std::vector<std::vector<uint8_t>> streams;
    std::vector<JobOutcome> jobs;
    std::vector<char> outOfMemory;        // the tool had no memory for the strip's job
};

// The batches in flight, the filter instances they are coded on (one for each
// batch coded at a time, kept from batch to batch) and the hand-back of coded
// batches to the writing thread.
struct StripRing {
    const LoadedModule *module = nullptr;
    const Raster *raster = nullptr;
    bool predictor = false;  // the rows are coded after the horizontal predictor
    WorkerPool *pool = nullptr;
    std::vector<StripBatch> *batches = nullptr;
    std::mutex lock;
    std::condition_variable done;
    std::vector<std::unique_ptr<FilterSeat>> seats;
    std::vector<FilterSeat *> idle;

    static void run(PoolTask *task) {
        StripBatch *batch = reinterpret_cast<StripBatch::Task *>(task)->batch;
        batch->ring->code(batch);
    }

    // On whichever thread takes the batch: the pool's, or the writing one.
    void code(StripBatch *b) {
        FilterSeat *seat = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            b->state = BatchState::CODING;
            if (!idle.empty()) {
                seat = idle.back();
                idle.pop_back();
            } else {
                try {
                    seats.emplace_back(new FilterSeat);
                    idle.reserve(seats.size());
                    seat = seats.back().get();
                } catch (const std::bad_alloc &) {
                    seat = nullptr;
                }
            }
        }
        for (uint32_t i = 0; i < b->count; i++) {
            b->outOfMemory[i] = seat == nullptr;
            if (seat == nullptr) continue;
            const size_t start = i == 0 ? 0 : b->ends[i - 1];
            // Here rather than where the rows are read: the reading is the
            // one thread's that all strips pass, the predictor's pass over
            // the rows is the strip's own.
            if (predictor)
                applyHorizontalPredictor(b->rows.data() + start, uint32_t((b->ends[i] - start) / raster->rowBytes()),
                                         *raster);
            char outOfMemory = 0;
            // On a thread of the pool an exception would end the process:
            // memory the tool cannot get for a strip fails that strip.
            try {
                b->jobs[i] = compressStrip(*module, seat, b->rows.data() + start, b->ends[i] - start,
                                           &b->streams[i], &outOfMemory);
            } catch (const std::bad_alloc &) {
                b->jobs[i] = JobOutcome{};
                outOfMemory = 1;
            }
            b->outOfMemory[i] = outOfMemory;
        }
        std::lock_guard<std::mutex> guard(lock);
        if (seat != nullptr) idle.push_back(seat);
        b->state = BatchState::DONE;
        // Under the lock: once the writing thread sees the state, the batch
        // may be reused or gone.
        done.notify_all();
    }

    // Waits for batch `oldest` of those in flight (oldest to newest, the
    // ring's order), coding meanwhile here whichever of them no thread has
    // begun, the oldest first.
    void await(uint64_t oldest, uint64_t newest) {
        StripBatch *b = &(*batches)[oldest % batches->size()];
        const auto settled = [](const StripBatch *x) {
            return x->state != BatchState::QUEUED && x->state != BatchState::CODING;
        };
        std::unique_lock<std::mutex> guard(lock);
        while (!settled(b)) {
            StripBatch *queued = nullptr;
            for (uint64_t k = oldest; k < newest && queued == nullptr; k++) {
                StripBatch *x = &(*batches)[k % batches->size()];
                if (x->state == BatchState::QUEUED) queued = x;
            }
            if (queued == nullptr) {
                done.wait(guard);
                continue;
            }
            guard.unlock();
            const bool mine = pool->takeBack(&queued->task.task);
            if (mine) code(queued);
            guard.lock();
            if (!mine) done.wait(guard, [&] { return queued->state != BatchState::QUEUED; });
        }
    }

    // Every batch back from the pool, on every way out.
    ~StripRing() {
        if (batches == nullptr || pool == nullptr) return;
        for (StripBatch &b : *batches) {
            std::unique_lock<std::mutex> guard(lock);
            const bool queued = b.state == BatchState::QUEUED;
            guard.unlock();
            if (queued && pool->takeBack(&b.task.task)) {
                b.state = BatchState::FREE;
                continue;
            }
            guard.lock();
            done.wait(guard, [&] { return b.state != BatchState::QUEUED && b.state != BatchState::CODING; });
        }
    }
};

}  // namespace

uint32_t tiffStripRows(const Raster &raster, uint32_t requested) {
    size_t rows = requested;
    if (rows == 0) rows = std::max<size_t>(1, TIFF_STRIP_BYTES / std::max<size_t>(1, raster.rowBytes()));
    return uint32_t(std::min<size_t>(rows, raster.height));
}

namespace {

// Strips in one batch, and batches held at once.
uint32_t stripsPerBatch(const Raster &raster, uint32_t stripRows, uint32_t strips) {
    const size_t stripBytes = std::max<size_t>(1, size_t(stripRows) * raster.rowBytes());
    return uint32_t(std::max<size_t>(1, std::min<size_t>(strips, BATCH_BYTES / stripBytes)));
}

// Whether the strips' blocks go to the pool, rather than whole batches.
bool codesBlocks(bool onPool, size_t stripBytes, uint64_t batches, unsigned threads) {
    return onPool && stripBytes > DEFLATE_BLOCK_BYTES && batches < BATCHES_A_THREAD_FOR_BLOCKS * threads;
}

// Batches held at once: whole batches on the pool, twice the threads' and one
// more.
size_t batchesHeld(bool onPool, unsigned threads) { return onPool ? 2 * size_t(threads) + 1 : 1; }

uint64_t batchesOf(uint32_t strips, uint32_t batchStrips) {
    return strips == 0 ? 0 : (uint64_t(strips) + batchStrips - 1) / batchStrips;
}

}  // namespace

uint64_t tiffRowsInFlight(const Raster &raster, uint32_t requestedStripRows, unsigned threads) {
    const uint32_t stripRows = tiffStripRows(raster, requestedStripRows);
    const uint32_t strips = stripRows == 0 ? 0 : (raster.height + stripRows - 1) / stripRows;
    const size_t stripBytes = size_t(stripRows) * raster.rowBytes();
    const bool onPool = threads > 1 && stripBytes >= STRIP_BYTES_FOR_THREADS;
    const uint32_t batchStrips = stripsPerBatch(raster, stripRows, strips);
    // Coded by blocks, a strip's stream is gathered at a time, its rows going
    // to the driver a block's worth at a time; the driver holds the blocks in
    // flight.
    if (codesBlocks(onPool, stripBytes, batchesOf(strips, batchStrips), threads)) return stripRows;
    const uint64_t batches = std::min<uint64_t>(batchesHeld(onPool, threads), std::max<uint32_t>(1, strips));
    return batches * batchStrips * stripRows;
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
    const uint32_t stripRows = tiffStripRows(raster, settings.stripRows);
    const bool predictor = tiffUsesPredictor(raster, settings.predictor);
    TiffImageTags tags;
    tags.width = raster.width;
    tags.height = raster.height;
    tags.bitsPerSample = uint16_t(raster.bits);
    tags.samplesPerPixel = uint16_t(raster.channels);
    tags.photometric = photometricOf(raster);
    tags.rowsPerStrip = stripRows;
    tags.predictor = predictor;
    tags.alpha = raster.channels == 2 || raster.channels == 4;
    TiffContainer file;
    bool ok = startTiffContainer(&file, fd, tags);
    if (!ok) outcome.error = file.error;

    const size_t rowBytes = raster.rowBytes();
    const uint32_t strips = (raster.height + stripRows - 1) / stripRows;
    // Row y of the raster, read in order.
    const auto readRow = [&](uint32_t y, uint8_t *row) {
        if (pull) return pull(row);
        memcpy(row, raster.rows() + size_t(y) * rowBytes, rowBytes);
        return true;
    };
    const auto readStrip = [&](uint32_t strip, StripBatch *batch) {
        const uint32_t rows = std::min(stripRows, raster.height - strip * stripRows);
        const size_t start = batch->rows.size();
        batch->rows.resize(start + size_t(rows) * rowBytes);
        uint8_t *first = batch->rows.data() + start;
        for (uint32_t y = 0; y < rows; y++) {
            if (!readRow(strip * stripRows + y, first + size_t(y) * rowBytes)) return false;
        }
        batch->ends.push_back(batch->rows.size());
        return true;
    };
    const auto writeStrip = [&](uint32_t strip, const std::vector<uint8_t> &stream) {
        // The container places the strips in the order they come.
        assert(strip == file.offsets.size());
        (void)strip;
        if (appendTiffStrip(&file, stream.data(), stream.size())) return true;
        outcome.writeErrno = file.writeErrno;
        outcome.error = file.error;
        return false;
    };
    // Strips are read in order (the input is read once, front to back), in
    // batches that go to the pool's threads as they are read, while the
    // writing thread accounts and writes the oldest batch as soon as it is
    // coded, in order: the file is the same for every thread count, a failure
    // told is the first failing strip's, and only twice the threads' batches
    // and one more are held (a photograph's few strips all in flight at once
    // on a few threads). A raster of few batches has its strips' blocks go to
    // the pool instead, each strip a stream of one job of the parallel driver,
    // written as its stream ends (codesBlocks). One thread (or no pool) codes
    // each batch as it is read.
    const bool onPool = settings.threads > 1 && settings.pool != nullptr &&
                        size_t(stripRows) * rowBytes >= STRIP_BYTES_FOR_THREADS;
    const uint32_t batchStrips = stripsPerBatch(raster, stripRows, strips);
    const uint64_t batchCount = batchesOf(strips, batchStrips);
    const bool blocks = codesBlocks(onPool, size_t(stripRows) * rowBytes, batchCount, settings.threads);
    if (ok && blocks) {
        // A block's worth of rows at a time, predicted as they come: the
        // driver copies them into its blocks as they are written, and hands
        // the first block to a thread once the rows after it are read rather
        // than once the whole strip is (a strip of 256 KB took a third of a
        // millisecond to read, while the threads waited). Each strip's stream
        // gathers in one buffer and goes to the file as its trailer is sent,
        // on this thread.
        const uint32_t chunkRows = uint32_t(std::max<size_t>(1, DEFLATE_BLOCK_BYTES / rowBytes));
        std::vector<uint8_t> chunk(size_t(std::min(chunkRows, stripRows)) * rowBytes);
        std::vector<uint8_t> stream;
        char outOfMemory = 0;
        bool writeFailed = false;
        auto last = std::chrono::steady_clock::now();
        ParallelOptions options;
        options.threads = settings.threads;
        options.pool = settings.pool;
        // The input's own thread codes too, what the pool has not begun when it
        // must wait (the pool's threads are the -T count).
        options.writerCodes = true;
        options.streamEnd = [&](uint64_t index) {
            const uint32_t k = uint32_t(index);
            const auto now = std::chrono::steady_clock::now();
            outcome.jobs++;
            outcome.filterInput += uint64_t(std::min(stripRows, raster.height - k * stripRows)) * rowBytes;
            outcome.compressedBytes += stream.size();
            outcome.seconds += std::chrono::duration<double>(now - last).count();
            last = now;
            // Inside the driver's send: nothing may be thrown through it.
            try {
                if (!writeStrip(k, stream)) {
                    writeFailed = true;
                    return false;
                }
            } catch (const std::bad_alloc &) {
                outOfMemory = 1;
                return false;
            }
            stream.clear();
            return true;
        };
        const StreamSink sink = [&](const uint8_t *bytes, size_t count) {
            return appendToStrip(&stream, bytes, count, &outOfMemory);
        };
        ParallelCompressor job(sink, options);
        bool coded = true;
        for (uint32_t k = 0; ok && coded && k < strips; k++) {
            const uint32_t rows = std::min(stripRows, raster.height - k * stripRows);
            for (uint32_t y = 0; ok && coded && y < rows;) {
                const uint32_t count = std::min(chunkRows, rows - y);
                for (uint32_t i = 0; i < count; i++) {
                    uint8_t *row = chunk.data() + size_t(i) * rowBytes;
                    if (!readRow(k * stripRows + y + i, row)) {
                        outcome.job = JobOutcome{};
                        outcome.job.readFailed = true;
                        outcome.failedStrip = k;
                        ok = false;
                        break;
                    }
                }
                if (!ok) break;
                if (predictor) applyHorizontalPredictor(chunk.data(), count, raster);
                coded = job.write(chunk.data(), size_t(count) * rowBytes);
                y += count;
            }
            if (ok && coded) coded = job.endStream();
        }
        if (ok && coded) coded = job.finish();
        if (ok && !coded) {
            ok = false;
            const ParallelResult &result = job.result();
            outcome.failedStrip = uint32_t(result.failedStream);
            if (writeFailed) {
                // writeStrip has told it.
            } else if (outOfMemory) {
                outcome.error = "strip " + std::to_string(result.failedStream) + ": out of memory";
            } else {
                outcome.job = JobOutcome{};
                tellParallelResult(result, &outcome.job);
                outcome.job.ok = false;
            }
        }
    }
    std::vector<StripBatch> batches(
        blocks ? 0 : std::min<uint64_t>(batchesHeld(onPool, settings.threads), std::max(1u, uint32_t(batchCount))));
    StripRing ring;
    ring.module = &module;
    ring.raster = &raster;
    ring.predictor = predictor;
    ring.pool = onPool ? settings.pool : nullptr;
    for (StripBatch &b : batches) {
        b.ring = &ring;
        b.task.batch = &b;
        b.task.task.run = &StripRing::run;
    }
    ring.batches = &batches;
    uint64_t read = 0, written = 0;
    while (ok && !blocks && written < batchCount) {
        while (ok && read < batchCount && read - written < batches.size()) {
            StripBatch &b = batches[read % batches.size()];
            b.first = uint32_t(read * batchStrips);
            b.count = std::min<uint32_t>(batchStrips, strips - b.first);
            b.rows.clear();
            b.ends.clear();
            b.streams.resize(b.count);
            b.jobs.assign(b.count, JobOutcome{});
            b.outOfMemory.assign(b.count, 0);
            for (uint32_t i = 0; ok && i < b.count; i++) {
                if (!readStrip(b.first + i, &b)) {
                    outcome.job = JobOutcome{};
                    outcome.job.readFailed = true;
                    outcome.failedStrip = b.first + i;
                    ok = false;
                }
            }
            if (!ok) break;
            if (onPool) {
                {
                    std::lock_guard<std::mutex> guard(ring.lock);
                    b.state = BatchState::QUEUED;
                }
                ring.pool->submit(&b.task.task);
            } else {
                ring.code(&b);
            }
            read++;
        }
        if (!ok) break;
        StripBatch &b = batches[written % batches.size()];
        if (onPool) ring.await(written, read);
        for (uint32_t i = 0; ok && i < b.count; i++) {
            const JobOutcome &job = b.jobs[i];
            outcome.jobs++;
            outcome.filterInput += job.rasterBytes;
            outcome.compressedBytes += job.compressedBytes;
            outcome.seconds += job.seconds;
            if (b.outOfMemory[i]) {
                outcome.error = "strip " + std::to_string(b.first + i) + ": out of memory";
                outcome.failedStrip = b.first + i;
                ok = false;
            } else if (!job.ok) {
                outcome.job = job;
                outcome.failedStrip = b.first + i;
                ok = false;
            } else {
                ok = writeStrip(b.first + i, b.streams[i]);
            }
        }
        {
            std::lock_guard<std::mutex> guard(ring.lock);
            b.state = BatchState::FREE;
        }
        written++;
    }
    if (ok && !finishTiffContainer(&file)) {
        outcome.writeErrno = file.writeErrno;
        outcome.error = file.error;
        ok = false;
    }
    if (!ok) return outcome;
    outcome.fileBytes = file.end;
    outcome.job.ok = true;
    outcome.ok = true;
    return outcome;
}
