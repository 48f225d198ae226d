// module_test.cpp: the module as a host sees it through VorMain: a job of real
// raster data in 8192-byte pieces and one shorter last piece, the same stream as
// the engine gives, whatever the write sizes, and no memory left behind.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "resources/module_resources.h"
#include "resources/version.h"
#include "tests/support/test_support.h"

namespace {

// The first photograph, repeated or cut to 1 MiB; empty (and a failure) when
// the build's photographs are missing.
Bytes oneMebibyteRaster() {
    const std::vector<std::string> corpus = rasterCorpus();
    if (corpus.empty()) return {};
    Bytes data = readFile(corpus.front());
    // Doubling an empty buffer leaves it empty, so without this return the loop below would never
    // reach 1 MiB.
    if (data.empty()) {
        ADD_FAILURE() << corpus.front() << " is empty";
        return {};
    }
    while (data.size() < (1u << 20)) data.insert(data.end(), data.begin(), data.end());
    // Doubling can overshoot: 700000 bytes grow to 1400000 and are cut here to 1048576.
    data.resize(1 << 20);
    return data;
}

TEST(Module, OneMebibyteOfRasterInPieces) {
    const Bytes data = oneMebibyteRaster();
    // The helper returns an empty buffer when it has no photograph, so the test stops here and
    // does not go on with no input.
    ASSERT_EQ(data.size(), size_t(1) << 20);
    runtimeReset();
    const ModuleRun run = compressWithModule(data);
    EXPECT_EQ(run.startStatus, 0);
    EXPECT_EQ(run.writeStatus, 0);
    EXPECT_EQ(run.finishStatus, 0);
    ASSERT_FALSE(run.pieceSizes.empty());
    // The bound i + 1 < size leaves out the last piece, which has its own check below.
    for (size_t i = 0; i + 1 < run.pieceSizes.size(); i++) ASSERT_EQ(run.pieceSizes[i], OUTPUT_PIECE_SIZE) << i;
    // Strictly shorter, so that a short piece marks the end of the stream; zero bytes also pass.
    EXPECT_LT(run.pieceSizes.back(), OUTPUT_PIECE_SIZE);
    Bytes decoded;
    ASSERT_TRUE(inflateWithZlib(run.stream, &decoded));
    EXPECT_EQ(decoded, data);
    // Decoding shows that the stream is valid, but many valid streams decode to the same data;
    // this also fixes the exact bytes.
    EXPECT_EQ(run.stream, compressWithEngine(data).stream);
    EXPECT_TRUE(runtimeClean());
}

TEST(Module, SameStreamWhateverTheWriteSizes) {
    const Bytes data = oneMebibyteRaster();
    ASSERT_EQ(data.size(), size_t(1) << 20);
    const Bytes part(data.begin(), data.begin() + 300000);
    const Bytes reference = compressWithEngine(part).stream;
    for (auto sizes : {fixedSize(1), fixedSize(65535), randomSizes(7, 1, 65535), randomSizes(8, 1, 100)}) {
        const ModuleRun run = compressWithModule(part, sizes);
        EXPECT_EQ(run.finishStatus, 0);
        EXPECT_EQ(run.stream, reference);
    }
    EXPECT_TRUE(runtimeClean());
}

TEST(Module, StreamOfAWholeNumberOfPiecesEndsWithAnEmptyPiece) {
    // Search small inputs for one whose stream is exactly 8192 bytes long.
    for (uint32_t seed = 0; seed < 4000; seed++) {
        // Random bytes hardly compress, so the stream comes out close to the input's size. Sizes
        // run from 8100 to 8299 and start over: seed 199 gives 8299, seed 200 gives 8100 again
        // with other bytes.
        const size_t size = 8100 + seed % 200;
        const Bytes data = randomBytes(size, seed);
        const ModuleRun run = compressWithModule(data);
        if (run.stream.size() != OUTPUT_PIECE_SIZE) continue;
        // A full piece alone would not tell the host that the stream is over, so a piece of 0
        // bytes follows it.
        EXPECT_EQ(run.pieceSizes, (std::vector<uint32_t>{8192, 0}));
        EXPECT_EQ(run.finishStatus, 0);
        return;
    }
    // Without this the test would pass having checked nothing.
    FAIL() << "no input of the first 4000 makes a stream of a whole piece";
}

TEST(Module, NothingWrittenFailsTheFinish) {
    const ModuleRun run = compressWithModule(Bytes{});
    EXPECT_EQ(statusCode(run.finishStatus), ERR_ZIP_COMPRESSION);
    EXPECT_EQ(statusFilterId(run.finishStatus), 7);
    EXPECT_TRUE(run.pieceSizes.empty());
    EXPECT_TRUE(runtimeClean());
}

TEST(Module, CarriesItsStringsAndVersionForLinuxHosts) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so null here means
    // it was not loaded. The handle still counts as a reference, which dlclose gives back at the
    // end.
    void *self = dlopen("libimgdefl.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    const auto *resources = static_cast<const ModuleResources *>(dlsym(self, IMGDEFL_RESOURCES_SYMBOL));
    ASSERT_NE(resources, nullptr);
    EXPECT_STREQ(findModuleString(resources, 128), "RURIZOD Version 58.6.3.2225");
    EXPECT_STREQ(findModuleString(resources, 129), "|Raster to ZIP Filter");
    EXPECT_NE(findModuleString(resources, 130), nullptr);
    EXPECT_STREQ(findModuleString(resources, 4701), "ZIP Initialization Error");
    EXPECT_STREQ(findModuleString(resources, 4702), "ZIP Compression Error");
    EXPECT_STREQ(findModuleString(resources, 4703), "ZIP Compression Error");
    EXPECT_EQ(findModuleString(resources, 4704), nullptr);
    EXPECT_EQ(resources->fileVersion[0], 58);
    EXPECT_EQ(resources->fileVersion[3], 2225);
    EXPECT_STREQ(resources->versionString, "58.6.3.2225");
    EXPECT_STREQ(resources->originalFilename, "IMGDEFL.OVW");
    // The module handle is the module's load address.
    uintptr_t handle = 0;
    ASSERT_EQ(VorMain(nullptr, MSG_GET_MODULE_HANDLE, 0, reinterpret_cast<intptr_t>(&handle)), 0);
    Dl_info info;
    // Unlike dlclose, dladdr returns zero on failure.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&VorMain), &info), 0);
    EXPECT_EQ(handle, reinterpret_cast<uintptr_t>(info.dli_fbase));
    dlclose(self);
}

}  // namespace
