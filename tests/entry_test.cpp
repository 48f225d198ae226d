// entry_test.cpp: VorMain's dispatch over a scripted engine: which messages the
// filter consumes, what reaches the default handler, the owner and the
// callback, and how failures are packed with the filter's id.
#include <gtest/gtest.h>

#include "filter/imgdefl.h"
#include "filter/zip_context.h"
#include "host/chain/filter_chain.h"
#include "tests/support/engine_double.h"
#include "tests/support/test_support.h"

namespace {

// Copies the runtime's record of default-handler calls into a vector, in call order. It is a
// snapshot: calls made later are not in it, so the tests take it after the messages they check.
std::vector<RuntimeDefaultCall> defaultCalls() {
    std::vector<RuntimeDefaultCall> calls(runtimeDefaultCallCount());
    for (uint32_t i = 0; i < calls.size(); i++) runtimeDefaultCall(i, &calls[i]);
    return calls;
}

// Each test gets a fresh chain whose filter has the id 7, which is why statuses packed by this
// filter end in 0007 in the tests below.
struct EntryPoint : ::testing::Test {
    FilterChain chain{7, 64};
    FilterInstance *filter = chain.filter();
    const uint8_t bytes[16] = {1, 2, 3};
    void SetUp() override {
        // The runtime's records and the engine's script live outside the fixture, so both are
        // reset here; otherwise one test's script or recorded calls would reach the next.
        runtimeReset();
        engineScript() = EngineScript{};
    }
    // Finishes whatever job the test left open, so that what a start took is released before the
    // runtime is checked. The message is also sent after tests that started no job or already
    // finished it, so its status is ignored.
    void TearDown() override {
        (void)VorMain(filter, MSG_FINISH, 0, 0);
        EXPECT_TRUE(runtimeClean());
    }
    // The default count of 3 covers the nonzero bytes. Both parameters can be replaced to put bits
    // above the low 16 into the message or the count.
    int32_t write(uint32_t message = MSG_WRITE, uintptr_t wParam = 3) {
        return VorMain(filter, message, wParam, reinterpret_cast<intptr_t>(bytes));
    }
};

TEST(StatusPacking, Examples) {
    struct Row {
        int32_t status;
        uint16_t id;
        uint32_t packed;
    };
    // A negative status whose high half is 0xFFFF is a bare code: its low half moves up and the id
    // fills the low half, so -1 with id 7 gives 0xFFFF0007. Anything else, zero and positive
    // values included, comes back as it was.
    const Row rows[] = {
        {ERR_ZIP_COMPRESSION, 7, 0xEDA20007u},
        {ERR_CANCELLED, 7, 0xC5650007u},
        {-1, 7, 0xFFFF0007u},
        {ERR_OUT_OF_MEMORY, 0xBEEF, 0xEE6CBEEFu},
        {int32_t(0xEDA20003u), 7, 0xEDA20003u},  // packed further down the chain: unchanged
        {5, 7, 5u},
        {0, 7, 0u},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(uint32_t(packStatus(r.status, r.id)), r.packed) << r.status;
        // Only bare codes can be taken apart again into the same status and id; a status that was
        // already packed keeps the other filter's id.
        if (uint32_t(r.status) >> 16 == 0xFFFF) {
            EXPECT_EQ(statusCode(packStatus(r.status, r.id)), r.status);
            EXPECT_EQ(statusFilterId(packStatus(r.status, r.id)), r.id);
        }
    }
}

TEST_F(EntryPoint, JobMessagesArePassedOnAfterTheirWork) {
    runtimeSetDefaultResult(42);
    EXPECT_EQ(VorMain(filter, MSG_START, 1, 2), 42);
    engineScript().steps = {{2}, {1}};
    EXPECT_EQ(write(0x10602, 3), 42);  // high bits are not looked at
    engineScript().steps = {{3, 4}};
    EXPECT_EQ(VorMain(filter, MSG_FINISH, 5, 6), 42);
    const auto calls = defaultCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].message, uint32_t(MSG_START));
    EXPECT_EQ(calls[0].wParam, 1u);
    EXPECT_EQ(calls[1].message, 0x10602u);
    EXPECT_EQ(calls[1].lParam, reinterpret_cast<intptr_t>(bytes));
    EXPECT_EQ(calls[2].message, uint32_t(MSG_FINISH));
    EXPECT_EQ(calls[2].lParam, 6);
    EXPECT_EQ(chain.next.pieceSizes, (std::vector<uint32_t>{8192, 4}));
}

