// input.h: how the command-line host opens and reads its inputs. A named input
// must be a regular file, and a symbolic link is followed only with -f, as
// gzip does; the open never blocks, so that a FIFO or a device named by
// mistake is refused at once instead of waited on. Standard input is read
// whatever it is, and so is a pipe named /dev/fd/N or /proc/self/fd/N. Reading goes in whole pieces of the filter's largest write
// and keeps nothing behind, so that memory does not grow with the input.
#ifndef IMGDEFL_CLI_INPUT_H
#define IMGDEFL_CLI_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "filter/imgdefl.h"
#include "host/cli/image/pnm.h"

// What became of an attempt to open an input or an output.
enum class Opened {
    YES,      // open; go on
    SKIPPED,  // left alone for a reason that is a warning (exit status 2)
    FAILED,   // an error (exit status 1)
};

struct InputFile {
    int fd = -1;
    bool isStdin = false;    // standard input, or a pipe named /dev/fd/N: read as it comes, never closed
    struct stat st {};     // of the open file
    bool sizeKnown = false;  // a regular file: st.st_size is its length
    int readErrno = 0;       // the failure of the last read that returned -1
    InputFile() = default;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile();
};

// Opens path ("-": standard input). On SKIPPED or FAILED *why says why.
Opened openInput(const std::string &path, bool followLinks, InputFile *in, std::string *why);

// --rm: removes the input named path, read through in, once its output is
// whole. Only the file that was read goes, and only as it was read: the name
// must still lead to it, and its size and modification time must be those it
// had when it was opened, or what was written to it meanwhile would go with
// it. A symbolic link followed with -f is removed, not the file it leads to,
// as gzip does. SKIPPED (the input kept, *why says why) or FAILED.
Opened removeInput(const std::string &path, const InputFile &in, std::string *why);

// Reads until capacity bytes or the end: the count, 0 at the end, -1 on a
// failure (in->readErrno), whatever part of the piece came before it.
long readPiece(InputFile *in, uint8_t *buffer, size_t capacity);

// The raster of an input: the whole input, or with --pnm the raster of the
// netpbm image at its start. A header is read in pieces until it parses, so
// only its own bytes and one piece are ever held.
struct RasterSource {
    InputFile *input = nullptr;
    bool pnm = false;
    PnmImage image;                // with pnm: the header, trailingBytes counted by finishRaster
    std::vector<uint8_t> pending;  // bytes read ahead (the header's piece, the first piece)
    size_t pendingAt = 0;          // the first byte of pending not yet handed on
    uint64_t remaining = 0;        // with pnm: raster bytes still to hand on
    uint64_t delivered = 0;        // raster bytes handed on
    bool atEnd = false;            // the input has no more bytes
    std::string error;             // why pullRaster returned -1
};

// The longest netpbm header the tool reads; a longer one is refused.
constexpr size_t PNM_HEADER_LIMIT = 1u << 20;

// Prepares the raster of input; with pnm, reads and checks the header (and,
// when the input's size is known, that the whole raster is there).
bool startRaster(RasterSource *source, InputFile *input, bool pnm, std::string *why);
// With pnm: reads ahead until at least bytes of the raster are held (or the
// whole raster, if smaller), so that a consumer sizes its buffers by bytes
// that came, not by the header's word. False with *why when the raster ends
// before them: the truncation a file's size shows at once.
bool readRasterAhead(RasterSource *source, uint64_t bytes, std::string *why);
// True when the raster has no byte at all. Reads ahead up to peek bytes to
// know (at least 1): a whole piece by default, for a reader that looks at the
// input's first bytes; a raster that goes to the filter as it is needs only
// one, and the first pull then reads the rest of its piece straight into the
// job's buffer, with no piece read ahead, copied and left behind.
bool rasterIsEmpty(RasterSource *source, size_t peek = MAX_WRITE_SIZE);
// The raster's size when it is known before reading (a regular file), else 0.
uint64_t rasterSizeHint(const RasterSource &source);
// The next raster bytes, as a RasterReader hands them: capacity bytes, fewer
// only at the end, 0 after the end, -1 on a failure (source->error).
long pullRaster(RasterSource *source, uint8_t *buffer, size_t capacity);
// With pnm: reads the rest of the input to count the bytes after the raster
// into image.trailingBytes. False when that read fails.
bool finishRaster(RasterSource *source, std::string *why);

#endif
