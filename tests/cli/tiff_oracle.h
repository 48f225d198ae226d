// tiff_oracle.h: the TIFF that libtiff itself writes for given tags and strips,
// with the calls the tool made before it wrote its files itself: the same
// fields set in the same way, each strip as it is with TIFFWriteRawStrip, then
// TIFFWriteDirectory. The tool's files must be these bytes. Only the tests
// write with libtiff; they link it.
#ifndef IMGDEFL_TESTS_CLI_TIFF_ORACLE_H
#define IMGDEFL_TESTS_CLI_TIFF_ORACLE_H

#include <fcntl.h>
#include <stdlib.h>
#include <tiffio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/cli/image/tiff_container.h"
#include "tests/support/generators.h"

// The file's bytes, or empty when libtiff refuses.
inline Bytes libtiffFile(const TiffImageTags &tags, const std::vector<Bytes> &strips) {
    const char *tmp = getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/imgdefl-oracle-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) return {};
    TIFF *tiff = TIFFFdOpen(fd, name.c_str(), "wb");
    bool ok = tiff != nullptr;
    ok = ok && TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, tags.width) &&
         TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, tags.height) &&
         TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, tags.bitsPerSample) &&
         TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, tags.samplesPerPixel) &&
         TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, tags.photometric) &&
         TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
         TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, tags.rowsPerStrip) && TIFFSetField(tiff, TIFFTAG_SOFTWARE, "imgdefl");
    if (ok && tags.predictor) ok = TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (ok && tags.alpha) {
        const uint16_t alpha[1] = {EXTRASAMPLE_UNASSALPHA};
        ok = TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), alpha);
    }
    for (size_t s = 0; ok && s < strips.size(); s++)
        ok = TIFFWriteRawStrip(tiff, uint32_t(s), const_cast<uint8_t *>(strips[s].data()),
                               tmsize_t(strips[s].size())) >= 0;
    ok = ok && TIFFWriteDirectory(tiff);
    if (tiff != nullptr) TIFFClose(tiff);  // closes fd
    Bytes bytes;
    const int in = ok ? open(name.c_str(), O_RDONLY) : -1;
    uint8_t piece[1 << 16];
    for (ssize_t n; in >= 0 && (n = read(in, piece, sizeof(piece))) > 0;) bytes.insert(bytes.end(), piece, piece + n);
    if (in >= 0) close(in);
    if (tiff == nullptr) close(fd);
    unlink(name.c_str());
    return bytes;
}

#endif
