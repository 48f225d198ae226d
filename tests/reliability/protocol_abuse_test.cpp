// protocol_abuse_test.cpp: messages a careless or hostile host or next filter
// may send: job messages out of order, a null instance, a null byte address,
// unknown messages and high bits, refused pieces of every kind, and calls back
// into the filter while it hands a piece over. Each is answered with a status;
// nothing crashes, nothing leaks, and a job that survives still produces its
// exact stream.
#include <gtest/gtest.h>

#include <string>

#include "filter/zip_context.h"
#include "host/chain/filter_chain.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint16_t FILTER_ID = 7;
// Returned by the default handler: a value no status of the filter can take, so
// every answer shows whether the message was passed on.
constexpr int32_t DEFAULT_RESULT = 4321;

int32_t packed(int32_t code) { return packStatus(code, FILTER_ID); }

struct Host {
    FilterChain chain;
    FilterInstance *filter;
    Host() : chain(FILTER_ID, uint32_t(VorMain(nullptr, MSG_QUERY_PRIVATE_SIZE, 0, 0))), filter(chain.filter()) {
        runtimeReset();
        runtimeSetDefaultResult(DEFAULT_RESULT);
    }
    ~Host() { runtimeReset(); }
};

// The last default-handler call is exactly (instance, message, wParam, lParam).
void expectPassedOn(uint32_t callsBefore, FilterInstance *instance, uint32_t message, uintptr_t wParam,
                    intptr_t lParam) {
    ASSERT_EQ(runtimeDefaultCallCount(), callsBefore + 1);
    RuntimeDefaultCall call{};
    ASSERT_EQ(runtimeDefaultCall(callsBefore, &call), 0);
    EXPECT_EQ(call.instance, instance);
    EXPECT_EQ(call.message, message);
    EXPECT_EQ(call.wParam, wParam);
    EXPECT_EQ(call.lParam, lParam);
}

// --- job messages in any order ------------------------------------------------

enum class Data { INPUT, NONE };  // the next input bytes, or a null address

struct Step {
    uint32_t message;
    uintptr_t wParam;  // for a write: the count in the low 16 bits
    Data data;
    int32_t expected;
    bool passedOn;
};

struct Sequence {
    const char *name;
    std::vector<Step> steps;
};

const int32_t R = DEFAULT_RESULT;
const int32_t COMPRESSION = packed(ERR_ZIP_COMPRESSION);

const Sequence SEQUENCES[] = {
    {"write and finish before any start",
     {{MSG_WRITE, 10, Data::INPUT, COMPRESSION, false}, {MSG_FINISH, 0, Data::NONE, COMPRESSION, true}}},
    {"finish twice after a good job",
     {{MSG_START, 0, Data::NONE, R, true},
      {MSG_WRITE, 100, Data::INPUT, R, true},
      {MSG_FINISH, 0, Data::NONE, R, true},
      {MSG_FINISH, 0, Data::NONE, R, true}}},
    {"finish twice after a finish without data",
     {{MSG_START, 0, Data::NONE, R, true},
      {MSG_FINISH, 0, Data::NONE, COMPRESSION, true},
      {MSG_FINISH, 0, Data::NONE, COMPRESSION, true}}},
    {"write after the finish",
     {{MSG_START, 0, Data::NONE, R, true},
      {MSG_WRITE, 100, Data::INPUT, R, true},
      {MSG_FINISH, 0, Data::NONE, R, true},
      {MSG_WRITE, 1, Data::INPUT, COMPRESSION, false},
      {MSG_WRITE, 0, Data::INPUT, R, true}}},
    {"start twice: the first job is dropped, the second is whole",
     {{MSG_START, 0, Data::NONE, R, true},
      {MSG_WRITE, 40000, Data::INPUT, R, true},
      {MSG_START, 0, Data::NONE, R, true},
      {MSG_WRITE, 50000, Data::INPUT, R, true},
      {MSG_FINISH, 0, Data::NONE, R, true}}},
    {"start twice with nothing between",
     {{MSG_START, 0, Data::NONE, R, true},
      {MSG_START, 0, Data::NONE, R, true},
      {MSG_WRITE, 3, Data::INPUT, R, true},
      {MSG_FINISH, 0, Data::NONE, R, true}}},
    {"a null byte address is refused and the job goes on",
     {{MSG_START, 0, Data::NONE, R, true},
      {MSG_WRITE, 500, Data::INPUT, R, true},
      {MSG_WRITE, 10, Data::NONE, packed(ERR_INVALID_OBJECT), false},
      {MSG_WRITE, 0x10000, Data::NONE, R, true},
      {MSG_WRITE, 40000, Data::INPUT, R, true},
      {MSG_FINISH, 0, Data::NONE, R, true}}},
    {"high bits are ignored and passed on",
     {{0x10000 | MSG_START, 0, Data::NONE, R, true},
      {0x10000 | MSG_WRITE, 0xABCD0000 | 700, Data::INPUT, R, true},
      {0x10000 | MSG_WRITE, 0x10000, Data::INPUT, R, true},
      {0xFFFF0000 | MSG_FINISH, 0xFFFF, Data::NONE, R, true}}},
    {"unknown messages during a job",
     {{MSG_START, 0, Data::NONE, R, true},
      {0x0000, 0, Data::NONE, R, true},
      {MSG_WRITE, 30000, Data::INPUT, R, true},
      {0x0600, 5, Data::INPUT, R, true},
      {0x0603, 99, Data::INPUT, R, true},
      {0xFFFF, 0xFFFFFFFF, Data::NONE, R, true},
      {MSG_DEFINE_TAG, 1, Data::NONE, R, true},
      {MSG_WRITE, 30000, Data::INPUT, R, true},
      {MSG_FINISH, 0, Data::NONE, R, true}}},
};

