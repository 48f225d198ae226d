// tiff_container.cpp: the TIFF header, the strips' placement and the image
// directory, written with pwrite at offsets the container keeps itself.
#include "host/cli/image/tiff_container.h"

#include <assert.h>
#include <errno.h>
#include <unistd.h>

#include <new>

namespace {

// TIFF 6.0's field types and tag numbers.
constexpr uint16_t TYPE_ASCII = 2, TYPE_SHORT = 3, TYPE_LONG = 4;
constexpr uint16_t TAG_IMAGE_WIDTH = 256, TAG_IMAGE_LENGTH = 257, TAG_BITS_PER_SAMPLE = 258, TAG_COMPRESSION = 259,
                   TAG_PHOTOMETRIC = 262, TAG_STRIP_OFFSETS = 273, TAG_SAMPLES_PER_PIXEL = 277,
                   TAG_ROWS_PER_STRIP = 278, TAG_STRIP_BYTE_COUNTS = 279, TAG_PLANAR_CONFIG = 284,
                   TAG_SOFTWARE = 305, TAG_PREDICTOR = 317, TAG_EXTRA_SAMPLES = 338;
// Compression 8 (Adobe Deflate): a strip is one zlib stream. Planar
// configuration 1: a pixel's samples side by side. Predictor 2: horizontal
// differencing. Extra sample 2: unassociated alpha.
constexpr uint32_t COMPRESSION_DEFLATE = 8, PLANAR_CONTIGUOUS = 1, PREDICTOR_HORIZONTAL = 2, EXTRA_ALPHA = 2;
constexpr char SOFTWARE[] = "imgdefl";  // written with its NUL, as ASCII values end

// The header: byte order "MM" (big-endian), 42, the first directory's offset.
constexpr size_t HEADER_BYTES = 8;
// A directory: its entry count, 12 bytes an entry, the next directory's offset.
constexpr uint64_t directoryBytes(uint64_t entries) { return 2 + 12 * entries + 4; }
constexpr size_t ENTRY_VALUE_BYTES = 4;  // a value up to this long lies in its entry

// libtiff gives StripByteCounts the type SHORT when the image has more than
// one strip and a strip's rows, uncompressed, are at most this many bytes:
// for Deflate strips it expects no count above 65535 then. A longer count
// (which a strip's stream cannot reach from so few bytes) keeps LONG here
// rather than being cut.
constexpr uint64_t SHORT_COUNTS_STRIP_BYTES = 6552;

// Directory bytes gathered between writes, so that a table of a million
// strips goes out in pieces and is never copied whole.
constexpr size_t DIRECTORY_PIECE = 1 << 16;

bool writeAt(TiffContainer *file, uint64_t at, const uint8_t *bytes, size_t count) {
    if (file->writeErrno != 0) return false;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = pwrite(file->fd, bytes + done, count - done, off_t(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            file->writeErrno = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

void putBig(uint8_t *to, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; i++) to[i] = uint8_t(value >> (8 * (bytes - 1 - i)));
}

size_t typeBytes(uint16_t type) { return type == TYPE_LONG ? 4 : type == TYPE_SHORT ? 2 : 1; }

// One directory entry. Its values: `single` for one number, else `values`
// (count numbers), or `text` for ASCII.
struct Entry {
    uint16_t tag = 0, type = TYPE_SHORT;
    uint32_t count = 1;
    uint32_t single = 0;
    const uint32_t *values = nullptr;
    const char *text = nullptr;
    uint32_t valueOffset = 0;  // where the values lie when they are too long for the entry

    uint64_t valueBytes() const { return uint64_t(count) * typeBytes(type); }
    bool outOfLine() const { return valueBytes() > ENTRY_VALUE_BYTES; }
    uint32_t value(uint32_t i) const { return values != nullptr ? values[i] : single; }
};

// The directory's bytes, gathered and written in pieces from `at` on.
struct DirectoryOut {
    TiffContainer *file;
    uint64_t at;                 // where the gathered bytes go
    std::vector<uint8_t> piece;  // DIRECTORY_PIECE bytes
    size_t used = 0;

    bool flush() {
        const bool ok = writeAt(file, at, piece.data(), used);
        at += used;
        used = 0;
        return ok;
    }
    bool put(uint32_t value, size_t bytes) {
        if (used + bytes > piece.size() && !flush()) return false;
        putBig(piece.data() + used, value, bytes);
        used += bytes;
        return true;
    }
    // The entry's values in their own type, in file order.
    bool putValues(const Entry &e) {
        for (uint32_t i = 0; i < e.count; i++)
            if (!put(e.text != nullptr ? uint8_t(e.text[i]) : e.value(i), typeBytes(e.type))) return false;
        return true;
    }
};

Entry number(uint16_t tag, uint32_t value, uint16_t type = TYPE_SHORT) {
    Entry e;
    e.tag = tag;
    e.type = type;
    e.single = value;
    return e;
}

// SHORT for a value that fits, LONG for a larger one, as libtiff writes the
// image's dimensions and RowsPerStrip.
Entry shortOrLong(uint16_t tag, uint32_t value) {
    return number(tag, value, value <= UINT16_MAX ? TYPE_SHORT : TYPE_LONG);
}

uint64_t stripRowBytes(const TiffImageTags &t) {
    return (uint64_t(t.width) * t.samplesPerPixel * t.bitsPerSample + 7) / 8 * t.rowsPerStrip;
}

}  // namespace

bool startTiffContainer(TiffContainer *file, int fd, const TiffImageTags &tags) {
    file->fd = fd;
    file->tags = tags;
    file->end = HEADER_BYTES;
    const bool shaped = tags.width != 0 && tags.height != 0 && tags.rowsPerStrip != 0 &&
                        tags.rowsPerStrip <= tags.height && tags.samplesPerPixel >= 1 && tags.samplesPerPixel <= 4;
    assert(shaped);
    if (!shaped) {
        file->error = "no TIFF image: " + std::to_string(tags.width) + "x" + std::to_string(tags.height) + "x" +
                      std::to_string(tags.samplesPerPixel) + " in strips of " + std::to_string(tags.rowsPerStrip) +
                      " rows";
        return false;
    }
    file->strips = uint32_t((uint64_t(tags.height) + tags.rowsPerStrip - 1) / tags.rowsPerStrip);
    try {
        file->offsets.reserve(file->strips);
        file->byteCounts.reserve(file->strips);
    } catch (const std::bad_alloc &) {
        file->error = "out of memory for the table of " + std::to_string(file->strips) + " strips";
        return false;
    }
    return true;
}

bool appendTiffStrip(TiffContainer *file, const uint8_t *bytes, size_t count) {
    const uint32_t strip = uint32_t(file->offsets.size());
    if (strip >= file->strips) {
        file->error = "strip " + std::to_string(strip) + " is past the image's " + std::to_string(file->strips);
        return false;
    }
    if (file->end + count > TIFF_LARGEST_FILE) {
        file->error = "cannot write strip " + std::to_string(strip) +
                      ": maximum TIFF file size exceeded (a TIFF's offsets reach 4 GiB)";
        return false;
    }
    if (!writeAt(file, file->end, bytes, count)) return false;
    file->offsets.push_back(uint32_t(file->end));
    file->byteCounts.push_back(uint32_t(count));
    file->end += count;
    return true;
}

bool finishTiffContainer(TiffContainer *file) {
    const TiffImageTags &t = file->tags;
    if (file->offsets.size() != file->strips) {
        file->error = "the TIFF has " + std::to_string(file->offsets.size()) + " of its " +
                      std::to_string(file->strips) + " strips";
        return false;
    }
    uint32_t largestCount = 0;
    for (uint32_t count : file->byteCounts) largestCount = count > largestCount ? count : largestCount;

    const uint32_t bits[4] = {t.bitsPerSample, t.bitsPerSample, t.bitsPerSample, t.bitsPerSample};
    Entry entries[13];
    size_t n = 0;
    entries[n++] = shortOrLong(TAG_IMAGE_WIDTH, t.width);
    entries[n++] = shortOrLong(TAG_IMAGE_LENGTH, t.height);
    Entry &bitsPerSample = entries[n++] = number(TAG_BITS_PER_SAMPLE, t.bitsPerSample);
    bitsPerSample.count = t.samplesPerPixel;
    bitsPerSample.values = bits;
    entries[n++] = number(TAG_COMPRESSION, COMPRESSION_DEFLATE);
    entries[n++] = number(TAG_PHOTOMETRIC, t.photometric);
    Entry &stripOffsets = entries[n++] = number(TAG_STRIP_OFFSETS, 0, TYPE_LONG);
    stripOffsets.count = file->strips;
    stripOffsets.values = file->offsets.data();
    entries[n++] = number(TAG_SAMPLES_PER_PIXEL, t.samplesPerPixel);
    entries[n++] = shortOrLong(TAG_ROWS_PER_STRIP, t.rowsPerStrip);
    const bool shortCounts =
        file->strips > 1 && stripRowBytes(t) <= SHORT_COUNTS_STRIP_BYTES && largestCount <= UINT16_MAX;
    Entry &byteCounts = entries[n++] = number(TAG_STRIP_BYTE_COUNTS, 0, shortCounts ? TYPE_SHORT : TYPE_LONG);
    byteCounts.count = file->strips;
    byteCounts.values = file->byteCounts.data();
    entries[n++] = number(TAG_PLANAR_CONFIG, PLANAR_CONTIGUOUS);
    Entry &software = entries[n++] = number(TAG_SOFTWARE, 0, TYPE_ASCII);
    software.count = sizeof(SOFTWARE);
    software.text = SOFTWARE;
    if (t.predictor) entries[n++] = number(TAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (t.alpha) entries[n++] = number(TAG_EXTRA_SAMPLES, EXTRA_ALPHA);

    // The directory on an even offset, and its values after it in libtiff's
    // order (not the entries'): every value is an even number of bytes, so
    // that each lies on an even offset too.
    const uint64_t directory = file->end + (file->end & 1);
    uint64_t valuesAt = directory + directoryBytes(n);
    Entry *const placed[4] = {&bitsPerSample, &byteCounts, &stripOffsets, &software};
    for (Entry *e : placed) {
        if (!e->outOfLine()) continue;
        e->valueOffset = uint32_t(valuesAt);
        valuesAt += e->valueBytes();
        if (valuesAt > TIFF_LARGEST_FILE) break;
    }
    if (valuesAt > TIFF_LARGEST_FILE) {
        file->error = "cannot write the directory: maximum TIFF file size exceeded (a TIFF's offsets reach 4 GiB)";
        return false;
    }

    DirectoryOut out{file, file->end, {}};
    try {
        out.piece.resize(DIRECTORY_PIECE);
    } catch (const std::bad_alloc &) {
        file->error = "out of memory for the TIFF's directory";
        return false;
    }
    bool ok = directory == file->end || out.put(0, 1);
    ok = ok && out.put(uint32_t(n), 2);
    for (size_t i = 0; ok && i < n; i++) {
        const Entry &e = entries[i];
        ok = out.put(e.tag, 2) && out.put(e.type, 2) && out.put(e.count, 4);
        if (!ok) break;
        if (e.outOfLine()) {
            ok = out.put(e.valueOffset, 4);
        } else {
            // A short value lies at the start of the entry's four bytes.
            ok = out.putValues(e);
            for (uint64_t pad = e.valueBytes(); ok && pad < ENTRY_VALUE_BYTES; pad++) ok = out.put(0, 1);
        }
    }
    ok = ok && out.put(0, 4);  // no next directory
    for (const Entry *e : placed)
        if (ok && e->outOfLine()) ok = out.putValues(*e);
    if (!ok || !out.flush()) return false;
    uint8_t header[HEADER_BYTES] = {'M', 'M', 0, 42};
    putBig(header + 4, uint32_t(directory), 4);
    if (!writeAt(file, 0, header, sizeof(header))) return false;
    file->end = valuesAt;
    return true;
}
