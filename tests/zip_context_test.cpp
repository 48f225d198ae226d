// zip_context_test.cpp: the compression context over a scripted engine: every
// row of its results by case, for a write and for a finish, with what reaches
// the next filter and what is left allocated.
#include <gtest/gtest.h>

#include "filter/zip_context.h"
#include "host/chain/filter_chain.h"
#include "tests/support/engine_double.h"
#include "tests/support/test_support.h"

namespace {

constexpr int32_t FULL = 2, NEED = 1, END = 3, FAIL = -4500;

struct Job {
    FilterChain chain;
    ZipContext *context;
    Job() : chain(7, 64) {
        context = reinterpret_cast<ZipContext *>(reinterpret_cast<uint8_t *>(chain.filter()) +
                                                 chain.filter()->privateOffset);
        runtimeReset();
        engineScript() = EngineScript{};
        EXPECT_EQ(zipStart(context), 0);
    }
    int32_t write(uint32_t count = 10) {
        static const uint8_t bytes[65535] = {};
        return zipWrite(context, chain.filter(), count, bytes);
    }
    int32_t finish() { return zipFinish(context, chain.filter()); }
    bool released() const { return context->stream == nullptr && context->outBuffer == nullptr && runtimeClean(); }
};

struct Case {
    const char *name;
    std::vector<EngineStep> script;
    int64_t refusePiece;  // -1: the next filter takes everything
    int32_t refuseStatus;
    int32_t writeResult;
    int32_t writeEndCode;
    std::vector<uint32_t> writePieces;
    int32_t finishResult;
    std::vector<uint32_t> finishPieces;
};

// Each row is played once as a write and once as a finish, from a fresh job.
const Case CASES[] = {
    {"need input", {{NEED}}, -1, 0, 0, 0, {}, ERR_ZIP_COMPRESSION, {}},
    {"full piece accepted, then need input", {{FULL}, {NEED}}, -1, 0, 0, 0, {8192}, ERR_ZIP_COMPRESSION, {8192}},
    {"full piece refused with cancel", {{FULL}, {NEED}}, 0, ERR_CANCELLED, ERR_CANCELLED, ERR_CANCELLED, {8192},
     ERR_CANCELLED, {8192}},
    {"full piece refused otherwise", {{FULL}, {NEED}}, 0, -77, -77, 0, {8192}, -77, {8192}},
    {"stream end", {{FULL}, {END, 100}}, -1, 0, 0, 1, {8192, 100}, 0, {8192, 100}},
    {"stream end on a piece boundary", {{FULL}, {END, 0}}, -1, 0, 0, 1, {8192, 0}, 0, {8192, 0}},
    {"last piece refused", {{END, 5}}, 0, -77, 0, 1, {5}, 0, {5}},
    {"engine failure", {{FULL}, {FAIL}}, -1, 0, ERR_ZIP_COMPRESSION, 0, {8192}, ERR_ZIP_COMPRESSION, {8192}},
    {"unknown engine result", {{7}}, -1, 0, ERR_ZIP_COMPRESSION, 0, {}, ERR_ZIP_COMPRESSION, {}},
};

TEST(ZipContext, ResultsByCase) {
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        {
            Job job;
            job.chain.next.refusePiece = c.refusePiece;
            job.chain.next.refuseStatus = c.refuseStatus;
            engineScript().steps = c.script;
            EXPECT_EQ(job.write(), c.writeResult);
            EXPECT_EQ(job.context->endCode, c.writeEndCode);
            EXPECT_EQ(job.chain.next.pieceSizes, c.writePieces);
            if (c.writeResult == -77) {  // the refused bytes are lost, the area is fresh again
                EXPECT_EQ(job.context->pieceStart, job.context->outBuffer);
                EXPECT_EQ(job.context->outCursor, job.context->outBuffer);
            }
            (void)job.finish();
            EXPECT_TRUE(job.released());
        }
        {
            Job job;
            job.chain.next.refusePiece = c.refusePiece;
            job.chain.next.refuseStatus = c.refuseStatus;
            engineScript().steps = c.script;
            EXPECT_EQ(job.finish(), c.finishResult);
            EXPECT_EQ(job.chain.next.pieceSizes, c.finishPieces);
            EXPECT_TRUE(job.released());
            EXPECT_EQ(engineScript().inputSeen.front(), 0);  // the finish tells the engine: no more input
        }
    }
}

