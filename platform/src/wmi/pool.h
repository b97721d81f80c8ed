// The core's threads: a pool that grows while every thread is busy (a provider call may wait for an
// event that another core thread delivers), and strands that run one sink's work in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::wmi {

// Shared by the pool handle, its threads and its strands, so that none of them outlives it.
class PoolState {
public:
    explicit PoolState(std::size_t maxThreads) : maxThreads_(maxThreads) {}
    // False once the pool is stopping.
    bool Post(std::function<void()> task);
    void WaitIdle();
    void Stop();
    static bool OnPoolThread();

private:
    static void Worker(std::shared_ptr<PoolState> self);

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::weak_ptr<PoolState> weakSelf_;
    std::size_t maxThreads_;
    std::size_t idleThreads_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;

    friend class Pool;
};

class Pool {
public:
    explicit Pool(std::size_t maxThreads = 256);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    bool Post(std::function<void()> task) { return state_->Post(std::move(task)); }
    // Waits until nothing is queued or running.
    void WaitIdle() { state_->WaitIdle(); }
    // Runs what is queued, then ends the threads. Tasks posted later are dropped.
    void Stop() { state_->Stop(); }
    const std::shared_ptr<PoolState>& state() const { return state_; }

private:
    std::shared_ptr<PoolState> state_;
};

// Runs its tasks one after another on the pool, in the order they were posted.
class Strand : public std::enable_shared_from_this<Strand> {
public:
    explicit Strand(std::shared_ptr<PoolState> pool) : pool_(std::move(pool)) {}
    void Post(std::function<void()> task);
    // Waits until the strand has run everything posted so far; returns at once when called from
    // the task the strand is running.
    void Drain();
    bool RunningHere() const;

private:
    void Run();

    std::shared_ptr<PoolState> pool_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
    std::thread::id runner_;
    std::uint64_t posted_ = 0;
    std::uint64_t finished_ = 0;
};

}  // namespace platform::wmi
