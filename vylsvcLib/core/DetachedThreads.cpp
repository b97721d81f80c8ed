#include "core/DetachedThreads.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/machine.h"

namespace {

struct Counter {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
};

Counter& State() {
    static Counter counter;
    return counter;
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
            Counter& counter = State();
            std::lock_guard<std::mutex> lock(counter.mutex);
            if (--counter.running == 0) counter.idle.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (--c.running == 0) c.idle.notify_all();
        throw;
    }
}

bool DetachedThreads::Drain(std::chrono::milliseconds timeout) {
    Counter& c = State();
    const auto real = platform::CurrentMachine().clock().RealDuration(timeout);
    std::unique_lock<std::mutex> lock(c.mutex);
    return c.idle.wait_for(lock, real, [&c] { return c.running == 0; });
}

std::size_t DetachedThreads::Running() {
    Counter& c = State();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.running;
}
