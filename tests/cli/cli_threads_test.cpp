// The tool's -T (--threads): one input coded on several threads must give the
// very stream of one thread and of the module, from files and pipes, with
// --verify, --pnm and -j; bad counts are refused; a refused allocation or a
// full output fails the input with no output left; memory stays bounded.
#include "tests/cli/cli_harness.h"
#include "tests/cli/image_shape.h"

namespace {

using namespace cli_harness;

class CliThreads : public Cli {};

// The inputs: the block boundaries, a few blocks and one byte more, a size
// far from any boundary, and a real photograph.
std::vector<std::pair<std::string, Bytes>> threadInputs() {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (size_t n : {size_t(1), size_t(32768), size_t(32769), size_t(5 * 32768 + 1), size_t(1234567)})
        inputs.push_back({"raster " + std::to_string(n), rasterBytes(n, uint32_t(n))});
    for (const std::string &photo : rasterCorpus()) {
        inputs.push_back({photo, readFile(photo)});
        break;
    }
    return inputs;
}

TEST_F(CliThreads, EveryThreadCountWritesTheModulesStream) {
    for (const auto &[name, raster] : threadInputs()) {
        SCOPED_TRACE(name);
        put("in", raster);
        const Bytes expected = moduleStream(raster);
        const ToolResult one = run({"-T", "1", "-c", "in"});
        ASSERT_EQ(one.exitCode, 0) << one.err;
        EXPECT_TRUE(one.out == expected) << "-T 1";
        for (const char *threads : {"2", "3", "8", "0"}) {
            SCOPED_TRACE(std::string("-T ") + threads);
            const ToolResult r = run({"-c", "-T", threads, "in"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(r.out == one.out) << "differs from -T 1";
        }
        // Standard input, the long form, and a file beside the input.
        ToolOptions piped;
        piped.input = raster;
        const ToolResult fromPipe = run({"--threads=3"}, piped);
        ASSERT_EQ(fromPipe.exitCode, 0) << fromPipe.err;
        EXPECT_TRUE(fromPipe.out == expected);
        const ToolResult toFile = run({"-f", "-T4", "in"});
        ASSERT_EQ(toFile.exitCode, 0) << toFile.err;
        expectStreamOf(get("in.zz"), raster, "in.zz on 4 threads");
    }
}

TEST_F(CliThreads, VerifyPnmAndVerboseOnThreads) {
    const Bytes raster = rasterBytes(3 * 200 * 300, 4);
    put("image.ppm", netpbmFile("P6\n200 300\n255\n", raster));
    const ToolResult r = run({"--pnm", "--verify", "-v", "-T", "3", "image.ppm"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "verified")) << r.err;
    expectStreamOf(get("image.ppm.zz"), raster, "the raster on 3 threads");
}

// -j inputs at a time sharing -T coding threads: every stream is still the module's.
TEST_F(CliThreads, JobsAndThreadsTogether) {
    std::vector<Bytes> rasters;
    for (uint32_t i = 0; i < 4; i++) {
        rasters.push_back(rasterBytes(300000 + 70000 * i, 20 + i));
        put("in" + std::to_string(i), rasters.back());
    }
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-j", "2", "-T", "4"}, {"-j", "4", "-T", "2"}, {"-j", "3", "-T", "8"}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"-f", "in0", "in1", "in2", "in3"});
        const ToolResult r = run(all);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (uint32_t i = 0; i < 4; i++)
            expectStreamOf(get("in" + std::to_string(i) + ".zz"), rasters[i], "in" + std::to_string(i));
    }
    // Several inputs to standard output keep their order.
    const ToolResult joined = run({"-c", "-j", "2", "-T", "4", "in0", "in1"});
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    Bytes expected = moduleStream(rasters[0]);
    const Bytes second = moduleStream(rasters[1]);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(joined.out == expected);
}

// --png and --tiff on several threads, alone and beside other inputs: the
// file of one thread byte for byte (the PNG's stream coded by the parallel
// driver, in the module's pieces and so the same chunks; the TIFF's strips,
// large and of one row, coded on the tool's pool in batches).
TEST_F(CliThreads, ImageFilesOnThreadsAreTheOneThreadFile) {
    const Bytes photo = rasterBytes(3 * 640 * 480, 31);
    put("photo.ppm", netpbmFile("P6\n640 480\n255\n", photo));
    const Bytes rows = rasterBytes(64 * 3000, 32);
    put("rows.pgm", netpbmFile("P5\n64 3000\n255\n", rows));
    // PNG rows of every kind the filter sees: bilevel (inverted before
    // filtering), pixels of 8 bytes, and a few rows wider than the driver's
    // blocks, so that one block holds part of a row.
    put("page.pbm", netpbmFile("P4\n2000 3000\n", rasterBytes(250 * 3000, 33)));
    put("deep.pam", netpbmFile("P7\nWIDTH 300\nHEIGHT 400\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                               rasterBytes(8 * 300 * 400, 34)));
    put("wide.pgm", netpbmFile("P5\n300000 3\n255\n", rasterBytes(300000 * 3, 35)));
    // Fewer blocks than threads: one block, and a block and a bit (a TIFF of
    // one strip whose blocks go to the threads).
    put("tiny.pgm", netpbmFile("P5\n20 10\n255\n", rasterBytes(20 * 10, 37)));
    put("two.pgm", netpbmFile("P5\n200 200\n255\n", rasterBytes(200 * 200, 38)));
    struct Case {
        std::vector<std::string> options;
        std::string input, output;
    };
    const Case cases[] = {
        {{"--png"}, "photo.ppm", "photo.png"},
        {{"--tiff"}, "photo.ppm", "photo.tif"},
        {{"--tiff", "--strip-rows=1"}, "rows.pgm", "rows.tif"},
        {{"--tiff", "--strip-rows=7"}, "photo.ppm", "photo.tif"},
        {{"--png", "--png-filter=none"}, "rows.pgm", "rows.png"},
        {{"--png"}, "page.pbm", "page.png"},
        {{"--png", "--png-filter=paeth"}, "page.pbm", "page.png"},
        {{"--png"}, "deep.pam", "deep.png"},
        {{"--png"}, "wide.pgm", "wide.png"},
        // Strips whose blocks go to the threads, their rows a few at a time:
        // rows wider than a block, and strips of 50 rows written 17 at a time.
        {{"--tiff"}, "wide.pgm", "wide.tif"},
        {{"--tiff", "--strip-rows=50"}, "photo.ppm", "photo.tif"},
        {{"--png"}, "tiny.pgm", "tiny.png"},
        {{"--tiff"}, "tiny.pgm", "tiny.tif"},
        {{"--png"}, "two.pgm", "two.png"},
        {{"--tiff"}, "two.pgm", "two.tif"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.back() + " " + c.input);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-T", "1", "-o", "one", c.input});
        const ToolResult one = run(args);
        ASSERT_EQ(one.exitCode, 0) << one.err;
        const Bytes expected = get("one");
        for (const std::vector<std::string> &threads :
             {std::vector<std::string>{"-T", "4"}, {"-T", "8"}, {"-T", "3", "-j", "2"}}) {
            SCOPED_TRACE(threads[1]);
            std::vector<std::string> many = c.options;
            many.insert(many.end(), threads.begin(), threads.end());
            many.insert(many.end(), {"-f", c.input});
            const ToolResult r = run(many);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(get(c.output) == expected) << "differs from -T 1";
            fs::remove(path(c.output));
        }
        fs::remove(path("one"));
    }
    // Two images at a time on one pool.
    const ToolResult all = run({"--png", "-j", "3", "-T", "6", "-f", "photo.ppm", "rows.pgm"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    const ToolResult onePhoto = run({"--png", "-T", "1", "-o", "one.png", "photo.ppm"});
    ASSERT_EQ(onePhoto.exitCode, 0) << onePhoto.err;
    EXPECT_TRUE(get("photo.png") == get("one.png"));
}

// A raster that ends early on a pipe, while a PNG's blocks or a TIFF's
// strips' blocks are coded on several threads: the input fails as on one
// thread, whether it ends in its first row, its second, or after some blocks
// (and for the TIFF, strips of 136 rows: a strip) have been coded.
TEST_F(CliThreads, AnImageWhoseRasterEndsEarlyOnAPipeFailsAsOnOneThread) {
    for (const char *kind : {"--png", "--tiff"}) {
        for (const size_t rowsGiven : {size_t(0), size_t(1), size_t(34), size_t(200)}) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(rowsGiven));
            ToolOptions piped;
            piped.input = netpbmFile("P6\n640 480\n255\n", rasterBytes(3 * 640 * rowsGiven + 7, 36));
            const ToolResult one = run({kind, "-T", "1", "-c"}, piped);
            EXPECT_EQ(one.exitCode, 1);
            EXPECT_TRUE(contains(one.err, "raster truncated")) << one.err;
            for (const char *threads : {"4", "8"}) {
                const ToolResult many = run({kind, "-T", threads, "-c"}, piped);
                EXPECT_EQ(many.exitCode, 1) << threads;
                EXPECT_EQ(many.err, one.err) << threads;
            }
        }
    }
}

TEST_F(CliThreads, BadThreadCountsAreRefused) {
    put("in", rasterBytes(1000, 1));
    for (const char *bad : {"x", "-1", "4097", ""}) {
        SCOPED_TRACE(bad);
        const ToolResult r = run({"-T", bad, "in"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, "-T")) << r.err;
        EXPECT_FALSE(exists("in.zz"));
    }
}

// A refused allocation on any thread, early or late, alone or with every later
// one: the input fails as it does on one thread, and nothing is left behind.
TEST_F(CliThreads, ARefusedAllocationFailsTheInputAndLeavesNoOutput) {
    // 40 blocks: more than 150 allocations on any engine, the first ones on
    // the threads' set-up, the later ones in the blocks.
    put("in", rasterBytes(40 * 32768 + 5, 3));
    for (const char *k : {"1", "2", "5", "60", "150", "100+"}) {
        SCOPED_TRACE(std::string("allocation ") + k);
        ToolOptions options;
        options.env = {std::string("IMGDEFL_TEST_FAIL_ALLOCATION=") + k};
        const ToolResult r = run({"-T", "3", "in"}, options);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "ERR_ZIP_COMPRESSION")) << r.err;
        EXPECT_EQ(listing(), Names{"in"});
    }
}

// Under an address-space limit (ulimit -v) that many threads cannot all live
// in, memory runs out anywhere: thread stacks, the runtime's own records, the
// tool's buffers on a coding thread. Every run ends with a status, 0 with the
// right stream or 1 with a sentence, never an abort, and leaves no temporary
// file. The limit goes from 60 to 120 MB over the runs, so that memory runs
// out early and late whatever the build maps at its start. A sanitizer
// reserves terabytes of shadow, which no such limit admits.
TEST_F(CliThreads, MemoryRunningOutUnderAnAddressSpaceLimitFailsTheInputAlone) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an address-space limit";
    const Bytes raster = rasterBytes(4 << 20, 29);
    Bytes pgm = bytesOf("P5 1024 3072 255\n");
    pgm.insert(pgm.end(), raster.begin(), raster.begin() + 1024 * 3072);
    put("r", raster);
    put("g.pgm", pgm);
    const Bytes stream = moduleStream(raster);
    struct Case {
        std::vector<std::string> args;
        std::string output;
    };
    const Case cases[] = {{{"-q", "-T", "64", "r"}, "r.zz"}, {{"-q", "--tiff", "-T", "16", "g.pgm"}, "g.tif"}};
    for (const Case &c : cases) {
        for (int i = 0; i < 50; i++) {
            ToolOptions limited;
            limited.addressSpaceLimit = rlim_t(60 + 15 * (i % 5)) << 20;
            SCOPED_TRACE(c.output + " run " + std::to_string(i) + " under " +
                         std::to_string(limited.addressSpaceLimit >> 20) + " MB");
            const ToolResult r = run(c.args, limited);
            ASSERT_EQ(r.signal, 0) << r.err;
            ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << ": " << r.err;
            if (r.exitCode == 1) {
                EXPECT_TRUE(r.err.starts_with("imgdefl: " + c.args.back() + ": ")) << r.err;
                ASSERT_EQ(listing(), (Names{"g.pgm", "r"}));
                continue;
            }
            EXPECT_EQ(r.err, "");
            if (c.output == "r.zz") {
                EXPECT_TRUE(get("r.zz") == stream);
            }
            ASSERT_TRUE(fs::remove(path(c.output)));
            ASSERT_EQ(listing(), (Names{"g.pgm", "r"}));
        }
    }
}

TEST_F(CliThreads, AnOutputThatCannotBeWrittenFailsTheInput) {
    put("in", rasterBytes(6 * 32768, 2));
    ToolOptions full;
    full.out = Sink::FULL_DEVICE;
    const ToolResult r = run({"-c", "-T", "3", "in"}, full);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "standard output")) << r.err;
    EXPECT_EQ(listing(), Names{"in"});
}

