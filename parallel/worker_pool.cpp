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

bool WorkerPool::startThread() {
    std::lock_guard<std::mutex> guard(lock_);
    return startLocked();
}

// The new thread waits for the lock until the caller lets it go.
bool WorkerPool::startLocked() {
    if (refused_ || started_ == capacity_) return false;
    if (started_ >= startable_) {
        refused_ = true;
        return false;
    }
    try {
        new (&threads_[started_]) std::thread(&WorkerPool::work, this);
    } catch (const std::system_error &) {
        refused_ = true;
        return false;
    } catch (const std::bad_alloc &) {
        refused_ = true;
        return false;
    }
    started_++;
    return true;
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (unsigned i = 0; i < started_; i++) {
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
    // More tasks waiting than threads to take them: one more thread.
    if (++waiting_ > idle_ && onDemand_) (void)startLocked();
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
    for (;;) {
        idle_++;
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
