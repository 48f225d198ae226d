// protocol_fuzzer.cpp: fuzz target for the message protocol. The input is a
// program of host actions played through VorMain with the chain stand-in:
// job messages in any order, tag messages, queries, arbitrary message numbers
// with arbitrary high bits, a null instance, a next filter that refuses pieces
// or calls back into the filter, another default-handler result, and refused
// allocations. Memory is always valid: every byte address points into a real
// buffer of at least the count, and every cell is a real cell.
//
// Oracle, any break of which aborts:
//   - each answer is one the filter may give to that message in that situation
//     (the default handler's result, the private size, the module handle's 0,
//     or a failure packed with the filter's id, or the next filter's own status);
//   - a job left undisturbed (no refusal, no refused allocation, next filter
//     present) and finished with success handed over a stream that zlib
//     inflates to exactly the bytes written in it;
//   - when the program ends and a last finish has run, every block taken from
//     the runtime is back through its own pair, none twice.
// With IMGDEFL_FUZZ_TRACE set in the environment every message and its answer
// is printed, to read what a crashing input did.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "filter/zip_context.h"
#include "host/chain/filter_chain.h"
#include "host/runtime/runtime_control.h"
#include "tests/support/decoders.h"

namespace {

[[noreturn]] void fail(const char *what, uint32_t message, int32_t status) {
    std::fprintf(stderr, "protocol_fuzzer: %s (message 0x%08x, status 0x%08x)\n", what, message, uint32_t(status));
    std::fflush(stderr);
    std::abort();
}

bool tracing() {
    static const bool on = std::getenv("IMGDEFL_FUZZ_TRACE") != nullptr;
    return on;
}

// A program stops once it has written this much: sixteen blocks, enough for
// pieces to refuse and call back from in every job; more only costs time, the
// engine fuzzer varies the data.
constexpr size_t WRITE_BUDGET = 512u << 10;

// Bytes the host writes from: a smooth raster with some noise, so that jobs
// make matches as well as literals. Larger than any count, so that any offset
// the program picks below 64 KiB leaves room for any count.
constexpr size_t DATA_SIZE = 2 * 65536;
const uint8_t *hostData() {
    static const Bytes data = [] {
        Bytes d(DATA_SIZE);
        uint32_t noise = 12345;
        for (size_t i = 0; i < d.size(); i++) {
            noise = noise * 1103515245u + 12345u;
            d[i] = uint8_t(((i / 3) % 317) * (1 + i % 3) / 3 + ((noise >> 16) % 3));
        }
        return d;
    }();
    return data.data();
}

// Refusals a next filter may answer with: the bare -1, the cancel, a status a
// filter further down already packed, a 16-bit code of its own, a 32-bit
// negative value, and a positive value (which is no refusal).
const int32_t NEXT_STATUSES[] = {-1, ERR_CANCELLED, int32_t(0xEDA20009), -77, INT32_MIN, 5};
// Default-handler results, all distinct from every failure the filter packs.
const int32_t DEFAULT_RESULTS[] = {0, 1, 4321, INT32_MAX, 0x12345678};
const uint16_t FILTER_IDS[] = {7, 0, 1, 0x1234, 0xFFFF};
// Message numbers the program picks from; the last slot takes any number.
const uint32_t MESSAGES[] = {MSG_START,     MSG_WRITE,        MSG_FINISH,
                             MSG_SET_TAG,   MSG_ANNOUNCE_TAGS, MSG_QUERY_PRIVATE_SIZE,
                             MSG_GET_MODULE_HANDLE, MSG_DEFINE_TAG, 0};

struct Reader {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    // Sequenced reads: the same input means the same program on every compiler.
    uint16_t u16() {
        const uint8_t low = u8();
        const uint8_t high = u8();
        return uint16_t(low | high << 8);
    }
    uint32_t u32() {
        const uint16_t low = u16();
        const uint16_t high = u16();
        return uint32_t(low) | uint32_t(high) << 16;
    }
};

struct Message {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// A message from the program: the number, its high bits, wParam and a valid
// lParam for whatever the number turns out to mean.
Message readMessage(Reader &in, uintptr_t *cell) {
    const uint8_t pick = in.u8();
    uint32_t number = MESSAGES[pick % (sizeof(MESSAGES) / sizeof(MESSAGES[0]))];
    if (number == 0) number = in.u16();
    const uint32_t high = (pick & 0x80) ? uint32_t(in.u16()) << 16 : 0;
    Message m{number | high, 0, 0};
    const uint8_t shape = in.u8();
    switch (number) {
    case MSG_WRITE: {
        const uint32_t count = (shape & 0x40) ? 65535u : in.u16();
        m.wParam = count | ((shape & 0x20) ? uintptr_t(in.u16()) << 16 : 0);
        // A null address only with a count the filter must refuse unread, or none.
        if (!(shape & 0x10)) m.lParam = reinterpret_cast<intptr_t>(hostData() + in.u16());
        break;
    }
    case MSG_SET_TAG:
        m.wParam = ((shape & 1) ? uint32_t(TAG_COMPRESSION) : uint32_t(in.u16())) | ((shape & 2) ? uintptr_t(in.u16()) << 16 : 0);
        m.lParam = intptr_t(in.u32());
        break;
    case MSG_GET_MODULE_HANDLE:
        m.lParam = (shape & 1) ? 0 : reinterpret_cast<intptr_t>(cell);
        break;
    default:
        m.wParam = in.u32();
        // Unknown messages carry a valid address: the filter only passes them on.
        m.lParam = (shape & 1) ? 0 : reinterpret_cast<intptr_t>(hostData());
        break;
    }
    return m;
}

struct Session {
    FilterChain chain;
    FilterInstance *filter;
    uint16_t id;
    uintptr_t moduleHandle = 0;
    int32_t defaultResult = 0;
    int depth = 0;        // 1 while a call that came back from the next filter runs
    size_t bytesWritten = 0;  // by the whole program; bounds its running time

