// Short-lived threads that the driver-event sinks start and detach. Each is counted while it runs,
// so that the service can wait for them before it releases the connection manager at stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace DetachedThreads {

// Runs `body` on a new detached thread. `body` must not let an exception out. Throws
// std::system_error when the thread cannot be created (nothing is counted then).
void Start(std::function<void()> body);

// Waits until every counted thread has ended, at most `timeout` of machine time; false when some
// still run.
bool Drain(std::chrono::milliseconds timeout);

// The threads running now.
std::size_t Running();

}  // namespace DetachedThreads