TEST(ZipContext, EndedOrCancelledJobs) {
    {
        Job job;  // ended: writes of bytes fail, of nothing succeed, the finish only releases
        engineScript().steps = {{END, 3}};
        ASSERT_EQ(job.write(), 0);
        EXPECT_EQ(job.write(0), 0);
        EXPECT_EQ(job.write(1), ERR_ZIP_COMPRESSION);
        const int32_t calls = engineScript().calls;
        EXPECT_EQ(job.finish(), 0);
        EXPECT_EQ(engineScript().calls, calls);
        EXPECT_EQ(job.chain.next.pieceSizes.size(), 1u);
        EXPECT_TRUE(job.released());
        EXPECT_EQ(job.finish(), 0);  // a second finish after a good one releases nothing
        EXPECT_EQ(job.context->endCode, 1);
    }
    {
        Job job;  // cancelled: the finish hands nothing over and succeeds
        job.chain.next.refusePiece = 0;
        job.chain.next.refuseStatus = ERR_CANCELLED;
        engineScript().steps = {{FULL}};
        ASSERT_EQ(job.write(), ERR_CANCELLED);
        EXPECT_EQ(job.finish(), 0);
        EXPECT_EQ(job.chain.next.pieceSizes.size(), 1u);
        EXPECT_TRUE(job.released());
    }
    {
        Job job;  // a second finish after a failed one fails again
        engineScript().steps = {{NEED}};
        EXPECT_EQ(job.finish(), ERR_ZIP_COMPRESSION);
        EXPECT_EQ(job.finish(), ERR_ZIP_COMPRESSION);
        EXPECT_TRUE(job.released());
    }
}

TEST(ZipContext, WithoutNextFilterNothingIsHandedOver) {
    Job job;
    job.chain.setNext(false);
    engineScript().steps = {{FULL}, {FULL}, {NEED}, {FULL}, {END, 9}};
    EXPECT_EQ(job.write(), 0);
    EXPECT_EQ(job.finish(), 0);
    EXPECT_TRUE(job.chain.next.calls.empty());
    EXPECT_TRUE(job.released());
}

TEST(ZipContext, ZeroByteWriteNeverReachesTheEngine) {
    Job job;
    EXPECT_EQ(job.write(0), 0);
    EXPECT_EQ(engineScript().calls, 0);
    (void)job.finish();
}

TEST(ZipContext, StartFailuresLeaveNothingAllocated) {
    for (uint64_t k : {1u, 2u}) {
        SCOPED_TRACE(k);
        FilterChain chain(7, 64);
        auto *context =
            reinterpret_cast<ZipContext *>(reinterpret_cast<uint8_t *>(chain.filter()) + chain.filter()->privateOffset);
        runtimeReset();
        runtimeFailAllocation(k, 0);
        EXPECT_EQ(zipStart(context), ERR_OUT_OF_MEMORY);
        EXPECT_EQ(context->outBuffer, nullptr);
        EXPECT_TRUE(runtimeClean());
        runtimeFailAllocation(0, 0);
    }
}

TEST(ZipContext, StartOnAnOpenJobReleasesItFirst) {
    Job job;
    engineScript().steps = {{NEED}};
    ASSERT_EQ(job.write(), 0);
    ASSERT_EQ(zipStart(job.context), 0);
    const RuntimeStats s = runtimeStats();
    EXPECT_EQ(s.liveBlocks[0], 2);  // one output buffer, one stream: the old ones went back
    EXPECT_EQ(job.context->endCode, 0);
    EXPECT_EQ(job.finish(), ERR_ZIP_COMPRESSION);  // the script is used up: the engine wants input
    EXPECT_TRUE(job.released());
}

TEST(ZipContext, AnEarlyEndReleasesTheEnginesStorage) {
    Job job;
    engineScript().steps = {{FAIL}};
    EXPECT_EQ(job.write(), ERR_ZIP_COMPRESSION);
    EXPECT_EQ(job.finish(), ERR_ZIP_COMPRESSION);
    EXPECT_GE(engineScript().releases, 1);
    EXPECT_TRUE(job.released());
}

}  // namespace
