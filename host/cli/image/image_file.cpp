// image_file.cpp: --png and --tiff for one input.
#include "host/cli/image/image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "host/cli/image/image_input.h"
#include "host/cli/files/output_file.h"

// Converts one input image to a PNG or TIFF file and can check the result by decoding it. Writing
// opens a row reader, tests the shape against the format, and gives the writer a callback that
// pulls one row at a time and feeds an optional digest. Verifying decodes the written file and
// compares it with a second reading of the input or with that digest, which works only because
// both digests group their rows by the same shape.
std::string imageFileTarget(const std::string &input, ImageFileKind kind) {
    const char *extension = kind == ImageFileKind::PNG_FILE ? ".png" : ".tif";
    const size_t slash = input.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // The search covers the whole path, so the test below also rejects a folder's dot: in
    // "dir.d/photo" the dot is at 3 and the name starts at 6, which gives "dir.d/photo.png".
    const size_t dot = input.rfind('.');
    // A leading dot names a hidden file; it is no extension.
    if (dot == std::string::npos || dot <= nameStart) return input + extension;
    return input.substr(0, dot) + extension;
}

// A filter the person named holds even for one-bit rows. The memory estimate, the writer and the
// -v line all ask here, so that they agree.
PngFilter pngFilterFor(const ImageFileSettings &settings, const Raster &raster) {
    return !settings.pngFilterGiven && raster.bits == 1 ? PngFilter::NONE : settings.pngFilter;
}

void startDigest(RasterDigest *digest, const Raster &shape) {
    digest->shape = Raster{};
    digest->shape.width = shape.width;
    digest->shape.height = shape.height;
    digest->shape.channels = shape.channels;
    digest->shape.bits = shape.bits;
    // Rounds up in 64 bits, so that a height near the 32-bit limit cannot wrap: 100000 rows give
    // 165535 / 65536 = 2 rows a group, 50000 groups. The floor of 1 keeps a height of 0 from
    // making a zero divisor for digestRow.
    digest->groupRows = std::max<uint32_t>(1, uint32_t((uint64_t(shape.height) + DIGEST_GROUPS - 1) / DIGEST_GROUPS));
    digest->rowsSeen = 0;
    digest->crc = uint32_t(crc32(0L, Z_NULL, 0));
    digest->groups.clear();
}

void digestRow(RasterDigest *digest, const uint8_t *row) {
    const Raster &shape = digest->shape;
    const size_t rowBytes = shape.rowBytes();
    // Bits used in the last byte, 0 meaning all eight. Ten one-bit pixels leave 2, and 0xFF00 >> 2
    // has the low byte 0xC0, which keeps the top two bits.
    const unsigned tailBits = unsigned(size_t(shape.width) * shape.channels * shape.bits % 8);
    // The last byte goes in separately, masked; a row must therefore hold at least one byte.
    uLong crc = crc32(digest->crc, row, uInt(rowBytes - 1));
    const uint8_t last = uint8_t(row[rowBytes - 1] & (tailBits == 0 ? 0xFF : 0xFF00u >> tailBits));
    digest->crc = uint32_t(crc32(crc, &last, 1));
    if (++digest->rowsSeen % digest->groupRows == 0) {
        digest->groups.push_back(digest->crc);
        digest->crc = uint32_t(crc32(0L, Z_NULL, 0));
    }
}

void finishDigest(RasterDigest *digest) {
    // Only a short last group is left to close: 5 rows in groups of 2 leave one row here, while 6
    // rows were all pushed by digestRow.
    if (digest->rowsSeen % digest->groupRows != 0) {
        digest->groups.push_back(digest->crc);
        digest->crc = uint32_t(crc32(0L, Z_NULL, 0));
    }
}

uint64_t imageFileMemory(const ImageFileSettings &settings, const Raster &shape, bool verify) {
    // 128 bits, since row bytes times rows can pass 64 bits for a huge declared shape.
    const unsigned __int128 rowBytes = (uint64_t(shape.width) * shape.channels * shape.bits + 7) / 8;
    unsigned __int128 rows = verify ? 2 : 0;
    if (settings.kind == ImageFileKind::PNG_FILE) {
        rows += pngFilterFor(settings, shape) == PngFilter::ADAPTIVE ? 8 : 3;
    } else {
        // The rows of the strips in flight and their streams, which a strip
        // that does not compress makes about as long.
        rows += (unsigned __int128)tiffRowsInFlight(shape, settings.tiff.stripRows, settings.threads) * 2;
    }
    // The extra byte per row is PNG's filter type. A 1000-pixel RGB 8-bit row is 3000 bytes, so
    // adaptive with verify counts (2 + 8) * 3001 = 30010 bytes.
    const unsigned __int128 bytes = rows * (rowBytes + 1);
    return bytes > UINT64_MAX ? UINT64_MAX : uint64_t(bytes);
}