TEST_F(EntryPoint, WriteCountIsTheLow16Bits) {
    ASSERT_GE(VorMain(filter, MSG_START, 0, 0), 0);
    // 0x10000 has zero in its low 16 bits: an empty write, which succeeds without running the
    // engine but still reaches the default handler. 0x10005 counts as 5 bytes.
    EXPECT_EQ(write(MSG_WRITE, 0x10000), 0);
    EXPECT_EQ(engineScript().calls, 0);
    EXPECT_EQ(defaultCalls().size(), 2u);
    EXPECT_EQ(write(MSG_WRITE, 0x10005), 0);
    EXPECT_EQ(engineScript().inputSeen.back(), 5);
}

TEST_F(EntryPoint, FailuresArePackedAndNotPassedOn) {
    ASSERT_GE(VorMain(filter, MSG_START, 0, 0), 0);
    chain.next.refusePiece = 0;
    chain.next.refuseStatus = -1;  // a bare -1 from a write becomes ERR_WRITE_FAILED
    engineScript().steps = {{2}, {1}};
    EXPECT_EQ(uint32_t(write()), 0xEE980007u);
    // The piece refused above was number 0 and counts, so the second write's piece is number 1.
    chain.next.refusePiece = 1;
    chain.next.refuseStatus = int32_t(0xC5650003u);  // already packed by the next filter
    engineScript().steps = {{2}, {1}};
    EXPECT_EQ(uint32_t(write()), 0xC5650003u);
    EXPECT_EQ(defaultCalls().size(), 1u);  // only the start
}

TEST_F(EntryPoint, FailedFinishStillReachesTheDefaultHandler) {
    ASSERT_GE(VorMain(filter, MSG_START, 0, 0), 0);
    chain.next.refusePiece = 0;
    chain.next.refuseStatus = -1;  // on the finish -1 is not replaced
    engineScript().steps = {{2}};
    runtimeSetDefaultResult(9);
    // The caller gets the packed failure, not the handler's 9, although the handler is still
    // called with the original parameters.
    EXPECT_EQ(uint32_t(VorMain(filter, MSG_FINISH, 1, 2)), 0xFFFF0007u);
    const auto calls = defaultCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].message, uint32_t(MSG_FINISH));
    EXPECT_EQ(calls[1].wParam, 1u);
    EXPECT_EQ(calls[1].lParam, 2);
}

TEST_F(EntryPoint, WriteWithoutBytesIsRefusedAndTheJobGoesOn) {
    ASSERT_GE(VorMain(filter, MSG_START, 0, 0), 0);
    // A count of 10 with a null pointer fails before the engine runs and is not passed on. The job
    // stays usable, as the next write shows.
    EXPECT_EQ(uint32_t(VorMain(filter, MSG_WRITE, 10, 0)), 0xEE6B0007u);
    EXPECT_EQ(engineScript().calls, 0);
    EXPECT_EQ(defaultCalls().size(), 1u);
    EXPECT_EQ(write(), 0);
    EXPECT_EQ(engineScript().calls, 1);
}

TEST_F(EntryPoint, FailedStartIsPackedWithNothingHeld) {
    runtimeFailAllocation(2, 0);
    EXPECT_EQ(uint32_t(VorMain(filter, MSG_START, 0, 0)), 0xEE6C0007u);
    // Checked before TearDown sends its finish, so the failed start itself must have released what
    // it had allocated.
    EXPECT_TRUE(runtimeClean());
    EXPECT_TRUE(defaultCalls().empty());
}

