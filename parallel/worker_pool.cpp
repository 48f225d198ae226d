// worker_pool.cpp: the pool's threads, its queue (a list threaded through the
// tasks themselves, so that handing in and taking back allocate nothing) and
// the thread-count rule.
#include "parallel/worker_pool.h"

#include <new>
#include <system_error>

unsigned resolveThreads(unsigned requested) {
    const unsigned processors = std::thread::hardware_concurrency() == 0 ? 1 : std::thread::hardware_concurrency();
    if (requested == 0) return processors;
    const unsigned most = processors * 4 < 64 ? 64 : processors * 4;
    return requested < most ? requested : most;
}

unsigned ownPoolThreads(unsigned threads) {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors > 1 && threads >= processors ? processors - 1 : threads;
}

WorkerPool::WorkerPool(unsigned capacity, unsigned threadsThatStart) : startable_(threadsThatStart) {
    if (capacity == 0) return;
    threads_ = static_cast<std::thread *>(::operator new(sizeof(std::thread) * capacity, std::nothrow));
    if (threads_ != nullptr) capacity_ = capacity;
}

bool WorkerPool::startThread() { return startOne(Start::ANOTHER); }

bool WorkerPool::startOne(Start why) {
    std::lock_guard<std::mutex> starting(startLock_);
    unsigned place = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A thread the system (the testing aid) refuses ends all starting.
        if (!stopping_ && started_ < capacity_ && started_ >= startable_) refused_ = true;
        if (stopping_ || refused_ || started_ >= capacity_) {
            // None of those owed will start.
            wanted_ = 0;
            threadWanted_.store(false, std::memory_order_relaxed);
            return false;
        }
        if (why == Start::AHEAD) {
            if (aheadMade_ >= ahead_) return false;
            aheadMade_++;
        } else if (why == Start::OWED) {
            if (wanted_ == 0) {
                threadWanted_.store(false, std::memory_order_relaxed);
                return false;
            }
            wanted_--;
        }
        place = started_;
        starting_++;
    }
    bool made = true;
    try {
        new (&threads_[place]) std::thread(&WorkerPool::work, this);
    } catch (const std::system_error &) {
        made = false;
    } catch (const std::bad_alloc &) {
        made = false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    starting_--;
    if (made) {
        started_++;
        unsettled_++;
    } else {
        refused_ = true;
        wanted_ = 0;
        threadWanted_.store(false, std::memory_order_relaxed);
    }
    return made;
}

void WorkerPool::startWanted() {
    while (threadWanted_.load(std::memory_order_relaxed)) {
        if (!startOne(Start::OWED)) return;
    }
}

void WorkerPool::startAhead(unsigned count) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ahead_ = count < capacity_ ? count : capacity_;
        if (aheadMade_ >= ahead_) return;
    }
    (void)startOne(Start::AHEAD);
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    // A thread being made is counted once its maker lets startLock_ go; none
    // is made after that, the pool stopping.
    unsigned started = 0;
    {
        std::lock_guard<std::mutex> starting(startLock_);
        std::lock_guard<std::mutex> guard(lock_);
        started = started_;
    }
    for (unsigned i = 0; i < started; i++) {
        threads_[i].join();
        threads_[i].~thread();
    }
    ::operator delete(threads_);
}

void WorkerPool::enqueue(PoolTask *task) {
    std::lock_guard<std::mutex> guard(lock_);
    task->queued = true;
    task->next = nullptr;
    task->previous = tail_;
    if (tail_ != nullptr) tail_->next = task;
    else head_ = task;
    tail_ = task;
    // More tasks waiting than threads to take them: one more thread, which
    // wake starts.
    if (++waiting_ > idle_ + comingLocked() && onDemand_ && !refused_ && started_ + wanted_ < capacity_) {
        wanted_++;
        threadWanted_.store(true, std::memory_order_relaxed);
    }
}

bool WorkerPool::takeBack(PoolTask *task) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!task->queued) return false;
    task->queued = false;
    waiting_--;
    if (task->previous != nullptr) task->previous->next = task->next;
    else head_ = task->next;
    if (task->next != nullptr) task->next->previous = task->previous;
    else tail_ = task->previous;
    task->previous = task->next = nullptr;
    return true;
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> guard(lock_);
    // The first thread that startAhead started starts the others, one after
    // another (each start takes tens of microseconds; a chain of threads each
    // starting the next waited for each new thread to be scheduled as well).
    while (!stopping_ && !refused_ && aheadMade_ < ahead_) {
        guard.unlock();
        const bool started = startOne(Start::AHEAD);
        guard.lock();
        if (!started) break;
    }
    for (bool first = true;; first = false) {
        idle_++;
        if (first) unsettled_--;
        ready_.wait(guard, [&] { return stopping_ || head_ != nullptr; });
        idle_--;
        if (stopping_) return;
        PoolTask *task = head_;
        head_ = task->next;
        if (head_ != nullptr) head_->previous = nullptr;
        else tail_ = nullptr;
        task->queued = false;
        waiting_--;
        task->previous = task->next = nullptr;
        guard.unlock();
        task->run(task);
        guard.lock();
    }
}