namespace {

// A scratch copy of a TIFF to the sink, a piece at a time.
bool copyFileToSink(int fd, uint64_t size, const ByteSink &sink) {
    std::vector<uint8_t> piece(WRITE_GATHER);
    for (uint64_t at = 0; at < size;) {
        // pread takes its own offset, so the descriptor's position does not matter. Reading 0
        // bytes before size is reached means a file shorter than the writer reported, and fails
        // below.
        const ssize_t n = pread(fd, piece.data(), size_t(std::min<uint64_t>(piece.size(), size - at)), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !sink(piece.data(), size_t(n))) return false;
        at += uint64_t(n);
    }
    return true;
}

}  // namespace

bool writeImageFile(const LoadedModule &module, const ImageFileSettings &settings, InputFile *input,
                    const ImageFileTarget &target, RasterDigest *digest, ImageFileResult *result) {
    ImageReader reader;
    reader.memoryLimit = settings.memoryLimit;
    // Set before the open, which is where the shape becomes known. A digest is asked for only to
    // verify, so its presence adds the comparison rows.
    reader.callerMemory = [&](const Raster &shape) { return imageFileMemory(settings, shape, digest != nullptr); };
    if (!openImageReader(&reader, input, &result->warnings)) {
        result->error = reader.error;
        return false;
    }
    result->raster = reader.shape;
    const Raster &shape = result->raster;
    // Both shape checks come before the writer runs, so a refused image puts out no byte.
    if (settings.kind == ImageFileKind::TIFF_FILE && !checkTiffSettings(shape, settings.tiff, &result->error))
        return false;
    if (settings.kind == ImageFileKind::PNG_FILE && !checkPngShape(shape, &result->error)) return false;
    if (digest != nullptr) startDigest(digest, shape);
    // The digest depends on row order, so the writer must pull each row once, from the top. A row
    // that failed to read never enters it.
    const RowReader pull = [&](uint8_t *row) {
        if (!readImageRow(&reader, row)) return false;
        if (digest != nullptr) digestRow(digest, row);
        return true;
    };
    if (settings.kind == ImageFileKind::PNG_FILE) {
        result->outcome =
            writePng(module, shape, pngFilterFor(settings, shape), target.sink, pull, settings.threads, settings.pool);
    } else {
        TiffSettings tiff = settings.tiff;
        tiff.threads = settings.threads;
        tiff.pool = settings.pool;
        result->outcome = writeTiff(module, shape, tiff, pull, target.tiffFd);
        if (result->outcome.ok && target.copyToSink &&
            !copyFileToSink(target.tiffFd, result->outcome.fileBytes, target.sink)) {
            result->outcome.ok = false;
            result->outcome.sinkFailed = true;
        }
    }
    // Tested before outcome.ok, because here the cause lies in the input and only the reader has
    // the message.
    if (result->outcome.job.readFailed) {
        result->error = reader.error;
        return false;
    }
    if (!result->outcome.ok) return false;
    // The reader can still fail after its last row; the call then returns false although the file
    // is written.
    if (!finishImageReader(&reader)) {
        result->error = reader.error;
        return false;
    }
    if (digest != nullptr) finishDigest(digest);
    return true;
}

