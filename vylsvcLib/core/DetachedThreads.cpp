#include "core/DetachedThreads.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>


namespace {

struct Lane {
    bool running = false;
    std::deque<std::function<void()>> queued;
};

struct Counter {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    std::size_t queued = 0;
    std::map<std::string, Lane> lanes;
    // Read without the mutex, so that a wait's condition may test it under its owner's lock.
    std::atomic<bool> cancelled{false};
    std::list<std::function<void()>> wakers;
};

// Never destroyed: detached threads may end after the statics of the process are gone.
Counter& State() {
    static Counter* counter = new Counter;
    return *counter;
}

void Ended(Counter& c) {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (--c.running == 0) c.idle.notify_all();
}

// The body of a lane's thread: `first`, then what was queued behind it until the lane is empty.
void RunLane(const std::string& name, std::function<void()> first) {
    Counter& c = State();
    std::function<void()> body = std::move(first);
    for (;;) {
        body();
        body = nullptr;  // what the body held goes before the next one runs
        std::lock_guard<std::mutex> lock(c.mutex);
        auto lane = c.lanes.find(name);
        if (lane == c.lanes.end() || lane->second.queued.empty()) {
            if (lane != c.lanes.end()) c.lanes.erase(lane);
            if (--c.running == 0) c.idle.notify_all();
            return;
        }
        body = std::move(lane->second.queued.front());
        lane->second.queued.pop_front();
        --c.queued;
    }
}

}  // namespace

void DetachedThreads::Start(std::function<void()> body) {
    Counter& c = State();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        ++c.running;
    }
    try {
        std::thread([body = std::move(body)]() mutable {
            body();
            body = nullptr;  // what the body held goes before the thread counts as ended
            Ended(State());
        }).detach();
    } catch (...) {
        Ended(c);
        throw;
    }
}

bool DetachedThreads::StartInLane(const std::string& lane, std::size_t maxQueued,
                                  std::function<void()> body) {
    Counter& c = State();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        Lane& l = c.lanes[lane];
        if (l.running) {
            if (l.queued.size() >= maxQueued) return false;
            l.queued.push_back(std::move(body));
            ++c.queued;
            return true;
        }
        l.running = true;
        ++c.running;
    }
    try {
        std::thread([lane, body = std::move(body)]() mutable { RunLane(lane, std::move(body)); }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.lanes.erase(lane);
        if (--c.running == 0) c.idle.notify_all();
        throw;
    }
    return true;
}

bool DetachedThreads::Drain(std::chrono::milliseconds timeout) {
    Counter& c = State();
    std::unique_lock<std::mutex> lock(c.mutex);
    return c.idle.wait_for(lock, timeout, [&c] { return c.running == 0; });
}

void DetachedThreads::DrainAll() {
    Counter& c = State();
    std::unique_lock<std::mutex> lock(c.mutex);
    c.idle.wait(lock, [&c] { return c.running == 0; });
}

std::size_t DetachedThreads::Running() {
    Counter& c = State();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.running;
}

std::size_t DetachedThreads::Queued() {
    Counter& c = State();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.queued;
}

void DetachedThreads::CancelWaits() {
    Counter& c = State();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.cancelled.exchange(true)) return;
    // Under the lock, so that no scope goes (and takes its owner with it) while it is woken.
    for (const auto& wake : c.wakers) wake();
}

void DetachedThreads::ResumeWaits() {
    Counter& c = State();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.cancelled.store(false);
}

bool DetachedThreads::WaitsCancelled() {
    return State().cancelled.load();
}

DetachedThreads::CancelScope::CancelScope(std::function<void()> wake) {
    Counter& c = State();
    std::lock_guard<std::mutex> lock(c.mutex);
    entry_ = c.wakers.insert(c.wakers.end(), std::move(wake));
}

DetachedThreads::CancelScope::~CancelScope() {
    Counter& c = State();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.wakers.erase(entry_);
}