TEST(ProtocolAbuse, JobMessagesInAnyOrder) {
    const Bytes input = rasterBytes(200000, 21);
    for (const Sequence &sequence : SEQUENCES) {
        SCOPED_TRACE(sequence.name);
        Host host;
        size_t cursor = 0;      // next input byte to write
        Bytes jobInput;         // what the open job was given
        size_t jobStreamAt = 0; // where its stream starts among the bytes the next filter received
        bool jobOpen = false;
        for (size_t i = 0; i < sequence.steps.size(); i++) {
            const Step &step = sequence.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const uint32_t number = step.message & MSG_NUMBER_MASK;
            const uint32_t count = uint32_t(step.wParam & 0xFFFF);
            const uint8_t *bytes = step.data == Data::INPUT ? input.data() + cursor : nullptr;
            const intptr_t lParam = reinterpret_cast<intptr_t>(bytes);
            const uint32_t callsBefore = runtimeDefaultCallCount();
            const int32_t status = VorMain(host.filter, step.message, step.wParam, lParam);
            EXPECT_EQ(status, step.expected);
            if (step.passedOn) {
                expectPassedOn(callsBefore, host.filter, step.message, step.wParam, lParam);
            } else {
                EXPECT_EQ(runtimeDefaultCallCount(), callsBefore);
            }

            if (number == MSG_START && status >= 0) {
                jobOpen = true;
                jobInput.clear();
                jobStreamAt = host.chain.next.received.size();
            } else if (number == MSG_WRITE && status >= 0 && bytes != nullptr) {
                jobInput.insert(jobInput.end(), bytes, bytes + count);
                cursor += count;
            } else if (number == MSG_FINISH) {
                if (jobOpen && status >= 0) {
                    // The surviving job's stream is exactly what the engine makes
                    // of the bytes it was given.
                    const Bytes stream(host.chain.next.received.begin() + long(jobStreamAt),
                                       host.chain.next.received.end());
                    EXPECT_TRUE(stream == compressWithEngine(jobInput).stream);
                }
                jobOpen = false;
                EXPECT_TRUE(runtimeClean());
            }
        }
        if (jobOpen) (void)VorMain(host.filter, MSG_FINISH, 0, 0);
        EXPECT_TRUE(runtimeClean());
    }
}

// --- a null instance --------------------------------------------------------

enum class Cell { NONE, NULL_CELL, CELL, DATA };

struct NullCase {
    const char *name;
    uint32_t message;
    uintptr_t wParam;
    Cell lParam;
    int32_t expected;  // an unpacked status: there is no id to pack
    bool passedOn;
};