// An interrupt while the threads hold blocks in flight: the signal ends the
// tool as on one thread, and no output, partial or temporary, is left.
TEST_F(CliThreads, AnInterruptedJobLeavesNoPartialOutput) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        ToolOptions options;
        options.keepStdinOpen = true;
        options.input = rasterBytes(10 * 32768 + 7, 36);
        Tool tool(dir_, {"-T", "4", "-o", "out.zz"}, options);
        ASSERT_TRUE(waitForTemporaryOf("out.zz")) << "no temporary output appeared";
        // Let the threads take the blocks that have come.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(kill(tool.pid(), sig), 0);
        const ToolResult result = tool.collect();
        EXPECT_EQ(result.signal, sig) << "exit " << result.exitCode << ": " << result.err;
        EXPECT_EQ(listing(), Names{});
    }
}

// An input larger than the bound itself, from a pipe: the tool's peak resident
// memory stays under 64 MiB plus 8 MiB a thread. A sanitizer's own memory (its
// shadow, its allocator's caches per thread) is no memory of the tool's: in
// such a build the peak must only not grow with the input, from a quarter of
// the input to all of it. (Not among the threaded tests run under
// ThreadSanitizer, which would take minutes over it.)

class CliThreadsMemory : public Cli {};

TEST_F(CliThreadsMemory, PeakMemoryIsBoundedWhateverTheInputSize) {
    const Bytes block = rasterBytes(1 << 20, 6);
    for (const unsigned threads : {2u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const uint64_t boundKiB = (64 + 8 * uint64_t(threads)) * 1024;
        const uint64_t repeats = boundKiB / 1024 + 16;  // MiB of input, more than the bound
        auto peakKiB = [&](uint64_t blocks) -> uint64_t {
            ToolOptions piped;
            piped.inputBlock = block;
            piped.inputRepeats = blocks;
            // AddressSanitizer's quarantine of freed blocks is no memory of the tool's.
            const char *asan = getenv("ASAN_OPTIONS");
            piped.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0");
            const ToolResult r = run({"-T", std::to_string(threads), "-c"}, piped);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_GT(r.out.size(), 0u);
            EXPECT_GT(r.maxRssKiB, 0);
            return uint64_t(r.maxRssKiB);
        };
        const uint64_t whole = peakKiB(repeats);
        if (!SANITIZED) {
            EXPECT_LT(whole, boundKiB) << "peak RSS in KiB";
        } else {
            const uint64_t quarter = peakKiB(repeats / 4);
            EXPECT_LT(whole, quarter + 16 * 1024) << "peak RSS in KiB, against " << quarter << " for a quarter";
        }
    }
}

}  // namespace
