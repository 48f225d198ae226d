// The tool's TIFF container against libtiff: for the same tags and strips the
// file must be the one libtiff writes, byte for byte (tiff_oracle.h), across
// the tag types libtiff picks by size (SHORT or LONG dimensions, RowsPerStrip
// and StripByteCounts), the values it puts after the directory and their
// order, and the directory's even offset. Then its failures: the 4 GiB that a
// classic TIFF's offsets reach, failed writes, strips out of count.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cli/image/tiff_container.h"
#include "tests/cli/tiff_oracle.h"

namespace {

// A temporary file, removed with the record.
struct ScratchTiff {
    std::string name;
    int fd = -1;
    ScratchTiff() {
        const char *tmp = getenv("TMPDIR");
        name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/imgdefl-container-XXXXXX";
        fd = mkstemp(name.data());
    }
    ~ScratchTiff() {
        if (fd >= 0) close(fd);
        unlink(name.c_str());
    }
    Bytes bytes() const {
        Bytes all;
        uint8_t piece[1 << 16];
        for (ssize_t n; (n = pread(fd, piece, sizeof(piece), off_t(all.size()))) > 0;)
            all.insert(all.end(), piece, piece + n);
        return all;
    }
};

// Strips of the given sizes, of bytes that differ from strip to strip.
std::vector<Bytes> stripsOf(const std::vector<uint32_t> &sizes) {
    std::vector<Bytes> strips;
    uint32_t state = 12345;
    for (uint32_t size : sizes) {
        Bytes strip(size);
        for (uint8_t &b : strip) b = uint8_t((state = state * 1103515245u + 12345u) >> 24);
        strips.push_back(strip);
    }
    return strips;
}

std::vector<uint32_t> repeated(uint32_t count, uint32_t size) { return std::vector<uint32_t>(count, size); }

TiffImageTags tagsOf(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples, uint32_t rowsPerStrip,
                     bool predictor) {
    TiffImageTags t;
    t.width = width;
    t.height = height;
    t.bitsPerSample = bits;
    t.samplesPerPixel = samples;
    t.photometric = bits == 1 ? TIFF_PHOTOMETRIC_MINISWHITE : samples >= 3 ? TIFF_PHOTOMETRIC_RGB
                                                                        : TIFF_PHOTOMETRIC_MINISBLACK;
    t.rowsPerStrip = rowsPerStrip;
    t.predictor = predictor;
    t.alpha = samples == 2 || samples == 4;
    return t;
}

bool writeContainer(int fd, const TiffImageTags &tags, const std::vector<Bytes> &strips, TiffContainer *file) {
    if (!startTiffContainer(file, fd, tags)) return false;
    for (const Bytes &strip : strips)
        if (!appendTiffStrip(file, strip.data(), strip.size())) return false;
    return finishTiffContainer(file);
}

struct LayoutCase {
    const char *what;
    TiffImageTags tags;
    std::vector<uint32_t> stripSizes;
};

TEST(TiffContainer, WritesTheBytesLibtiffWritesForTheSameTagsAndStrips) {
    const LayoutCase cases[] = {
        {"grey 8, one strip, predictor", tagsOf(7, 5, 8, 1, 5, true), {60}},
        {"grey 8, no predictor, strips ending on odd offsets", tagsOf(30, 9, 8, 1, 4, false), {51, 38, 17}},
        {"bilevel, one strip of odd size: a pad byte", tagsOf(9, 4, 1, 1, 4, false), {29}},
        {"bilevel, several strips", tagsOf(1001, 40, 1, 1, 7, false), {101, 98, 97, 120, 99, 80}},
        {"grey 16", tagsOf(3, 2, 16, 1, 2, true), {32}},
        {"grey+alpha: BitsPerSample and two SHORT counts in their entries", tagsOf(5, 4, 8, 2, 2, true), {47, 48}},
        {"grey+alpha 16", tagsOf(99, 101, 16, 2, 33, true), {9000, 9001, 8999, 555}},
        {"RGB, one-row strips: every array after the directory", tagsOf(13, 11, 8, 3, 1, true),
         {64, 62, 62, 63, 64, 64, 63, 66, 61, 64, 61}},
        {"RGB 16, one strip", tagsOf(100, 70, 16, 3, 70, true), {38001}},
        {"RGBA, two strips", tagsOf(5, 4, 8, 4, 2, true), {71, 70}},
        {"RGBA 16, strips above 65535 bytes", tagsOf(61, 590, 16, 4, 295, true), {90001, 72000}},
        {"width and height 1", tagsOf(1, 1, 8, 1, 1, true), {9}},
        {"width 65535: SHORT", tagsOf(65535, 2, 1, 1, 1, false), {40, 41}},
        {"width 65536: LONG", tagsOf(65536, 2, 1, 1, 1, false), {40, 41}},
        {"height and RowsPerStrip 65535: SHORT", tagsOf(1, 65535, 1, 1, 65535, false), {124}},
        {"height and RowsPerStrip 65536: LONG", tagsOf(1, 65536, 1, 1, 65536, false), {125}},
        {"height 70000 in strips of 65535 rows", tagsOf(1, 70000, 1, 1, 65535, false), {124, 30}},
        // StripByteCounts is SHORT for strips of at most 6552 bytes of rows.
        {"strip rows of 6552 bytes: SHORT counts", tagsOf(6552, 3, 8, 1, 1, false), {6000, 6001, 7}},
        {"strip rows of 6553 bytes: LONG counts", tagsOf(6553, 3, 8, 1, 1, false), {6000, 6001, 7}},
        {"RGB strip rows of 6552 bytes", tagsOf(1092, 6, 8, 3, 2, false), {100, 200, 300}},
        {"RGB strip rows of 6558 bytes", tagsOf(1093, 6, 8, 3, 2, false), {100, 200, 300}},
        {"a SHORT count of 65535", tagsOf(5, 3, 8, 1, 1, false), {65535, 10, 7}},
        {"one strip: a LONG count", tagsOf(5, 1, 8, 1, 1, false), {12}},
        // A directory longer than the pieces the container writes it in.
        {"20000 one-row strips", tagsOf(3, 20000, 8, 1, 1, true), repeated(20000, 11)},
        {"20000 strips, LONG counts", tagsOf(7000, 20000, 8, 1, 1, false), repeated(20000, 3)},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Bytes> strips = stripsOf(c.stripSizes);
        const Bytes expected = libtiffFile(c.tags, strips);
        ASSERT_FALSE(expected.empty()) << "libtiff refuses the case";
        ScratchTiff out;
        TiffContainer file;
        ASSERT_TRUE(writeContainer(out.fd, c.tags, strips, &file)) << file.error;
        const Bytes written = out.bytes();
        EXPECT_EQ(file.end, written.size());
        ASSERT_EQ(written.size(), expected.size());
        size_t differs = 0;
        while (differs < written.size() && written[differs] == expected[differs]) differs++;
        EXPECT_EQ(differs, written.size()) << "the first byte that differs from libtiff's";

        // libtiff reads the strips back where the directory says they are.
        TIFF *tiff = TIFFOpen(out.name.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        ASSERT_EQ(TIFFNumberOfStrips(tiff), strips.size());
        for (uint32_t s = 0; s < strips.size(); s++) {
            Bytes strip(strips[s].size());
            EXPECT_EQ(TIFFReadRawStrip(tiff, s, strip.data(), tmsize_t(strip.size())), tmsize_t(strip.size()));
            EXPECT_TRUE(strip == strips[s]) << "strip " << s;
        }
        TIFFClose(tiff);
    }
}

// A strip longer than 65535 bytes in an image whose strips are short enough for
// SHORT counts is no file the tool makes (a zlib stream of at most 6552 bytes
// of rows is far shorter), and libtiff refuses to write the directory; the
// container keeps its counts LONG rather than cut one.
TEST(TiffContainer, ACountTooLongForShortStaysLong) {
    const TiffImageTags tags = tagsOf(5, 3, 8, 1, 1, false);
    const std::vector<Bytes> strips = stripsOf({65536, 10, 7});
    EXPECT_TRUE(libtiffFile(tags, strips).empty());
    ScratchTiff out;
    TiffContainer file;
    ASSERT_TRUE(writeContainer(out.fd, tags, strips, &file)) << file.error;
    TIFF *tiff = TIFFOpen(out.name.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    uint64_t *counts = nullptr;
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts));
    EXPECT_EQ(counts[0], 65536u);
    EXPECT_EQ(counts[2], 7u);
    TIFFClose(tiff);
}

// Every byte of a classic TIFF lies below 4 GiB: a strip may end at the last
// offset, one byte more fails (libtiff's "Maximum TIFF file size exceeded"),
// and so does a directory whose values would pass it. The strips go to
// /dev/null from an address range that is never touched, so that nothing of
// 4 GiB is stored or read.
TEST(TiffContainer, TheFileStopsAt4GiB) {
    const size_t gib = size_t(1) << 30;
    void *range = mmap(nullptr, gib, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(range, MAP_FAILED);
    const uint8_t *zeros = static_cast<const uint8_t *>(range);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);

    // Strips to the last byte of 4 GiB: three of 1 GiB after the header, then
    // the rest; one byte more fails the strip, and the file holds no more.
    {
        TiffContainer file;
        ASSERT_TRUE(startTiffContainer(&file, null, tagsOf(1, 6, 8, 1, 1, false)));
        for (int i = 0; i < 3; i++) ASSERT_TRUE(appendTiffStrip(&file, zeros, gib)) << file.error;
        ASSERT_TRUE(appendTiffStrip(&file, zeros, size_t(TIFF_LARGEST_FILE - file.end))) << file.error;
        EXPECT_EQ(file.end, TIFF_LARGEST_FILE);
        EXPECT_FALSE(appendTiffStrip(&file, zeros, 1));
        EXPECT_EQ(file.error, "cannot write strip 4: maximum TIFF file size exceeded (a TIFF's offsets reach 4 GiB)");
        EXPECT_EQ(file.writeErrno, 0);
        EXPECT_EQ(file.end, TIFF_LARGEST_FILE);
    }

    // The directory and its values after four strips: what they take, from a
    // small file of the same tags (whose rows are too long for SHORT counts,
    // as the strips of 1 GiB are).
    const TiffImageTags tags = tagsOf(7000, 4, 8, 1, 1, false);
    uint64_t directoryBytes = 0;
    {
        ScratchTiff small;
        TiffContainer file;
        ASSERT_TRUE(writeContainer(small.fd, tags, stripsOf({10, 10, 10, 10}), &file));
        directoryBytes = file.end - 48;
    }
    // Values ending at the last even offset below 4 GiB fit; two bytes later,
    // at 4 GiB, they do not.
    for (const uint64_t valuesEnd : {TIFF_LARGEST_FILE - 1, TIFF_LARGEST_FILE + 1}) {
        SCOPED_TRACE(valuesEnd);
        TiffContainer file;
        ASSERT_TRUE(startTiffContainer(&file, null, tags));
        const uint64_t stripsEnd = valuesEnd - directoryBytes;
        for (int i = 0; i < 3; i++) ASSERT_TRUE(appendTiffStrip(&file, zeros, gib));
        ASSERT_LE(stripsEnd - file.end, gib);
        ASSERT_TRUE(appendTiffStrip(&file, zeros, size_t(stripsEnd - file.end)));
        const bool fits = valuesEnd <= TIFF_LARGEST_FILE;
        EXPECT_EQ(finishTiffContainer(&file), fits);
        if (!fits) {
            EXPECT_EQ(file.error,
                      "cannot write the directory: maximum TIFF file size exceeded (a TIFF's offsets reach 4 GiB)");
        }
    }
    close(null);
    munmap(range, gib);
}

TEST(TiffContainer, AFailedWriteKeepsItsErrnoAndWritesNothingAfter) {
    const TiffImageTags tags = tagsOf(4, 3, 8, 1, 1, true);
    const std::vector<Bytes> strips = stripsOf({20, 21, 22});
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    {
        // The first strip's write fails.
        TiffContainer file;
        ASSERT_TRUE(startTiffContainer(&file, full, tags));
        EXPECT_FALSE(appendTiffStrip(&file, strips[0].data(), strips[0].size()));
        EXPECT_EQ(file.writeErrno, ENOSPC);
        EXPECT_FALSE(appendTiffStrip(&file, strips[1].data(), strips[1].size()));
        EXPECT_FALSE(finishTiffContainer(&file));
        EXPECT_EQ(file.writeErrno, ENOSPC);
    }
    {
        // The strips reach the file, the directory does not: the descriptor
        // turns into /dev/full under the same number before the finish.
        ScratchTiff out;
        TiffContainer file;
        ASSERT_TRUE(startTiffContainer(&file, out.fd, tags));
        for (const Bytes &strip : strips) ASSERT_TRUE(appendTiffStrip(&file, strip.data(), strip.size()));
        const int kept = dup(out.fd);
        ASSERT_GE(dup2(full, out.fd), 0);
        EXPECT_FALSE(finishTiffContainer(&file));
        EXPECT_EQ(file.writeErrno, ENOSPC);
        EXPECT_EQ(file.error, "");
        ASSERT_GE(dup2(kept, out.fd), 0);
        close(kept);
    }
    close(full);
}

TEST(TiffContainer, StripsOutOfCountAreRefused) {
    const TiffImageTags tags = tagsOf(4, 3, 8, 1, 2, false);  // two strips
    ScratchTiff out;
    TiffContainer file;
    ASSERT_TRUE(startTiffContainer(&file, out.fd, tags));
    const Bytes strip = stripsOf({9})[0];
    ASSERT_TRUE(appendTiffStrip(&file, strip.data(), strip.size()));
    EXPECT_FALSE(finishTiffContainer(&file));
    EXPECT_EQ(file.error, "the TIFF has 1 of its 2 strips");
    ASSERT_TRUE(appendTiffStrip(&file, strip.data(), strip.size()));
    EXPECT_FALSE(appendTiffStrip(&file, strip.data(), strip.size()));
    EXPECT_EQ(file.error, "strip 2 is past the image's 2");
    EXPECT_TRUE(finishTiffContainer(&file)) << file.error;
}

}  // namespace