const NullCase NULL_CASES[] = {
    {"start", MSG_START, 0, Cell::NONE, ERR_INVALID_OBJECT, false},
    {"start with high bits", 0x20000 | MSG_START, 0, Cell::NONE, ERR_INVALID_OBJECT, false},
    {"write", MSG_WRITE, 10, Cell::DATA, ERR_INVALID_OBJECT, false},
    {"write of nothing", MSG_WRITE, 0, Cell::NONE, ERR_INVALID_OBJECT, false},
    {"finish", MSG_FINISH, 0, Cell::NONE, ERR_INVALID_OBJECT, false},
    {"set the compression tag", MSG_SET_TAG, TAG_COMPRESSION, Cell::NONE, ERR_INVALID_OBJECT, false},
    {"set the compression tag, high bits", MSG_SET_TAG, 0x10000 | TAG_COMPRESSION, Cell::NONE, ERR_INVALID_OBJECT,
     false},
    {"set another tag", MSG_SET_TAG, 0x104, Cell::NONE, DEFAULT_RESULT, true},
    {"announce tags", MSG_ANNOUNCE_TAGS, 0, Cell::NONE, ERR_INVALID_OBJECT, false},
    {"define a tag", MSG_DEFINE_TAG, 1, Cell::NONE, DEFAULT_RESULT, true},
    {"query the private size", MSG_QUERY_PRIVATE_SIZE, 0, Cell::NONE, int32_t(sizeof(ZipContext)), false},
    {"module handle", MSG_GET_MODULE_HANDLE, 0, Cell::CELL, 0, false},
    {"module handle into a null cell", MSG_GET_MODULE_HANDLE, 0, Cell::NULL_CELL, ERR_INVALID_OBJECT, false},
    {"unknown message", 0x1234, 0x55, Cell::DATA, DEFAULT_RESULT, true},
};

TEST(ProtocolAbuse, NullInstanceCallsOnlyTheDefaultHandler) {
    uintptr_t handle = 0;
    ASSERT_EQ(VorMain(nullptr, MSG_GET_MODULE_HANDLE, 0, reinterpret_cast<intptr_t>(&handle)), 0);
    ASSERT_NE(handle, 0u);
    const uint8_t data[16] = {1, 2, 3};
    for (const NullCase &c : NULL_CASES) {
        SCOPED_TRACE(c.name);
        Host host;  // its endpoints must hear nothing: the filter cannot reach them
        uintptr_t cell = 0;
        intptr_t lParam = 0;
        if (c.lParam == Cell::CELL) lParam = reinterpret_cast<intptr_t>(&cell);
        if (c.lParam == Cell::DATA) lParam = reinterpret_cast<intptr_t>(data);
        const uint32_t callsBefore = runtimeDefaultCallCount();
        EXPECT_EQ(VorMain(nullptr, c.message, c.wParam, lParam), c.expected);
        if (c.passedOn) {
            expectPassedOn(callsBefore, nullptr, c.message, c.wParam, lParam);
        } else {
            EXPECT_EQ(runtimeDefaultCallCount(), callsBefore);
        }
        if (c.lParam == Cell::CELL) {
            EXPECT_EQ(cell, handle);
        }
        EXPECT_TRUE(host.chain.owner.calls.empty());
        EXPECT_TRUE(host.chain.callback.calls.empty());
        EXPECT_TRUE(host.chain.next.calls.empty());
        EXPECT_EQ(runtimeStats().allocCalls[0] + runtimeStats().allocCalls[1], 0u);
    }
    // With an instance, a null cell is refused the same way; the query needs no
    // job, so there is no job failure to pack.
    Host host;
    EXPECT_EQ(VorMain(host.filter, MSG_GET_MODULE_HANDLE, 0, 0), ERR_INVALID_OBJECT);
    EXPECT_EQ(runtimeDefaultCallCount(), 0u);
}

// --- the next filter refuses pieces -----------------------------------------

struct Refusal {
    const char *name;
    uint32_t firstWrite;   // bytes of the first write; more than a window codes a block in it
    uint32_t secondWrite;  // bytes of a second write (0: none)
    int64_t piece;
    int32_t status;        // the next filter's answer to that piece
    bool fromThereOn;
    int32_t expectFirst, expectSecond, expectFinish;
};

constexpr uint32_t BLOCK_IN_WRITE = 65535;  // a block and its pieces during the write
constexpr uint32_t BLOCK_IN_FINISH = 32768; // one byte short of a window: every piece at the finish
const int32_t ALREADY_PACKED = packStatus(ERR_ZIP_COMPRESSION, 9);  // a later filter's own failure
constexpr int64_t LAST_PIECE_INDEX = -2;  // whichever piece is the job's last

