// stdout_order.h: standard output shared by the jobs of one run. Streams go
// out whole and in the order of their inputs, however many jobs run at once.
// The job whose turn it is writes its pieces as they come; a later job holds
// its pieces until its turn, up to STDOUT_HOLD_LIMIT bytes, and then waits,
// which stops its filter until the earlier streams are out. Memory is bounded
// by the number of jobs times the limit, for inputs of any size.
#ifndef IMGDEFL_CLI_STDOUT_ORDER_H
#define IMGDEFL_CLI_STDOUT_ORDER_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/cli/files/output_file.h"

constexpr size_t STDOUT_HOLD_LIMIT = 4u << 20;

struct StdoutOrder {
    std::mutex lock;
    std::condition_variable turnDone;
    size_t turn = 0;  // the place of the stream that may write now
};

// One stream's place on standard output. A write that fails with EPIPE ends
// the process at once and quietly, by SIGPIPE (see exitBySignal).
struct StdoutSlot {
    StdoutOrder *order = nullptr;  // null: the task does not write standard output
    size_t turn = 0;               // this stream's place
    bool hasTurn = false;          // every earlier stream is out
    bool released = false;         // the turn has passed on
    std::vector<uint8_t> held;     // pieces that came before the turn
    FdWriter writer;               // standard output, once the turn has come
    StdoutSlot() = default;
    StdoutSlot(const StdoutSlot &) = delete;
    StdoutSlot &operator=(const StdoutSlot &) = delete;
    ~StdoutSlot();  // releases the turn
};

void stdoutJoin(StdoutSlot *slot, StdoutOrder *order, size_t turn);
// False once a write failed (slot->writer.writeErrno).
bool stdoutWrite(StdoutSlot *slot, const uint8_t *bytes, size_t count);
// Waits for the turn, writes all that is held and gathered, passes the turn on.
bool stdoutFinish(StdoutSlot *slot);
// Passes the turn on, dropping whatever was held (a failed stream). Waits for
// the turn first, so that the streams after it stay in order.
void stdoutRelease(StdoutSlot *slot);

#endif