    // The job as the host sees it, for the stream check.
    bool jobOpen = false;
    bool jobDisturbed = false;
    Bytes jobInput;
    size_t jobStreamAt = 0;
    bool injectionArmed = false;

    // The call back into the filter from the next filter.
    bool reenter = false;
    bool reenterEveryPiece = false;
    uint32_t reenterAtPiece = 0;
    Message reentry{};
    uintptr_t cell = 0;

    explicit Session(uint16_t filterId)
        : chain(filterId, uint32_t(VorMain(nullptr, MSG_QUERY_PRIVATE_SIZE, 0, 0))), filter(chain.filter()),
          id(filterId) {
        if (VorMain(nullptr, MSG_GET_MODULE_HANDLE, 0, reinterpret_cast<intptr_t>(&moduleHandle)) != 0)
            fail("module handle not answered", MSG_GET_MODULE_HANDLE, 0);
        chain.next.onCall = [this](const ChainCall &call) { onNextCall(call); };
    }

    int32_t packed(int32_t code) const { return packStatus(code, id); }

    bool isNextStatus(int32_t status, bool onFinish) const {
        for (int32_t s : NEXT_STATUSES) {
            if (s >= 0) continue;
            // A bare -1 becomes ERR_WRITE_FAILED on a write only.
            const int32_t mapped = (s == -1 && !onFinish) ? ERR_WRITE_FAILED : s;
            if (status == packed(mapped)) return true;
        }
        return false;
    }

