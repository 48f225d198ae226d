// allocation_failure_test.cpp: every allocation of a job refused in turn, once
// alone and once with every later one too, through VorMain and the chain
// stand-in; and the engine driven directly, retried after each single refusal.
// After every failure: the status a host is promised, no crash, every block
// back through its own pair, and a good job on the same context afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "filter/host_runtime.h"
#include "host/chain/filter_chain.h"
#include "tests/support/test_support.h"
#include "zstream/deflate_stream.h"
#include "zstream/engine.h"

namespace {

constexpr uint16_t FILTER_ID = 7;

// The largest sample spans several blocks, so that refusals land in the set-up
// of a later block as well as the first; real raster bytes when the build made
// them, a synthetic raster otherwise.
Bytes largeRaster() {
    const size_t size = 200 * 1024;
    for (const std::string &path : rasterCorpus()) {
        Bytes data = readFile(path);
        if (data.size() >= size) {
            data.resize(size);
            return data;
        }
    }
    return rasterBytes(size, 11);
}

struct Sample {
    std::string name;
    Bytes data;
};

// One byte (the window and one final block); exactly one window (a full block,
// then a final block of the one byte left over); and many blocks.
const std::vector<Sample> &samples() {
    static const std::vector<Sample> all = {
        {"one_byte", Bytes{0x5A}},
        {"one_window", rasterBytes(32769, 3)},
        {"raster_200k", largeRaster()},
    };
    return all;
}

uint64_t allocationCalls(const RuntimeStats &s) { return s.allocCalls[0] + s.allocCalls[1]; }

// Statuses of one job as a host drives it: start, writes, and always the
// finish, which is what gives a failed job's memory back. A host that stops
// writes nothing after the first failed write; one that goes on sends the rest
// of its data as if nothing had happened.
struct Job {
    int32_t start = 0;
    int32_t failedWrite = 0;   // the first failing write's status; 0 when none failed
    size_t failedAt = 0;       // input offset of that write's first byte
    size_t failedEnd = 0;      // and of the byte after its last
    bool failedLast = false;   // it was the job's last write
    int32_t laterFailure = 0;  // the first failing write after that one
    size_t bytesWritten = 0;   // bytes of the writes that succeeded
    int32_t finish = 0;
    Bytes stream;              // what the next filter received during this job
    std::vector<uint32_t> pieces;
};

// Write sizes vary (the same sequence for every job) so that refusals fall in
// writes of different lengths; the stream does not depend on them.
Job runJob(FilterChain &chain, const Bytes &input, bool goOn = false) {
    chain.next.received.clear();
    chain.next.pieceSizes.clear();
    FilterInstance *filter = chain.filter();
    const auto writeSizes = randomSizes(41, 1, 65535);
    Job job;
    job.start = VorMain(filter, MSG_START, 0, 0);
    for (size_t at = 0; job.start >= 0 && at < input.size();) {
        const uint32_t n = uint32_t(std::min<size_t>(writeSizes(), input.size() - at));
        const int32_t status = VorMain(filter, MSG_WRITE, n, reinterpret_cast<intptr_t>(input.data() + at));
        at += n;
        if (status >= 0) {
            job.bytesWritten += n;
        } else if (job.failedWrite == 0) {
            job.failedWrite = status;
            job.failedAt = at - n;
            job.failedEnd = at;
            job.failedLast = at == input.size();
            if (!goOn) break;
        } else if (job.laterFailure == 0) {
            job.laterFailure = status;
        }
    }
    job.finish = VorMain(filter, MSG_FINISH, 0, 0);
    job.stream = chain.next.received;
    job.pieces = chain.next.pieceSizes;
    return job;
}

void expectWholePieces(const std::vector<uint32_t> &pieces) {
    ASSERT_FALSE(pieces.empty());
    for (size_t i = 0; i + 1 < pieces.size(); i++) EXPECT_EQ(pieces[i], OUTPUT_PIECE_SIZE) << "piece " << i;
    EXPECT_LT(pieces.back(), OUTPUT_PIECE_SIZE);
}

struct Campaign {
    uint64_t allocationsTried = 0;
    uint64_t failuresInjected = 0;
    uint64_t leaks = 0;
};

// The counts go to standard output and to a file of their own in
// IMGDEFL_CAMPAIGN_DIR, one per case (named after it), which test.sh reads.
void report(const std::string &what, const Campaign &c) {
    std::ostringstream line;
    line << what << ": allocations tried " << c.allocationsTried << ", failures injected " << c.failuresInjected
         << ", leaks " << c.leaks;
    std::cout << line.str() << std::endl;
    std::string file;
    for (char ch : what) file += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    std::error_code error;
    std::filesystem::create_directories(IMGDEFL_CAMPAIGN_DIR, error);
    std::ofstream out(std::string(IMGDEFL_CAMPAIGN_DIR) + "/" + file + ".txt", std::ios::trunc);
    out << line.str() << "\n";
    EXPECT_TRUE(out.flush().good()) << "cannot write the counts to " << IMGDEFL_CAMPAIGN_DIR;
    testing::Test::RecordProperty("allocations_tried", std::to_string(c.allocationsTried));
    testing::Test::RecordProperty("failures_injected", std::to_string(c.failuresInjected));
    testing::Test::RecordProperty("leaks", std::to_string(c.leaks));
}

struct ModuleCase {
    size_t sample;
    bool everyFromK;  // refuse the k-th allocation and every later one
};

std::string caseName(const ModuleCase &c) {
    return samples()[c.sample].name + (c.everyFromK ? "_every_from_k" : "_kth_only");
}

// Names the case in test listings, instead of its bytes.
void PrintTo(const ModuleCase &c, std::ostream *os) { *os << caseName(c); }

// The allocations of a job, in the order they are made: the start's output
// buffer and stream record, then the window, taken by the first write before it
// takes a byte; every later one belongs to the set-up of a block, made when the
// window has just been filled, or at the finish for the final block.
constexpr uint64_t WINDOW_ALLOCATION = 3;

class ModuleAllocationFailure : public testing::TestWithParam<ModuleCase> {};

// With one refusal alone the host goes on writing after a failed write: the
// engine tries the refused step again at the next write, and the job ends with
// the stream of exactly the bytes it took. With every later allocation refused
// as well, the host stops at the first failure, as a host normally does.
TEST_P(ModuleAllocationFailure, EveryRefusalIsReportedAndReleased) {
    const Sample &sample = samples()[GetParam().sample];
    const bool everyFromK = GetParam().everyFromK;
    const int32_t privateSize = VorMain(nullptr, MSG_QUERY_PRIVATE_SIZE, 0, 0);
    const int32_t outOfMemory = packStatus(ERR_OUT_OF_MEMORY, FILTER_ID);
    const int32_t compression = packStatus(ERR_ZIP_COMPRESSION, FILTER_ID);

    runtimeReset();
    ASSERT_TRUE(runtimeClean());
    Bytes reference;
    uint64_t allocations = 0;
    {
        FilterChain chain(FILTER_ID, uint32_t(privateSize));
        const Job good = runJob(chain, sample.data);
        ASSERT_EQ(good.start, 0);
        ASSERT_EQ(good.failedWrite, 0);
        ASSERT_EQ(good.finish, 0);
        allocations = allocationCalls(runtimeStats());
        ASSERT_TRUE(runtimeClean());
        reference = good.stream;
        Bytes decoded;
        ASSERT_TRUE(inflateWithZlib(reference, &decoded));
        ASSERT_EQ(decoded, sample.data);
        ASSERT_EQ(reference, compressWithEngine(sample.data).stream);
    }
    ASSERT_GT(allocations, WINDOW_ALLOCATION);

    Campaign campaign;
    for (uint64_t k = 1; k <= allocations; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
        FilterChain chain(FILTER_ID, uint32_t(privateSize));
        runtimeReset();
        runtimeFailAllocation(k, everyFromK ? 1 : 0);
        const Job failed = runJob(chain, sample.data, !everyFromK);
        const RuntimeStats stats = runtimeStats();
        runtimeFailAllocation(0, 0);
        campaign.allocationsTried++;
        campaign.failuresInjected += stats.failuresInjected;

        EXPECT_GE(stats.failuresInjected, 1u);
        if (!everyFromK) {
            EXPECT_EQ(stats.failuresInjected, 1u);
        }
        if (k < WINDOW_ALLOCATION) {
            // The start's own two blocks: refused before any job exists, so the
            // finish finds no stream.
            EXPECT_EQ(failed.start, outOfMemory);
            EXPECT_EQ(failed.finish, compression);
            EXPECT_TRUE(failed.pieces.empty());
        } else if (failed.failedWrite != 0) {
            // An engine block refused during a write: the write says the
            // compression cannot go on, with the filter's id.
            EXPECT_EQ(failed.start, 0);
            EXPECT_EQ(failed.failedWrite, compression);
            EXPECT_EQ(statusCode(failed.failedWrite), ERR_ZIP_COMPRESSION);
            EXPECT_EQ(statusFilterId(failed.failedWrite), FILTER_ID);
            EXPECT_EQ(failed.laterFailure, 0);
            // A finish whose first call completes the block it retried has the
            // input run out there and cannot end the stream; so it fails when the
            // failed write was the last one, or when the host stopped there.
            const bool finishes = !everyFromK && !failed.failedLast;
            EXPECT_EQ(failed.finish, finishes ? 0 : compression);
            if (finishes) {
                // The stream holds the bytes before the refusal point and every
                // byte of the later writes; the rest of the failed write was
                // never taken. It is the very stream of a job given those bytes:
                // the retried step left no trace.
                Bytes decoded;
                ASSERT_TRUE(inflateWithZlib(failed.stream, &decoded));
                const size_t tail = sample.data.size() - failed.failedEnd;
                ASSERT_GE(decoded.size(), tail);
                const size_t taken = decoded.size() - tail;  // bytes of the input's start
                EXPECT_GE(taken, failed.failedAt);
                EXPECT_LE(taken, failed.failedEnd);
                // The window is refused with nothing taken; a block's set-up with
                // the window just filled, which is one byte past a block.
                if (k == WINDOW_ALLOCATION) {
                    EXPECT_EQ(taken, 0u);
                } else {
                    EXPECT_EQ(taken % size_t(MAX_BLOCK_SIZE), 1u);
                }
                Bytes expected(sample.data.begin(), sample.data.begin() + long(std::min(taken, failed.failedEnd)));
                expected.insert(expected.end(), sample.data.begin() + long(failed.failedEnd), sample.data.end());
                EXPECT_TRUE(decoded == expected);
                EXPECT_TRUE(failed.stream == compressWithEngine(expected).stream);
                expectWholePieces(failed.pieces);
            }
        } else {
            // A block of the final block, refused during the finish.
            EXPECT_EQ(failed.start, 0);
            EXPECT_EQ(failed.bytesWritten, sample.data.size());
            EXPECT_EQ(failed.finish, compression);
        }
        const bool clean = runtimeClean();
        EXPECT_TRUE(clean) << "live " << stats.liveBlocks[0] << "/" << stats.liveBlocks[1];
        if (!clean) campaign.leaks++;

        // The same context takes a new job as if nothing had happened.
        runtimeReset();
        const Job next = runJob(chain, sample.data);
        EXPECT_EQ(next.start, 0);
        EXPECT_EQ(next.failedWrite, 0);
        EXPECT_EQ(next.finish, 0);
        EXPECT_TRUE(next.stream == reference);
        expectWholePieces(next.pieces);
        EXPECT_TRUE(runtimeClean());
        if (HasFailure()) break;  // one broken k explains the rest; keep the log short
    }
    report(sample.name + (everyFromK ? " (every allocation from k on)" : " (k-th allocation only)"), campaign);
    EXPECT_EQ(campaign.leaks, 0u);
}

std::vector<ModuleCase> moduleCases() {
    std::vector<ModuleCase> cases;
    for (size_t s = 0; s < samples().size(); s++)
        for (bool everyFromK : {false, true}) cases.push_back({s, everyFromK});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Jobs, ModuleAllocationFailure, testing::ValuesIn(moduleCases()),
                         [](const testing::TestParamInfo<ModuleCase> &p) { return caseName(p.param); });

// The runtime's own bookkeeping failing: a block the registry of live blocks
// cannot record is refused like any other, never thrown at the module. A job
// whose k-th block the registry cannot record gets exactly the statuses and
// the stream of a job whose k-th allocation is refused.
TEST(RuntimeBookkeepingFailure, IsARefusedBlockToTheModule) {
    const Sample &sample = samples()[2];
    const int32_t privateSize = VorMain(nullptr, MSG_QUERY_PRIVATE_SIZE, 0, 0);
    FilterChain chain(FILTER_ID, uint32_t(privateSize));
    runtimeReset();
    ASSERT_EQ(runJob(chain, sample.data).finish, 0);
    const uint64_t allocations = allocationCalls(runtimeStats());
    for (uint64_t k = 1; k <= allocations; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
        runtimeReset();
        runtimeFailAllocation(k, 0);
        const Job refused = runJob(chain, sample.data, true);
        runtimeFailAllocation(0, 0);
        ASSERT_TRUE(runtimeClean());

        runtimeReset();
        runtimeFailBookkeeping(k);
        const Job unrecorded = runJob(chain, sample.data, true);
        const RuntimeStats stats = runtimeStats();
        runtimeFailBookkeeping(0);
        EXPECT_EQ(stats.bookkeepingRefusals, 1u);
        EXPECT_EQ(stats.failuresInjected, 0u);
        EXPECT_TRUE(runtimeClean()) << "live " << stats.liveBlocks[0] << "/" << stats.liveBlocks[1];
        EXPECT_EQ(unrecorded.start, refused.start);
        EXPECT_EQ(unrecorded.failedWrite, refused.failedWrite);
        EXPECT_EQ(unrecorded.failedAt, refused.failedAt);
        EXPECT_EQ(unrecorded.laterFailure, refused.laterFailure);
        EXPECT_EQ(unrecorded.finish, refused.finish);
        EXPECT_TRUE(unrecorded.stream == refused.stream);
        EXPECT_TRUE(unrecorded.start < 0 || unrecorded.failedWrite < 0 || unrecorded.finish < 0);
        if (HasFailure()) break;
    }
}

// The registry over many blocks at once (it grows several times) and released
// in an order unlike the allocation's: every block is found again, and a wrong
// pair or a repeated release is still caught, whatever the table went through.
TEST(RuntimeBookkeepingFailure, RegistryKeepsEveryBlockAsItGrows) {
    runtimeReset();
    std::vector<void *> blocks;
    for (uint32_t i = 0; i < 20000; i++) {
        void *block = (i % 3 == 0) ? HostAllocBuffer(i % 97, 0) : HostAlloc(i % 61, HOST_ZERO_FILL);
        ASSERT_NE(block, nullptr);
        blocks.push_back(block);
        // Some released at once, so that the table holds released cells.
        if (i % 5 == 4) {
            void *early = blocks[blocks.size() - 3];
            const bool buffer = ((blocks.size() - 3) % 3) == 0;
            EXPECT_EQ(buffer ? HostFreeBuffer(early) : HostFree(early), 0);
            blocks[blocks.size() - 3] = nullptr;
        }
    }
    // Each still-live block with the other pair's release: refused, not freed.
    EXPECT_EQ(HostFree(blocks[0]), -1);
    EXPECT_EQ(runtimeStats().wrongPairReleases, 1u);
    for (size_t i = blocks.size(); i-- > 0;) {
        if (blocks[i] == nullptr) continue;
        EXPECT_EQ(i % 3 == 0 ? HostFreeBuffer(blocks[i]) : HostFree(blocks[i]), 0) << "block " << i;
    }
    EXPECT_EQ(HostFreeBuffer(blocks[0]), -1);
    const RuntimeStats stats = runtimeStats();
    EXPECT_EQ(stats.doubleReleases, 1u);
    EXPECT_EQ(stats.liveBlocks[0], 0);
    EXPECT_EQ(stats.liveBlocks[1], 0);
    EXPECT_EQ(stats.liveBytes, 0u);
    runtimeReset();
}

// The engine without the context: a refused allocation makes runStream answer
// ERR_OUT_OF_MEMORY with nothing of the failed step kept, and the same call made
// again goes on as if the refusal had never happened.
struct RetriedRun {
    Bytes stream;
    int failures = 0;          // ERR_OUT_OF_MEMORY answers, each followed by a retry
    int otherFailures = 0;     // any other negative answer, or a wrong result
    bool keptBlockStorage = false;  // a failure left a tree or the match index held
    bool wrongLiveBlocks = false;   // a failure left more blocks live than the stream holds
};

// Writes of writeSize bytes, areas of areaSize bytes. The stream record is taken
// before the failure control is armed, so k counts the engine's own blocks.
RetriedRun runEngineWithRetry(const Bytes &input, uint32_t writeSize, int32_t areaSize, uint64_t failAt) {
    RetriedRun run;
    auto *stream = static_cast<DeflateStream *>(HostAlloc(sizeof(DeflateStream), HOST_ZERO_FILL));
    Bytes area(size_t(areaSize), 0);
    auto freshArea = [&] {
        stream->nextOut = area.data();
        stream->availOut = areaSize;
        stream->outputSize = areaSize;
    };
    freshArea();
    runtimeFailAllocation(failAt, 0);
    auto drive = [&](int32_t until) {
        for (;;) {
            const int32_t r = runStream(stream);
            if (r == ERR_OUT_OF_MEMORY) {
                run.failures++;
                if (stream->matchIndex != nullptr || stream->literalTree != nullptr ||
                    stream->distanceTree != nullptr || stream->codeLengthTree != nullptr)
                    run.keptBlockStorage = true;
                // Only the record itself, the window and the symbol buffer may
                // stay live across a failure.
                const RuntimeStats s = runtimeStats();
                const int64_t buffers = (stream->windowBlock ? 1 : 0) + (stream->symbolBlock ? 1 : 0);
                if (s.liveBlocks[RUNTIME_PAIR_ALLOC] != 1 || s.liveBlocks[RUNTIME_PAIR_BUFFER] != buffers)
                    run.wrongLiveBlocks = true;
                runtimeFailAllocation(0, 0);
                if (run.failures > 1) {
                    run.otherFailures++;
                    return false;
                }
                continue;
            }
            if (r == DS_OUTPUT_FULL) {
                run.stream.insert(run.stream.end(), area.data(), stream->nextOut);
                freshArea();
                continue;
            }
            if (r != until) {
                run.otherFailures++;
                return false;
            }
            return true;
        }
    };
    bool ok = true;
    for (size_t at = 0; ok && at < input.size(); at += writeSize) {
        const uint32_t n = uint32_t(std::min<size_t>(writeSize, input.size() - at));
        stream->nextIn = input.data() + at;
        stream->availIn = int32_t(n);
        ok = drive(DS_NEED_INPUT);
    }
    if (ok) {
        stream->nextIn = nullptr;
        stream->availIn = 0;
        if (drive(DS_STREAM_END)) run.stream.insert(run.stream.end(), area.data(), stream->nextOut);
    }
    runtimeFailAllocation(0, 0);
    releaseStream(stream);
    return run;
}

struct EngineCase {
    const char *name;
    uint32_t writeSize;
    int32_t areaSize;
};

// One area that holds the whole stream, the filter's own areas, and areas so
// small that the failed set-up is retried with output of the block before it
// still pending in the bit buffer.
const EngineCase ENGINE_CASES[] = {
    {"one_area", 65535, 1 << 20},
    {"piece_areas", 65535, int32_t(OUTPUT_PIECE_SIZE)},
    {"small_writes_tiny_areas", 5000, 7},
};

class EngineAllocationFailure : public testing::TestWithParam<size_t> {};

TEST_P(EngineAllocationFailure, RetriedCallGivesTheSameBytes) {
    const Sample &sample = samples()[GetParam()];
    const Bytes reference = compressWithEngine(sample.data).stream;
    for (const EngineCase &c : ENGINE_CASES) {
        SCOPED_TRACE(c.name);
        runtimeReset();
        const RetriedRun good = runEngineWithRetry(sample.data, c.writeSize, c.areaSize, 0);
        const uint64_t allocations = allocationCalls(runtimeStats()) - 1;  // less the record
        ASSERT_EQ(good.failures, 0);
        ASSERT_TRUE(good.stream == reference);
        ASSERT_TRUE(runtimeClean());

        Campaign campaign;
        for (uint64_t k = 1; k <= allocations; k++) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
            runtimeReset();
            const RetriedRun run = runEngineWithRetry(sample.data, c.writeSize, c.areaSize, k);
            campaign.allocationsTried++;
            campaign.failuresInjected += runtimeStats().failuresInjected;
            EXPECT_EQ(run.failures, 1);
            EXPECT_EQ(run.otherFailures, 0);
            EXPECT_FALSE(run.keptBlockStorage);
            EXPECT_FALSE(run.wrongLiveBlocks);
            EXPECT_TRUE(run.stream == reference);
            const bool clean = runtimeClean();
            EXPECT_TRUE(clean);
            if (!clean) campaign.leaks++;
            if (HasFailure()) break;
        }
        report(sample.name + " engine retried, " + c.name, campaign);
        EXPECT_EQ(campaign.leaks, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, EngineAllocationFailure, testing::Range<size_t>(0, samples().size()),
                         [](const testing::TestParamInfo<size_t> &p) { return samples()[p.param].name; });

}  // namespace
