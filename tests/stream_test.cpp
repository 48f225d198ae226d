// stream_test.cpp: whole zlib streams from the engine: decoded by zlib and
// libdeflate, identical under every split of the input and of the output, with
// the block structure the format fixes, and the worked examples byte for byte.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "tests/support/test_support.h"
#include "zstream/adler32.h"
#include "zstream/deflate_stream.h"

namespace {

// The running checksum against zlib's, by every kernel this build has: every
// length up to 300 (the vector steps and their tails), lengths around the
// reduction run, from unaligned starts, in pieces, and for bytes of 255 only,
// where the sums grow fastest toward the modulus.
TEST(Adler, EveryKernelMatchesZlibForEveryLengthStartAndPieceSize) {
    const Bytes data = randomBytes(4 * 5552 + 300, 21);
    const Bytes ones(4 * 5552 + 300, 0xFF);
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 300; length++) lengths.push_back(length);
    for (size_t length : {5551, 5552, 5553, 5552 + 16, 5552 + 63, 5552 + 64, 5552 + 65, 2 * 5552 + 9, 3 * 5552,
                          4 * 5552 + 37})
        lengths.push_back(length);
    const struct {
        AdlerKernel kernel;
        const char *name;
    } kernels[] = {{ADLER_PORTABLE, "portable"}, {ADLER_SSE2, "SSE2"}, {ADLER_AVX2, "AVX2"}};
    int kernelsRun = 0;
    for (const auto &k : kernels) {
        if (!adlerKernelRuns(k.kernel)) {
            std::printf("note: the Adler-32 kernel %s does not run on this build or processor\n", k.name);
            continue;
        }
        kernelsRun++;
        SCOPED_TRACE(k.name);
        for (const Bytes *bytes : {&data, &ones}) {
            for (size_t start : {size_t(0), size_t(1), size_t(7), size_t(31), size_t(33)}) {
                for (size_t length : lengths) {
                    const uint8_t *b = bytes->data() + start;
                    const uint32_t expected = uint32_t(adler32(1, b, uInt(length)));
                    ASSERT_EQ(updateAdlerBy(k.kernel, 1, b, int32_t(length)), expected)
                        << "start " << start << " length " << length;
                    // In two pieces, the second from the sums of the first.
                    const size_t cut = length / 3;
                    ASSERT_EQ(updateAdlerBy(k.kernel, updateAdlerBy(k.kernel, 1, b, int32_t(cut)), b + cut,
                                            int32_t(length - cut)),
                              expected)
                        << "start " << start << " length " << length << " cut " << cut;
                }
            }
        }
        // From sums just below the modulus, where every reduction matters.
        const uint32_t nearTop = (65520u << 16) | 65520u;
        for (size_t length : {size_t(1), size_t(64), size_t(5552), size_t(4 * 5552 + 37)})
            EXPECT_EQ(updateAdlerBy(k.kernel, nearTop, ones.data() + 3, int32_t(length)),
                      uint32_t(adler32(nearTop, ones.data() + 3, uInt(length))))
                << "length " << length;
    }
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_GE(kernelsRun, 2) << "the SSE2 kernel must run on every x86 build";
#endif
    // The kernel updateAdler picks gives the same sums.
    EXPECT_EQ(updateAdler(1, data.data() + 5, 3 * 5552), uint32_t(adler32(1, data.data() + 5, 3 * 5552)));
}

using Sample = NamedSample;

// The round-trip corpus, the real rasters cut to 1.5 MB included.
std::vector<Sample> samples() {
    std::vector<Sample> s = roundTripSamples();
    for (const std::string &path : rasterCorpus()) {
        Bytes data = readFile(path);
        if (data.size() > 1500000) data.resize(1500000);
        s.push_back({"corpus " + path, data});
    }
    return s;
}

TEST(Stream, DecodesWithZlibAndLibdeflate) {
    for (const Sample &sample : samples()) {
        SCOPED_TRACE(sample.name + " size " + std::to_string(sample.data.size()));
        const EngineRun run = compressWithEngine(sample.data);
        ASSERT_EQ(run.failure, 0);
        Bytes viaZlib, viaLibdeflate;
        ASSERT_TRUE(inflateWithZlib(run.stream, &viaZlib));
        EXPECT_EQ(viaZlib, sample.data);
        ASSERT_TRUE(inflateWithLibdeflate(run.stream, sample.data.size(), &viaLibdeflate));
        EXPECT_EQ(viaLibdeflate, sample.data);
        EXPECT_TRUE(runtimeClean());
    }
}

TEST(Stream, BlocksAreDynamicOnePerFullWindow) {
    for (const Sample &sample : samples()) {
        SCOPED_TRACE(sample.name + " size " + std::to_string(sample.data.size()));
        const EngineRun run = compressWithEngine(sample.data);
        const std::vector<BlockInfo> blocks = readBlocks(run.stream);
        ASSERT_EQ(blocks.size(), (sample.data.size() - 1) / MAX_BLOCK_SIZE + 1);
        for (size_t i = 0; i < blocks.size(); i++) {
            EXPECT_EQ(blocks[i].btype, 2);
            EXPECT_EQ(blocks[i].bfinal, i + 1 == blocks.size() ? 1 : 0);
            if (i + 1 < blocks.size()) {
                EXPECT_EQ(blocks[i].outputBytes, size_t(MAX_BLOCK_SIZE));
            }
        }
    }
}

TEST(Stream, SameBytesWhateverTheWriteAndAreaSizes) {
    for (const Sample &sample : samples()) {
        if (sample.data.size() > 400000) continue;
        SCOPED_TRACE(sample.name + " size " + std::to_string(sample.data.size()));
        const Bytes reference = compressWithEngine(sample.data).stream;
        struct Split {
            const char *name;
            WriteSizes writes;
            AreaSizes areas;
        };
        const Split splits[] = {
            {"1-byte writes", fixedSize(1), fixedSize(8192)},
            {"1-byte areas", fixedSize(65535), fixedSize(1)},
            {"2-byte areas", randomSizes(1, 1, 65535), fixedSize(2)},
            {"7-byte areas", fixedSize(4096), fixedSize(7)},
            {"8192-byte areas", fixedSize(32769), fixedSize(8192)},
            {"random both", randomSizes(2, 1, 70000 > 65535 ? 65535 : 70000), randomSizes(3, 1, 300)},
        };
        for (const Split &split : splits) {
            if (sample.data.size() > 100000 && std::string(split.name) == "1-byte writes") continue;
            SCOPED_TRACE(split.name);
            const EngineRun run = compressWithEngine(sample.data, split.writes, split.areas);
            ASSERT_EQ(run.failure, 0);
            EXPECT_EQ(run.stream, reference);
        }
        EXPECT_TRUE(runtimeClean());
    }
}

TEST(Stream, OneByteIsTheWorkedExample) {
    const EngineRun run = compressWithEngine(Bytes{0x01});
    ASSERT_EQ(run.failure, 0);
    ASSERT_GE(run.stream.size(), 7u);
    EXPECT_EQ(run.stream[0], 0x78);
    EXPECT_EQ(run.stream[1], 0x9C);
    const Bytes trailer(run.stream.end() - 4, run.stream.end());
    EXPECT_EQ(trailer, (Bytes{0x00, 0x02, 0x00, 0x02}));
}

}  // namespace
