// The command-line host's netpbm reader, stream verifier and module place, as
// units: the reader must hand on exactly the raster of every binary netpbm
// variant and say what is wrong with a broken header; the verifier must reject
// every stream that does not decode to its input; the module is looked for in
// the program's own folder and nowhere else.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/cli/files/input.h"
#include "host/cli/image/pnm.h"
#include "host/cli/decode/verify.h"
#include "host/cli/module_host.h"
#include "host/cli/task.h"
#include "zstream/deflate_stream.h"

namespace {

std::vector<uint8_t> bytesOf(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

struct HeaderCase {
    const char *what;
    std::string header;
    size_t rasterSize;  // bytes the header announces
    char format;
    uint64_t width, height, depth;
    uint32_t maxval;
    unsigned sampleBits;
};

TEST(PnmReader, FindsTheRasterOfEveryVariant) {
    const HeaderCase cases[] = {
        {"P4 rows padded to bytes", "P4\n13 5\n", 10, '4', 13, 5, 1, 1, 1},
        {"P4 width a multiple of 8", "P4 16 3\n", 6, '4', 16, 3, 1, 1, 1},
        {"P5 8-bit", "P5 7 3 255\n", 21, '5', 7, 3, 1, 255, 8},
        {"P5 16-bit", "P5\n7 3\n65535\n", 42, '5', 7, 3, 1, 65535, 16},
        {"P5 maxval 256 is 16-bit", "P5 2 2 256\n", 8, '5', 2, 2, 1, 256, 16},
        {"P6 8-bit small maxval", "P6 5 4 15\n", 60, '6', 5, 4, 3, 15, 8},
        {"P6 16-bit", "P6 5 4 1023\n", 120, '6', 5, 4, 3, 1023, 16},
        {"comments and mixed whitespace", "P6#c\n 2\t# two\r\n3 \n#\n255\n", 18, '6', 2, 3, 3, 255, 8},
        {"comment right after maxval", "P5 1 1 255# ends the header\n", 1, '5', 1, 1, 1, 255, 8},
        {"P7 8-bit", "P7\nWIDTH 6\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 48, '7', 6, 2, 4, 255, 8},
        {"P7 16-bit, comments, any order", "P7\n# c\nMAXVAL 65535\nDEPTH 2\n\nHEIGHT 3\nWIDTH 3\nENDHDR\n", 36, '7', 3, 3, 2,
         65535, 16},
        {"P7 with CR LF lines", "P7\r\nWIDTH 1\r\nHEIGHT 1\r\nDEPTH 3\r\nMAXVAL 255\r\nENDHDR\r\n", 3, '7', 1, 1, 3, 255, 8},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The raster starts with bytes that look like header whitespace and
        // comments: exactly one separator byte belongs to the header.
        std::vector<uint8_t> file = bytesOf(c.header);
        for (size_t i = 0; i < c.rasterSize; i++) file.push_back(uint8_t("\n #\t"[i % 4] + (i / 4) * 7));
        file.push_back('X');  // one byte after the raster
        PnmImage image;
        std::string error;
        ASSERT_TRUE(parsePnm(file.data(), file.size(), &image, &error)) << error;
        EXPECT_EQ(image.format, c.format);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.depth, c.depth);
        EXPECT_EQ(image.maxval, c.maxval);
        EXPECT_EQ(pnmSampleBits(image), c.sampleBits);
        EXPECT_EQ(image.rasterOffset, c.header.size());
        EXPECT_EQ(image.rasterSize, c.rasterSize);
        EXPECT_EQ(image.trailingBytes, 1u);
    }
}

TEST(PnmReader, PamTupleTypesAreKept) {
    const auto file = bytesOf("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nTUPLTYPE X\nENDHDR\n\x01");
    PnmImage image;
    std::string error;
    ASSERT_TRUE(parsePnm(file.data(), file.size(), &image, &error)) << error;
    EXPECT_EQ(image.tupleType, "BLACKANDWHITE X");
    EXPECT_EQ(image.trailingBytes, 0u);
}

TEST(PnmReader, SaysWhatIsWrongWithABrokenHeader) {
    const struct {
        std::string file;
        const char *message;
    } cases[] = {
        {"", "bad magic"},
        {"P", "bad magic"},
        {"GIF89a", "bad magic"},
        {"P8 1 1 255\n", "bad magic"},
        {"P3 1 1 255\n1 2 3\n", "plain (text) netpbm format"},
        {"P5", "missing width"},
        {"P5 # only a comment\n", "missing width"},
        {"P5 x", "missing width"},
        {"P5 4", "missing height"},
        {"P6 4 4 ", "missing maxval"},
        {"P5 4a 4 255\n", "bad width"},
        {"P5 0 4 255\n", "width 0 out of range"},
        {"P5 4 0 255\n", "height 0 out of range"},
        {"P5 99999999999 1 255\n", "width out of range"},
        {"P5 4 4 0\n", "maxval 0 out of range"},
        {"P5 4 4 65536\n", "maxval 65536 out of range"},
        {"P5 4 4 99999999999999\n", "maxval out of range"},
        {"P6 2 2 255\n12345", "raster truncated: expected 12 bytes, got 5"},
        {"P6 2 2 256\n" + std::string(23, 'a'), "raster truncated: expected 24 bytes, got 23"},
        {"P4 9 2\nabc", "raster truncated: expected 4 bytes, got 3"},
        {"P5 3 1 255", "raster truncated: expected 3 bytes, got 0"},
        {"P7 WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n", "bad magic"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", "without ENDHDR"},
        {"P7\nWIDTH 1\nHEIGHT 1\nMAXVAL 255\nENDHDR\n", "missing depth"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n", "missing maxval"},
        {"P7\nWIDTH 1\nWIDTH 2\nENDHDR\n", "duplicate WIDTH"},
        {"P7\nWIDTH 1\nCOLOUR 2\nENDHDR\n", "unknown header line 'COLOUR 2'"},
        {"P7\nWIDTH one\nENDHDR\n", "bad width"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 0\nMAXVAL 255\nENDHDR\n", "depth 0 out of range"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 0\nENDHDR\n", "maxval 0 out of range"},
        {"P7\nWIDTH 4294967295\nHEIGHT 4294967295\nDEPTH 4294967295\nMAXVAL 65535\nENDHDR\n", "too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto file = bytesOf(c.file);
        PnmImage image;
        std::string error;
        EXPECT_FALSE(parsePnm(file.data(), file.size(), &image, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

std::vector<uint8_t> zlibStream(const std::vector<uint8_t> &input) {
    uLongf size = compressBound(uLong(input.size()));
    std::vector<uint8_t> stream(size);
    EXPECT_EQ(compress2(stream.data(), &size, input.data(), uLong(input.size()), 6), Z_OK);
    stream.resize(size);
    return stream;
}

// A netpbm input's raster pulled in pieces of any size (a byte, an image's
// row, a write, more than a write), from a regular file and from a pipe:
// exactly the raster's bytes, however the pieces fall against the reads
// ahead, what follows the raster counted (more than a read's worth too), and
// a raster cut short found at the byte where it ends.
TEST(RasterSource, PiecesOfAnySizeGiveTheRasterAndCountWhatFollows) {
    const std::string header = "P5 1000 150 255\n";
    std::vector<uint8_t> raster(150000);
    for (size_t i = 0; i < raster.size(); i++) raster[i] = uint8_t(i * 7 + i / 1000);
    const struct {
        size_t trailing;
        size_t cut;  // raster bytes missing at the end
    } shapes[] = {{0, 0}, {1, 0}, {70000, 0}, {0, 1000}};
    // A reader that stops early (a fault) must fail the case, not kill the
    // tests with SIGPIPE in the feeder.
    void (*const before)(int) = signal(SIGPIPE, SIG_IGN);
    for (const bool pipeInput : {false, true}) {
        for (const auto &shape : shapes) {
            for (const size_t piece : {size_t(1), size_t(2223), size_t(65535), size_t(70001)}) {
                SCOPED_TRACE((pipeInput ? "pipe, piece " : "file, piece ") + std::to_string(piece) + ", trailing " +
                             std::to_string(shape.trailing) + ", cut " + std::to_string(shape.cut));
                std::vector<uint8_t> file = bytesOf(header);
                file.insert(file.end(), raster.begin(), raster.end() - ptrdiff_t(shape.cut));
                file.insert(file.end(), shape.trailing, uint8_t(0xA5));
                InputFile in;
                std::thread feeder;
                char name[] = "/tmp/imgdefl-raster-XXXXXX";
                if (pipeInput) {
                    int ends[2];
                    ASSERT_EQ(pipe(ends), 0);
                    in.fd = ends[0];
                    feeder = std::thread([&file, out = ends[1]] {
                        for (size_t at = 0; at < file.size();) {
                            const ssize_t n = write(out, file.data() + at, std::min<size_t>(4096, file.size() - at));
                            if (n <= 0) break;
                            at += size_t(n);
                        }
                        close(out);
                    });
                } else {
                    const int fd = mkstemp(name);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
                    close(fd);
                    std::string why;
                    ASSERT_EQ(openInput(name, false, &in, &why), Opened::YES) << why;
                    unlink(name);
                }
                RasterSource source;
                std::string why;
                const bool started = startRaster(&source, &in, true, &why);
                std::vector<uint8_t> got;
                std::vector<uint8_t> buffer(piece);
                long n = 0;
                while (started && (n = pullRaster(&source, buffer.data(), piece)) > 0)
                    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
                const std::string truncated =
                    "bad netpbm image: raster truncated: expected 150000 bytes, got " + std::to_string(raster.size() - shape.cut);
                if (shape.cut != 0) {
                    // A file's size shows it at the start, a pipe's end when the bytes stop.
                    EXPECT_EQ(started ? source.error : why, truncated);
                    EXPECT_EQ(started, pipeInput);
                    if (pipeInput) {
                        EXPECT_EQ(n, -1);
                    }
                } else {
                    ASSERT_TRUE(started) << why;
                    EXPECT_EQ(n, 0) << source.error;
                    EXPECT_TRUE(got == raster);
                    ASSERT_TRUE(finishRaster(&source, &why)) << why;
                    EXPECT_EQ(source.image.trailingBytes, shape.trailing);
                }
                if (pipeInput) {
                    close(in.fd);  // the feeder's writes end, whatever was left unread
                    in.fd = -1;
                    feeder.join();
                }
            }
        }
    }
    signal(SIGPIPE, before);
}

TEST(StreamVerifier, AcceptsOnlyAStreamThatDecodesToItsInput) {
    std::vector<uint8_t> input(300000);
    for (size_t i = 0; i < input.size(); i++) input[i] = uint8_t((i * i) >> 7);
    const std::vector<uint8_t> good = zlibStream(input);
    std::string error;
    ASSERT_TRUE(verifyStream(good.data(), good.size(), input.data(), input.size(), &error)) << error;

    std::vector<uint8_t> other = input;
    other[123456] ^= 1;
    std::vector<uint8_t> corrupt = good;
    corrupt[corrupt.size() / 2] ^= 0x10;
    // The last byte of the Adler-32 changed. Built from the parts, since GCC's
    // -O3 bounds check sees an empty copy in back() of a copied vector.
    std::vector<uint8_t> badChecksum(good.begin(), good.end() - 1);
    badChecksum.push_back(uint8_t(good[good.size() - 1] ^ 1));
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    const std::vector<uint8_t> truncated(good.begin(), good.end() - 5);
    const std::vector<uint8_t> shorter(input.begin(), input.end() - 1);
    std::vector<uint8_t> longer = input;
    longer.push_back(0);
    const struct {
        const char *what;
        const std::vector<uint8_t> &stream;
        const std::vector<uint8_t> &expected;
        const char *message;
    } cases[] = {
        {"input differs in one byte", good, other, "decoded byte 123456 differs"},
        {"corrupt stream", corrupt, input, "verify:"},
        {"bad Adler-32", badChecksum, input, "rejects"},
        {"bytes after the stream", trailing, input, "after the end"},
        {"truncated stream", truncated, input, "incomplete"},
        {"stream longer than the input", good, shorter, "more than"},
        {"stream shorter than the input", good, longer, "decodes to 300000 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        error.clear();
        EXPECT_FALSE(verifyStream(c.stream.data(), c.stream.size(), c.expected.data(), c.expected.size(), &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// Without /proc the program's own place cannot be read; the module was then
// looked for under its bare name, which is the working folder, where anyone
// may have put a libimgdefl.so. A place that is not known, or not absolute,
// gives no module path, and loading none is refused with what to do instead.
TEST(ModulePlace, IsTheProgramsOwnFolderOrNone) {
    const struct {
        const char *what;
        const char *program;
        std::string expected;
    } cases[] = {
        {"place unknown", nullptr, ""},
        {"relative place", "imgdefl", ""},
        {"a folder with no module", "/nonexistent/bin/imgdefl", "/nonexistent/bin/libimgdefl.so"},
        {"the root folder", "/imgdefl", "/libimgdefl.so"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(modulePathBeside(c.program), c.expected);
    }
    LoadedModule module;
    std::string error;
    EXPECT_FALSE(loadModule(modulePathBeside(nullptr), &module, &error));
    EXPECT_EQ(module.handle, nullptr);
    EXPECT_NE(error.find("--module"), std::string::npos) << error;
}

// The threads started ahead of a run's work: as many as its inputs have
// blocks, up to the coding threads, and one for each input at a time beyond
// the first; an input whose size is not known may use them all.
TEST(ThreadsAhead, AsManyAsTheInputsHaveBlocks) {
    char folder[] = "/tmp/threads-ahead.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const auto file = [&](const std::string &name, off_t size) {
        const std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return path;
        EXPECT_EQ(ftruncate(fileno(f), size), 0);
        fclose(f);
        return path;
    };
    const off_t B = MAX_BLOCK_SIZE;
    const std::string one = file("one", 1), block = file("block", B), moreThanOne = file("more", B + 1),
                      four = file("four", 3 * B + 1), large = file("large", 300 * B), empty = file("empty", 0);
    const struct {
        const char *what;
        std::vector<std::string> inputs;
        unsigned workers, coders, expected;
    } cases[] = {
        {"one byte", {one}, 1, 4, 1},
        {"an empty input", {empty}, 1, 4, 1},
        {"one block", {block}, 1, 4, 1},
        {"a block and a byte", {moreThanOne}, 1, 4, 2},
        {"four blocks", {four}, 1, 4, 4},
        {"four blocks on eight threads", {four}, 1, 8, 4},
        {"300 blocks", {large}, 1, 8, 8},
        {"inputs together", {moreThanOne, one}, 1, 4, 3},
        {"standard input", {"-"}, 1, 4, 4},
        {"no regular file", {"/dev/null"}, 1, 4, 4},
        {"a missing file", {dir + "/missing"}, 1, 4, 4},
        {"one thread", {large}, 1, 0, 0},
        {"inputs at a time, one thread each", {one, one, one}, 3, 0, 2},
        {"inputs at a time and their blocks", {one, one, one}, 3, 4, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Task> tasks;
        for (const std::string &input : c.inputs) {
            Task task;
            task.input = input;
            tasks.push_back(task);
        }
        EXPECT_EQ(threadsAhead(tasks, c.workers, c.coders), c.expected);
    }
    for (const char *name : {"one", "block", "more", "four", "large", "empty"}) unlink((dir + "/" + name).c_str());
    rmdir(folder);
}

}  // namespace