const Refusal REFUSALS[] = {
    {"write: bare -1", BLOCK_IN_WRITE, 1000, 0, -1, false, packed(ERR_WRITE_FAILED), R, R},
    {"write: cancelled", BLOCK_IN_WRITE, 1000, 1, ERR_CANCELLED, false, packed(ERR_CANCELLED), COMPRESSION, R},
    {"write: already packed", BLOCK_IN_WRITE, 1000, 0, ALREADY_PACKED, false, ALREADY_PACKED, R, R},
    {"write: another 16-bit code", BLOCK_IN_WRITE, 1000, 2, -77, false, packed(-77), R, R},
    {"write: a 32-bit negative status", BLOCK_IN_WRITE, 1000, 0, INT32_MIN, false, INT32_MIN, R, R},
    {"write: a positive answer is no refusal", BLOCK_IN_WRITE, 1000, 0, 5, true, R, R, R},
    // The second write goes on with the block the first one left: its pieces are refused too.
    {"write: -1 from there on", BLOCK_IN_WRITE, 1000, 0, -1, true, packed(ERR_WRITE_FAILED),
     packed(ERR_WRITE_FAILED), packed(-1)},
    {"finish: bare -1 stays -1", BLOCK_IN_FINISH, 0, 0, -1, false, R, R, int32_t(0xFFFF0007)},
    {"finish: cancelled", BLOCK_IN_FINISH, 0, 1, ERR_CANCELLED, false, R, R, int32_t(0xC5650007)},
    {"finish: already packed", BLOCK_IN_FINISH, 0, 2, ALREADY_PACKED, false, R, R, ALREADY_PACKED},
    {"finish: the last piece refused", BLOCK_IN_FINISH, 0, LAST_PIECE_INDEX, -1, false, R, R, R},
    {"finish: the only piece refused", 100, 0, 0, ERR_CANCELLED, false, R, R, R},
};

TEST(ProtocolAbuse, NextFilterRefusesPieces) {
    const Bytes input = randomBytes(BLOCK_IN_WRITE + 1000, 8);  // random: about one piece per 8192 bytes
    ASSERT_EQ(packed(ERR_WRITE_FAILED), int32_t(0xEE980007));
    for (const Refusal &r : REFUSALS) {
        SCOPED_TRACE(r.name);
        Host host;
        const Bytes written(input.begin(), input.begin() + r.firstWrite + r.secondWrite);
        const int64_t piece =
            r.piece == LAST_PIECE_INDEX ? int64_t(compressWithEngine(written).stream.size() / OUTPUT_PIECE_SIZE) : r.piece;
        host.chain.next.refusePiece = piece;
        host.chain.next.refuseStatus = r.status;
        host.chain.next.refuseFromThereOn = r.fromThereOn;
        ASSERT_EQ(VorMain(host.filter, MSG_START, 0, 0), R);

        uint32_t callsBefore = runtimeDefaultCallCount();
        const intptr_t first = reinterpret_cast<intptr_t>(input.data());
        EXPECT_EQ(VorMain(host.filter, MSG_WRITE, r.firstWrite, first), r.expectFirst);
        EXPECT_EQ(runtimeDefaultCallCount(), callsBefore + (r.expectFirst == R ? 1 : 0));
        const size_t piecesAfterFirst = host.chain.next.pieceSizes.size();
        if (r.secondWrite != 0) {
            const intptr_t second = reinterpret_cast<intptr_t>(input.data() + r.firstWrite);
            EXPECT_EQ(VorMain(host.filter, MSG_WRITE, r.secondWrite, second), r.expectSecond);
        }
        if (r.status == ERR_CANCELLED && r.expectFirst != R) {  // a cancelled job hands nothing more over
            EXPECT_EQ(host.chain.next.pieceSizes.size(), piecesAfterFirst);
        }

        // A finish, failed or not, is passed on once with the arguments as received.
        callsBefore = runtimeDefaultCallCount();
        EXPECT_EQ(VorMain(host.filter, MSG_FINISH, 0x42, 0x43), r.expectFinish);
        expectPassedOn(callsBefore, host.filter, MSG_FINISH, 0x42, 0x43);
        if (r.status == ERR_CANCELLED) {
            const size_t refused = size_t(piece) + 1;
            EXPECT_EQ(host.chain.next.pieceSizes.size(), refused);
        }
        // Whatever the refusal left half done (a block's trees and match index,
        // the window) went back with the finish.
        EXPECT_TRUE(runtimeClean());

        if (r.status > 0) {  // every piece went over, as in an undisturbed job
            const std::vector<uint32_t> &pieces = host.chain.next.pieceSizes;
            size_t total = 0;
            for (size_t i = 0; i < pieces.size(); i++) {
                if (i + 1 < pieces.size()) {
                    EXPECT_EQ(pieces[i], OUTPUT_PIECE_SIZE);
                }
                total += pieces[i];
            }
            EXPECT_EQ(total, compressWithEngine(written).stream.size());
        }
        // The context is ready for a good job.
        host.chain.next.refusePiece = -1;
        host.chain.next.received.clear();
        const Bytes small(input.begin(), input.begin() + 5000);
        ASSERT_EQ(VorMain(host.filter, MSG_START, 0, 0), R);
        ASSERT_EQ(VorMain(host.filter, MSG_WRITE, small.size(), reinterpret_cast<intptr_t>(small.data())), R);
        ASSERT_EQ(VorMain(host.filter, MSG_FINISH, 0, 0), R);
        EXPECT_TRUE(host.chain.next.received == compressWithEngine(small).stream);
        EXPECT_TRUE(runtimeClean());
    }
}

