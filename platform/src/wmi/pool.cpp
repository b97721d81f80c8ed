/*
 * Runs posted tasks on threads started on demand up to a limit, and runs strands on top of them.
 * PoolState::Post queues a task, and a Worker thread takes it out and runs it with the mutex
 * released, so a task may post more work. A Strand keeps its own queue and has at most one Run
 * scheduled on the pool, which empties that queue in order. Once Stop has set stopping_, new posts
 * are refused, but the workers still finish what is queued.
 */
#include "pool.h"

namespace platform::wmi {
namespace {
thread_local bool t_poolThread = false;
}

Pool::Pool(std::size_t maxThreads) : state_(std::make_shared<PoolState>(maxThreads)) {
    // Weak, because a strong reference to itself would keep the state alive forever; Post turns it
    // into the strong one each worker holds.
    state_->weakSelf_ = state_;
}

Pool::~Pool() {
    state_->Stop();
}

bool PoolState::OnPoolThread() {
    return t_poolThread;
}

bool PoolState::Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // A notified thread counts as idle until it wakes, so the queue length is compared: with one
    // idle thread and two queued tasks, a second thread starts.
    if (idleThreads_ < queue_.size() && threads_.size() < maxThreads_) {
        if (auto self = weakSelf_.lock()) threads_.emplace_back(&PoolState::Worker, std::move(self));
    } else {
        work_.notify_one();
    }
    return true;
}

void PoolState::Worker(std::shared_ptr<PoolState> self) {
    t_poolThread = true;
    std::unique_lock<std::mutex> lock(self->mutex_);
    while (true) {
        if (self->queue_.empty()) {
            if (self->stopping_) return;
            ++self->idleThreads_;
            self->work_.wait(lock, [&] { return self->stopping_ || !self->queue_.empty(); });
            --self->idleThreads_;
            continue;
        }
        auto task = std::move(self->queue_.front());
        self->queue_.pop_front();
        ++self->running_;
        lock.unlock();
        task();
        // Destroys the captures while unlocked, since their destructors may post again.
        task = nullptr;
        lock.lock();
        --self->running_;
        if (self->queue_.empty() && self->running_ == 0) self->idle_.notify_all();
    }
}

void PoolState::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == (t_poolThread ? 1u : 0u); });
}

void PoolState::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Joining happens without the mutex, which the workers need in order to finish.
        threads.swap(threads_);
    }
    work_.notify_all();
    for (auto& t : threads)
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
}

void Strand::Post(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
        ++posted_;
        if (!scheduled_) scheduled_ = schedule = true;
    }
    if (schedule && !pool_->Post([self = shared_from_this()] { self->Run(); })) {
        // The pool is stopping: drop the work so that nobody waits for it.
        std::deque<std::function<void()>> dropped;
        // Declared after `dropped`, so the lock is released before the dropped tasks are
        // destroyed.
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ += queue_.size();
        dropped.swap(queue_);
        scheduled_ = false;
        done_.notify_all();
    }
}

void Strand::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        runner_ = std::this_thread::get_id();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        runner_ = std::thread::id();
        ++finished_;
        done_.notify_all();
    }
    scheduled_ = false;
}

bool Strand::RunningHere() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

void Strand::Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (runner_ == std::this_thread::get_id()) return;
    // Work posted after this point does not prolong the wait.
    std::uint64_t target = posted_;
    done_.wait(lock, [&] { return finished_ >= target; });
}

}  // namespace platform::wmi