    // Every answer VorMain may give to m. nested: the call came back during a
    // hand-over, when every job operation must be refused.
    bool allowed(const Message &m, FilterInstance *instance, int32_t status, bool nested) const {
        const uint32_t number = m.message & MSG_NUMBER_MASK;
        const uint32_t count = uint32_t(m.wParam & 0xFFFF);
        const int32_t R = defaultResult;
        if (instance == nullptr) {
            switch (number) {
            case MSG_START:
            case MSG_WRITE:
            case MSG_FINISH:
            case MSG_ANNOUNCE_TAGS:
                return status == ERR_INVALID_OBJECT;
            case MSG_SET_TAG:
                return status == ((m.wParam & 0xFFFF) == TAG_COMPRESSION ? ERR_INVALID_OBJECT : R);
            case MSG_QUERY_PRIVATE_SIZE:
                return status == int32_t(sizeof(ZipContext));
            case MSG_GET_MODULE_HANDLE:
                return status == (m.lParam == 0 ? ERR_INVALID_OBJECT : 0);
            default:
                return status == R;
            }
        }
        switch (number) {
        case MSG_START:
            if (nested) return status == packed(ERR_INVALID_OBJECT);
            return status == R || status == packed(ERR_OUT_OF_MEMORY);
        case MSG_WRITE:
            if (count == 0) return status == R;
            if (m.lParam == 0) return status == packed(ERR_INVALID_OBJECT);
            if (nested) return status == packed(ERR_ZIP_COMPRESSION);
            return status == R || status == packed(ERR_ZIP_COMPRESSION) || status == packed(ERR_CANCELLED) ||
                   isNextStatus(status, false);
        case MSG_FINISH:
            if (nested) return status == packed(ERR_ZIP_COMPRESSION);
            return status == R || status == packed(ERR_ZIP_COMPRESSION) || isNextStatus(status, true);
        case MSG_QUERY_PRIVATE_SIZE:
            return status == int32_t(sizeof(ZipContext));
        case MSG_GET_MODULE_HANDLE:
            return status == (m.lParam == 0 ? ERR_INVALID_OBJECT : 0);
        default:
            return status == R;
        }
    }

    int32_t send(const Message &m, FilterInstance *instance, bool nested) {
        if (m.lParam == reinterpret_cast<intptr_t>(&cell)) cell = 0;
        const int32_t status = VorMain(instance, m.message, m.wParam, m.lParam);
        if (tracing())
            std::fprintf(stderr, "%s%s message 0x%08x wParam 0x%08llx lParam %s -> 0x%08x\n", nested ? "  nested" : "",
                         instance == nullptr ? " null instance" : "", m.message, (unsigned long long)m.wParam,
                         m.lParam == 0 ? "null" : "valid", uint32_t(status));
        if (!allowed(m, instance, status, nested)) fail("answer not allowed", m.message, status);
        const uint32_t number = m.message & MSG_NUMBER_MASK;
        if (number == MSG_WRITE) bytesWritten += m.wParam & 0xFFFF;
        if (number == MSG_GET_MODULE_HANDLE && status == 0 && cell != moduleHandle)
            fail("wrong module handle", m.message, status);
        if (instance != nullptr && !nested) track(m, status);
        return status;
    }

    // The host's view of the job: which bytes it was given, whether anything
    // could have disturbed it, and at a good finish, whether its stream holds
    // exactly those bytes.
    void track(const Message &m, int32_t status) {
        const uint32_t number = m.message & MSG_NUMBER_MASK;
        const bool success = status == defaultResult;
        if (number == MSG_START) {
            jobOpen = success;
            jobDisturbed = disturbing();
            jobInput.clear();
            jobStreamAt = chain.next.received.size();
        } else if (number == MSG_WRITE && jobOpen) {
            const uint32_t count = uint32_t(m.wParam & 0xFFFF);
            if (success && count != 0) {
                const auto *bytes = reinterpret_cast<const uint8_t *>(m.lParam);
                jobInput.insert(jobInput.end(), bytes, bytes + count);
            } else if (!success && m.lParam != 0) {
                jobDisturbed = true;  // a write that failed part-way lost bytes
            }
        } else if (number == MSG_FINISH && jobOpen) {
            if (success && !jobDisturbed) {
                const Bytes stream(chain.next.received.begin() + long(jobStreamAt), chain.next.received.end());
                Bytes decoded;
                if (!inflateWithZlib(stream, &decoded)) fail("an undisturbed job's stream does not inflate", m.message, status);
                if (decoded != jobInput) fail("an undisturbed job's stream lost or changed bytes", m.message, status);
            }
            jobOpen = false;
        }
    }

    bool disturbing() const { return injectionArmed || chain.next.refusePiece >= 0 || filter->nextHandle == nullptr; }
    void noteDisturbance() {
        if (disturbing()) jobDisturbed = true;
    }

    void onNextCall(const ChainCall &call) {
        if ((call.message & MSG_NUMBER_MASK) != MSG_WRITE) fail("the next filter got something but a write", call.message, 0);
        if (!reenter || depth > 0) return;
        const uint32_t piece = uint32_t(chain.next.pieceSizes.size() - 1);
        if (!reenterEveryPiece && piece != reenterAtPiece) return;
        depth++;
        (void)send(reentry, filter, true);
        depth--;
    }

