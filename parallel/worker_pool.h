// worker_pool.h: the tool's worker threads and the one rule for how many there
// are. A pool runs tasks in the order they were handed in, each on whichever
// of its threads is free; a task that no thread has begun can be taken back by
// whoever handed it in, who then runs it (or drops it) itself. That is what
// keeps a pool whose threads all wait from standing still: a job on a pool
// shared with other work never waits for one of its own tasks that nobody has
// begun, it takes the task back and runs it on its own thread.
#ifndef IMGDEFL_WORKER_POOL_H
#define IMGDEFL_WORKER_POOL_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// Threads for a count asked for: 0 = one per processor; a count above what can
// run at once is held at four per processor (at least 64): more threads only
// hold more memory, each with its coding record and blocks in flight.
unsigned resolveThreads(unsigned requested);

// The threads of its own that a job coding blocks at a time on threads
// threads starts besides its writing thread: as many, except that on as many
// threads as processors or more it takes one fewer than the processors, and
// the writing thread codes the blocks left over when it must wait. One thread
// more than processors had the writing thread, which feeds them all, wait for
// a processor: 15 threads of the job's own on 15 processors coded 5 to 35%
// slower than 14 beside the coding writing thread.
unsigned ownPoolThreads(unsigned threads);

// A unit of work, kept by whoever hands it in until it has run or been taken
// back. run must not throw and, once it has told its owner that it is done,
// must not touch the task again.
struct PoolTask {
    void (*run)(PoolTask *task) = nullptr;
    // The pool's, under its lock.
    PoolTask *previous = nullptr;
    PoolTask *next = nullptr;
    bool queued = false;
};

class WorkerPool {
public:
    // Room for up to capacity threads, none started yet. threadsThatStart is
    // a testing aid: a thread beyond that many is taken as one the system
    // refused.
    explicit WorkerPool(unsigned capacity, unsigned threadsThatStart = ~0u);
    // Stops and joins every thread once it is between tasks. Tasks still
    // queued are not run: their owners take them back before they end.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Starts one more thread. false when the pool is full or the system (or
    // the testing aid) refused a thread: the pool then goes on with those it
    // has, and starts no more. A pool of none runs nothing, and every task is
    // taken back by its owner. The pool's lock is not held while the system
    // makes the thread (tens of microseconds, at times several hundred), so
    // that handing in and taking tasks goes on meanwhile.
    bool startThread();
    // Starts count threads (up to the capacity) before any work comes, for a
    // caller that knows its work will need them: the caller starts the first,
    // which starts the others before it waits for tasks, so that the caller
    // pays for one thread's start and the threads come up while it prepares
    // the work. Started as the work came, each of a job's first blocks waited
    // for its thread to come up. A refused thread ends the starting; the pool
    // goes on with those it has.
    void startAhead(unsigned count);
    // Threads start as tasks come: a task handed in when no thread waits for
    // it (none idle, none made or started ahead that has not yet taken a
    // task) starts one more, up to the capacity, so that a pool sized for
    // many threads holds only those its work has used, and the caller does
    // not wait for a thread that the threads started ahead would have made.
    void startOnDemand() {
        std::lock_guard<std::mutex> guard(lock_);
        onDemand_ = true;
    }
    unsigned threads() {
        std::lock_guard<std::mutex> guard(lock_);
        return started_;
    }
    void submit(PoolTask *task) {
        enqueue(task);
        wake();
    }
    // submit in two halves, for a caller that queues under a lock of its own:
    // the task is queued (and can be taken back) at once; wake, called once
    // the caller has let its lock go, rouses a waiting thread for it, so that
    // the wake-up's system call does not hold up everyone who waits for the
    // caller's lock. A task queued and not yet woken for is still run by any
    // thread that comes back for work.
    void enqueue(PoolTask *task);
    // The threads that enqueue found wanting (startOnDemand) start here,
    // outside every lock.
    void wake() {
        if (threadWanted_.load(std::memory_order_relaxed)) startWanted();
        ready_.notify_one();
    }
    // true: the task was still queued and is the caller's again.
    bool takeBack(PoolTask *task);

private:
    void work();
    // startThread for a reason: one more (ANOTHER), one of those asked for
    // ahead while fewer have been made (AHEAD), one of those owed to queued
    // tasks while one is (OWED).
    enum class Start { ANOTHER, AHEAD, OWED };
    bool startOne(Start why);
    void startWanted();
    // Threads that will take tasks without one more being started: those
    // made and not yet waiting, the one being made, those still to be
    // started ahead, those owed to tasks already queued. Under lock_.
    unsigned comingLocked() const {
        return unsettled_ + starting_ + (ahead_ > aheadMade_ ? ahead_ - aheadMade_ : 0) + wanted_;
    }
    std::mutex lock_;
    // Held across the making of a thread, one at a time, so that a thread's
    // place in threads_ is taken only once it runs; taken before lock_.
    std::mutex startLock_;
    std::condition_variable ready_;
    PoolTask *head_ = nullptr;
    PoolTask *tail_ = nullptr;
    bool stopping_ = false;
    unsigned capacity_ = 0;
    unsigned startable_ = 0;
    unsigned started_ = 0;
    unsigned ahead_ = 0;      // threads to start before work comes (startAhead)
    unsigned aheadMade_ = 0;  // of those, made or being made
    unsigned starting_ = 0;   // threads being made (0 or 1: startLock_)
    unsigned unsettled_ = 0;  // threads made that have not yet waited for a task
    // Threads to start on demand for tasks queued when no thread was waiting
    // or coming for them; threadWanted_ says so to wake without the lock.
    unsigned wanted_ = 0;
    std::atomic<bool> threadWanted_{false};
    bool refused_ = false;
    bool onDemand_ = false;
    unsigned idle_ = 0;    // threads waiting for a task
    unsigned waiting_ = 0;  // tasks queued
    std::thread *threads_ = nullptr;
};

#endif