TEST_F(EntryPoint, CompressionTag) {
    struct Row {
        const char *name;
        uint32_t message;
        uintptr_t wParam;
        bool callback;
        bool rewritten;
    };
    const Row rows[] = {
        {"compression tag", MSG_SET_TAG, TAG_COMPRESSION, true, true},
        {"high bits everywhere", 0x20321, 0x10103, true, true},
        {"compression tag, no callback", MSG_SET_TAG, TAG_COMPRESSION, false, true},
        {"another tag", MSG_SET_TAG, 0x100, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the previous row's default calls, so that each row can expect exactly one.
        runtimeReset();
        chain.callback.calls.clear();
        chain.setCallback(r.callback);
        runtimeSetDefaultResult(17);
        EXPECT_EQ(VorMain(filter, r.message, r.wParam, 1234), 17);
        const auto calls = defaultCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].instance, filter);
        EXPECT_EQ(calls[0].wParam, r.wParam);
        // The default handler gets the flagged message and the ZIP code in lParam, with or without
        // a callback, while wParam keeps its high bits. The callback is told the original message
        // and value.
        EXPECT_EQ(calls[0].message, r.rewritten ? (r.message | MSG_FLAG_REWRITTEN) : r.message);
        EXPECT_EQ(calls[0].lParam, r.rewritten ? intptr_t(COMPRESSION_CODE_ZIP) : 1234);
        const bool told = r.callback && r.rewritten;
        ASSERT_EQ(chain.callback.calls.size(), told ? 1u : 0u);
        if (told) {
            EXPECT_EQ(chain.callback.calls[0].handle, &chain.callback.instance);
            EXPECT_EQ(chain.callback.calls[0].message, r.message);
            EXPECT_EQ(chain.callback.calls[0].lParam, 1234);
        }
    }
}

TEST_F(EntryPoint, AnnounceTagsDefinesThenSetsThroughTheOwner) {
    runtimeSetDefaultResult(3);
    EXPECT_EQ(VorMain(filter, MSG_ANNOUNCE_TAGS, 0, 0), 3);
    ASSERT_EQ(chain.owner.calls.size(), 2u);
    EXPECT_EQ(chain.owner.calls[0].handle, &chain.owner.instance);
    EXPECT_EQ(chain.owner.calls[0].message, uint32_t(MSG_DEFINE_TAG));
    EXPECT_EQ(chain.owner.calls[0].wParam, 1u);
    // The low half of 0x40103 is 0x103, the tag that the second call sets; the definition has to
    // come first.
    EXPECT_EQ(chain.owner.calls[0].lParam, 0x40103);
    EXPECT_EQ(chain.owner.calls[1].message, uint32_t(MSG_SET_TAG));
    EXPECT_EQ(chain.owner.calls[1].wParam, 0x103u);
    EXPECT_EQ(chain.owner.calls[1].lParam, 50013);
    EXPECT_EQ(defaultCalls().size(), 1u);
}

TEST_F(EntryPoint, QueriesNeedNoInstance) {
    EXPECT_EQ(VorMain(nullptr, MSG_QUERY_PRIVATE_SIZE, 0, 0), int32_t(sizeof(ZipContext)));
    uintptr_t cell = 0;
    EXPECT_EQ(VorMain(nullptr, MSG_GET_MODULE_HANDLE, 0, reinterpret_cast<intptr_t>(&cell)), 0);
    EXPECT_NE(cell, 0u);
    // With no instance there is no id to pack, so the bare code is returned.
    EXPECT_EQ(VorMain(nullptr, MSG_GET_MODULE_HANDLE, 0, 0), ERR_INVALID_OBJECT);
    EXPECT_TRUE(defaultCalls().empty());
}

TEST_F(EntryPoint, NullInstance) {
    const uint32_t consumed[][2] = {{MSG_START, 0},   {MSG_WRITE, 3},         {MSG_FINISH, 0},
                                    {MSG_SET_TAG, TAG_COMPRESSION}, {MSG_ANNOUNCE_TAGS, 0}};
    for (const auto &m : consumed)
        EXPECT_EQ(VorMain(nullptr, m[0], m[1], reinterpret_cast<intptr_t>(bytes)), ERR_INVALID_OBJECT) << m[0];
    EXPECT_TRUE(defaultCalls().empty());
    EXPECT_EQ(engineScript().calls, 0);
    runtimeSetDefaultResult(8);
    EXPECT_EQ(VorMain(nullptr, 0x777, 1, 2), 8);
    // Setting a tag other than compression is not the filter's to consume, so even a null instance
    // is passed on.
    EXPECT_EQ(VorMain(nullptr, MSG_SET_TAG, 0x100, 2), 8);
    const auto calls = defaultCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].instance, nullptr);
}

TEST_F(EntryPoint, UnknownMessagesArePassedOnUnchanged) {
    runtimeSetDefaultResult(-5);
    // Packed, -5 would have become 0xFFFB0007.
    EXPECT_EQ(VorMain(filter, 0xABCD1234u, 11, 12), -5);  // the handler's result is not packed
    const auto calls = defaultCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, 0xABCD1234u);
    EXPECT_EQ(calls[0].wParam, 11u);
    EXPECT_EQ(calls[0].lParam, 12);
}

}  // namespace