    void checkReleases(const char *when) const {
        RuntimeStats s;
        runtimeGetStats(&s);
        if (s.wrongPairReleases != 0 || s.doubleReleases != 0) fail(when, 0, 0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    runtimeReset();
    {
        Session session(FILTER_IDS[in.u8() % (sizeof(FILTER_IDS) / sizeof(FILTER_IDS[0]))]);
        ChainEndpoint &next = session.chain.next;
        while (!in.empty() && session.bytesWritten < WRITE_BUDGET) {
            const uint8_t op = in.u8();
            switch (op % 8) {
            case 0:
            case 1:
            case 2: {  // a message to the filter
                const Message m = readMessage(in, &session.cell);
                (void)session.send(m, session.filter, false);
                break;
            }
            case 3: {  // the same with a null instance
                const Message m = readMessage(in, &session.cell);
                (void)session.send(m, nullptr, false);
                break;
            }
            case 4: {  // a whole job's worth of writes at once, so that blocks come quickly
                const uint32_t writes = 1 + in.u8() % 6;
                for (uint32_t i = 0; i < writes; i++) {
                    const Message m{MSG_WRITE, 65535, reinterpret_cast<intptr_t>(hostData() + in.u8())};
                    (void)session.send(m, session.filter, false);
                }
                break;
            }
            case 5: {  // the next filter's behaviour
                const uint8_t how = in.u8();
                next.refusePiece = (how & 1) ? int64_t(next.pieceSizes.size() + in.u8() % 8) : -1;
                next.refuseStatus = NEXT_STATUSES[in.u8() % (sizeof(NEXT_STATUSES) / sizeof(NEXT_STATUSES[0]))];
                next.refuseFromThereOn = (how & 2) != 0;
                session.chain.setNext((how & 4) == 0);
                session.chain.setCallback((how & 8) == 0);
                session.noteDisturbance();
                break;
            }
            case 6: {  // a call back into the filter from the next filter
                const uint8_t how = in.u8();
                session.reenter = (how & 1) != 0;
                session.reenterEveryPiece = (how & 2) != 0;
                session.reenterAtPiece = uint32_t(next.pieceSizes.size() + in.u8() % 8);
                session.reentry = readMessage(in, &session.cell);
                break;
            }
            default: {  // the runtime: the default result, or refused allocations
                const uint8_t how = in.u8();
                if (how & 1) {
                    session.defaultResult =
                        DEFAULT_RESULTS[in.u8() % (sizeof(DEFAULT_RESULTS) / sizeof(DEFAULT_RESULTS[0]))];
                    runtimeSetDefaultResult(session.defaultResult);
                } else if (how & 2) {
                    runtimeFailAllocation(1 + in.u8() % 64, (how & 4) != 0);
                    session.injectionArmed = true;
                    session.noteDisturbance();
                } else {
                    runtimeFailAllocation(0, 0);
                    session.injectionArmed = false;
                }
                break;
            }
            }
            if (tracing() && op % 8 >= 5)
                std::fprintf(stderr, "op %u: refuse piece %lld with 0x%08x%s, next %s; reenter %d%s at %u; "
                             "default result %d; injection %s\n",
                             op % 8, (long long)next.refusePiece, uint32_t(next.refuseStatus),
                             next.refuseFromThereOn ? " from there on" : "",
                             session.filter->nextHandle ? "present" : "absent", session.reenter,
                             session.reenterEveryPiece ? " every piece" : "", session.reenterAtPiece,
                             session.defaultResult, session.injectionArmed ? "armed" : "off");
            session.checkReleases("a block released through the wrong pair or twice");
        }
        // The host ends whatever job is open; afterwards nothing may be held.
        runtimeFailAllocation(0, 0);
        session.injectionArmed = false;
        session.reenter = false;
        (void)session.send(Message{MSG_FINISH, 0, 0}, session.filter, false);
        RuntimeStats s;
        runtimeGetStats(&s);
        if (s.liveBlocks[0] != 0 || s.liveBlocks[1] != 0) fail("blocks left live after the last finish", MSG_FINISH, 0);
        session.checkReleases("a block released through the wrong pair or twice");
    }
    runtimeReset();
    return 0;
}