bool verifyImageFile(int fd, const Raster &shape, const RasterDigest &expected, InputFile *readAgain,
                     std::string *error, uint64_t memoryLimit) {
    InputFile file;
    file.fd = fd;
    // The writer leaves the offset anywhere, so reading starts with a seek to 0.
    if (fstat(fd, &file.st) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        *error = std::string("verify: the written file cannot be read back: ") + strerror(errno);
        return false;
    }
    file.sizeKnown = true;
    std::vector<std::string> warnings;
    ImageReader reader;
    reader.memoryLimit = memoryLimit;
    if (!openImageReader(&reader, &file, &warnings)) {
        *error = "verify: the written file cannot be read back: " + reader.error;
        return false;
    }
    const Raster &actual = reader.shape;
    if (!sameShape(shape, actual)) {
        *error = "verify: the image read back is " + describeShape(actual) + ", not " + describeShape(shape);
        return false;
    }
    // A regular file is read again, a row at a time beside the written file's
    // rows, for a comparison pixel by pixel; a pipe's rows are gone, and their
    // digest stands for them.
    InputFile again;
    ImageReader inputAgain;
    inputAgain.memoryLimit = memoryLimit;
    std::vector<std::string> ignored;
    const bool reread = readAgain != nullptr;
    if (reread) {
        // The copy gives this InputFile a descriptor of its own, numbered 3 or more to stay clear
        // of the standard streams. Duplicates share one file offset, so the seek below moves the
        // caller's descriptor too.
        again.fd = fcntl(readAgain->fd, F_DUPFD_CLOEXEC, 3);
        again.st = readAgain->st;
        again.sizeKnown = true;
        if (again.fd < 0 || lseek(again.fd, 0, SEEK_SET) != 0 || !openImageReader(&inputAgain, &again, &ignored) ||
            !sameShape(inputAgain.shape, shape)) {
            *error = "verify: the input cannot be read again" +
                     (inputAgain.error.empty() ? std::string() : ": " + inputAgain.error);
            return false;
        }
    }
    RasterDigest digest;
    startDigest(&digest, actual);
    std::vector<uint8_t> row(actual.rowBytes()), inputRow(reread ? actual.rowBytes() : 0);
    for (uint32_t y = 0; y < actual.height; y++) {
        if (!readImageRow(&reader, row.data())) {
            *error = "verify: the written file cannot be read back: " + reader.error;
            return false;
        }
        if (reread) {
            if (!readImageRow(&inputAgain, inputRow.data())) {
                *error = "verify: the input cannot be read again: " + inputAgain.error;
                return false;
            }
            const std::string difference = compareRows(shape, y, inputRow.data(), row.data());
            if (!difference.empty()) {
                *error = "verify: " + difference;
                return false;
            }
            continue;
        }
        digestRow(&digest, row.data());
        // Closes a short last group inside the loop, so that it is compared like the others and
        // groups[done - 1] exists.
        if (y + 1 == actual.height) finishDigest(&digest);
        const size_t done = digest.groups.size();
        const bool groupDone = (y + 1) % digest.groupRows == 0 || y + 1 == actual.height;
        if (!groupDone) continue;
        if (done > expected.groups.size() || digest.groups[done - 1] != expected.groups[done - 1]) {
            // With 2 rows a group, a mismatch found at y = 7 has done = 4 and first = 3 * 2 = 6,
            // reported as rows 6 to 7.
            const uint32_t first = uint32_t(done - 1) * digest.groupRows;
            *error = "verify: the pixels read back differ from the input " +
                     (digest.groupRows == 1 ? "at row " + std::to_string(first)
                                            : "in rows " + std::to_string(first) + " to " + std::to_string(y));
            return false;
        }
    }
    if (!finishImageReader(&reader)) {
        *error = "verify: the written file cannot be read back: " + reader.error;
        return false;
    }
    // A warning about the tool's own file counts as a failure even when every pixel matches. Those
    // from rereading the input went to ignored and do not count.
    if (!warnings.empty()) {
        *error = "verify: reading the written file back gives a warning: " + warnings[0];
        return false;
    }
    return true;
}

std::string describeImageFile(const LoadedModule &module, const ImageFileSettings &settings,
                              const ImageFileResult &result) {
    const Raster &raster = result.raster;
    const ImageOutcome &outcome = result.outcome;
    std::string text = raster.source + " " + describeShape(raster) + " -> ";
    if (settings.kind == ImageFileKind::PNG_FILE) {
        text += std::string("PNG, filter ") + pngFilterName(pngFilterFor(settings, raster));
    } else {
        text += "TIFF, Compression 8 (Adobe Deflate)";
        // 0x103 is TIFF's Compression tag; a value the module announces for it is shown beside the
        // 8 named above.
        for (const auto &tag : announcedTags(module))
            if (tag.first == 0x103) text += " where the filter announces " + std::to_string(tag.second);
        text += std::string(", predictor ") + (tiffUsesPredictor(raster, settings.tiff.predictor) ? "horizontal" : "none");
        text += ", " + std::to_string(outcome.jobs) + " strip" + (outcome.jobs == 1 ? "" : "s") + " of " +
                std::to_string(tiffStripRows(raster, settings.tiff.stripRows)) + " rows";
    }
    text += ", " + std::to_string(outcome.filterInput) + " -> " + std::to_string(outcome.compressedBytes) +
            " bytes compressed, file " + std::to_string(outcome.fileBytes) + " bytes";
    return text;
}