// --- calls back into the filter during a hand-over --------------------------

enum class When { WRITE_PIECE, FINISH_PIECE, LAST_PIECE };

struct Reentry {
    const char *name;
    When when;
    uint32_t message;
    uintptr_t wParam;
    int32_t expected;
};

const Reentry REENTRIES[] = {
    {"start during a write's piece", When::WRITE_PIECE, MSG_START, 0, packed(ERR_INVALID_OBJECT)},
    {"write during a write's piece", When::WRITE_PIECE, MSG_WRITE, 10, COMPRESSION},
    {"finish during a write's piece", When::WRITE_PIECE, MSG_FINISH, 0, COMPRESSION},
    {"start during a finish's piece", When::FINISH_PIECE, MSG_START, 0, packed(ERR_INVALID_OBJECT)},
    {"write during a finish's piece", When::FINISH_PIECE, MSG_WRITE, 10, COMPRESSION},
    {"finish during a finish's piece", When::FINISH_PIECE, MSG_FINISH, 0, COMPRESSION},
    {"start during the last piece", When::LAST_PIECE, MSG_START, 0, packed(ERR_INVALID_OBJECT)},
    {"write during the last piece", When::LAST_PIECE, MSG_WRITE, 10, COMPRESSION},
    {"finish during the last piece", When::LAST_PIECE, MSG_FINISH, 0, COMPRESSION},
    {"a write of nothing is no job operation", When::WRITE_PIECE, MSG_WRITE, 0, DEFAULT_RESULT},
    {"a query is answered as ever", When::FINISH_PIECE, MSG_QUERY_PRIVATE_SIZE, 0, int32_t(sizeof(ZipContext))},
};

TEST(ProtocolAbuse, CallsBackDuringAHandOverAreRefused) {
    const Bytes input = randomBytes(BLOCK_IN_WRITE, 4);
    const uint8_t junk[16] = {9, 9, 9};
    for (const Reentry &r : REENTRIES) {
        SCOPED_TRACE(r.name);
        Host host;
        const Bytes jobInput(input.begin(), input.begin() + (r.when == When::WRITE_PIECE ? BLOCK_IN_WRITE : BLOCK_IN_FINISH));
        int calls = 0;
        int32_t answer = 0;
        host.chain.next.onCall = [&](const ChainCall &call) {
            const uint32_t count = uint32_t(call.wParam & 0xFFFF);
            const bool last = count < OUTPUT_PIECE_SIZE;
            if (calls > 0 || last != (r.when == When::LAST_PIECE)) return;
            calls++;
            answer = VorMain(host.filter, r.message, r.wParam, reinterpret_cast<intptr_t>(junk));
        };
        ASSERT_EQ(VorMain(host.filter, MSG_START, 0, 0), R);
        const int32_t written =
            VorMain(host.filter, MSG_WRITE, jobInput.size(), reinterpret_cast<intptr_t>(jobInput.data()));
        if (r.when == When::WRITE_PIECE) {
            EXPECT_EQ(calls, 1);  // the call came back during the write
        } else {
            EXPECT_EQ(calls, 0);  // every piece comes at the finish
        }
        const int32_t finished = VorMain(host.filter, MSG_FINISH, 0, 0);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(answer, r.expected);
        // The job the call came back into went on undisturbed.
        EXPECT_EQ(written, R);
        EXPECT_EQ(finished, R);
        EXPECT_TRUE(host.chain.next.received == compressWithEngine(jobInput).stream);
        EXPECT_TRUE(runtimeClean());
    }
}

}  // namespace
