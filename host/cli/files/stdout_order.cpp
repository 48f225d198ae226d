// stdout_order.cpp: turns on standard output.
#include "host/cli/files/stdout_order.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Puts the streams of concurrent jobs on one descriptor in a fixed order, using a counter guarded
// by a mutex. A job joins with its place and writes; pieces that come early wait in its slot and
// go out ahead of newer ones once the counter reaches that place. Finishing or releasing raises
// the counter and wakes the waiters, so a place that is never released blocks every later one.
bool pollTurn(StdoutSlot *slot) {
    std::lock_guard<std::mutex> guard(slot->order->lock);
    slot->hasTurn = slot->order->turn == slot->turn;
    return slot->hasTurn;
}

void waitTurn(StdoutSlot *slot) {
    if (slot->hasTurn) return;
    std::unique_lock<std::mutex> lock(slot->order->lock);
    slot->order->turnDone.wait(lock, [&] { return slot->order->turn == slot->turn; });
    slot->hasTurn = true;
}

bool written(StdoutSlot *slot, bool ok) {
    // The reader has gone: nothing more of this run can arrive anywhere.
    if (!ok && slot->writer.writeErrno == EPIPE) exitBySignal(SIGPIPE);
    return ok;
}

bool writeHeld(StdoutSlot *slot) {
    if (slot->held.empty()) return true;
    const bool ok = fdWrite(&slot->writer, slot->held.data(), slot->held.size());
    // The swap frees the memory, where clear() would keep the capacity.
    std::vector<uint8_t>().swap(slot->held);
    return written(slot, ok);
}

}  // namespace

StdoutSlot::~StdoutSlot() { stdoutRelease(this); }

void stdoutJoin(StdoutSlot *slot, StdoutOrder *order, size_t turn) {
    slot->order = order;
    slot->turn = turn;
    slot->writer.fd = STDOUT_FILENO;
}

bool stdoutWrite(StdoutSlot *slot, const uint8_t *bytes, size_t count) {
    if (!slot->hasTurn && !pollTurn(slot)) {
        if (slot->held.size() + count <= STDOUT_HOLD_LIMIT) {
            slot->held.insert(slot->held.end(), bytes, bytes + count);
            return true;
        }
        waitTurn(slot);
    }
    if (!writeHeld(slot)) return false;
    return written(slot, fdWrite(&slot->writer, bytes, count));
}

bool stdoutFinish(StdoutSlot *slot) {
    waitTurn(slot);
    const bool ok = writeHeld(slot) && written(slot, fdFlush(&slot->writer));
    stdoutRelease(slot);
    return ok;
}

void stdoutRelease(StdoutSlot *slot) {
    // The destructor comes here after stdoutFinish too; a second increment would skip a stream.
    if (slot->order == nullptr || slot->released) return;
    std::vector<uint8_t>().swap(slot->held);
    slot->writer.buffer.clear();
    // Must precede the guard: waitTurn may take the same non-recursive mutex.
    waitTurn(slot);
    std::lock_guard<std::mutex> guard(slot->order->lock);
    slot->order->turn++;
    slot->released = true;
    slot->order->turnDone.notify_all();
}
