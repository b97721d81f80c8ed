// Short-lived threads that the driver-event sinks start and detach. Each is counted while it runs,
// so that the service can wait for them before it releases the connection manager at stop. The
// stop also cancels the waits such threads make (a peer's approval waiting for the peer), so that
// waiting for them ends soon.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>

namespace DetachedThreads {

// Runs `body` on a new detached thread. `body` must not let an exception out. Throws
// std::system_error when the thread cannot be created (nothing is counted then).
void Start(std::function<void()> body);

// Runs `body` on a detached thread of the lane `lane`: one thread per lane at a time. A body that
// arrives while the lane's thread runs is queued behind it, at most `maxQueued` of them; beyond
// that it is dropped and false is returned. Throws as Start does.
bool StartInLane(const std::string& lane, std::size_t maxQueued, std::function<void()> body);

// Waits until every counted thread has ended, at most `timeout` of real time (a bound on our own
// threads, not a protocol wait, so a scaled machine clock does not shorten it); false when some
// still run.
bool Drain(std::chrono::milliseconds timeout);
// Waits until every counted thread has ended, however long that takes.
void DrainAll();

// The threads running now.
std::size_t Running();
// The bodies queued in lanes, not yet started.
std::size_t Queued();

// The service stops: every wait made through a CancelScope ends now, and later ones at once.
void CancelWaits();
// The service starts (again), or its process has released what the service left: waits wait again.
void ResumeWaits();
// Takes no lock: a wait's condition may call it under its owner's lock.
bool WaitsCancelled();

// While it lives, CancelWaits calls `wake` (once), which must wake the owner's wait; the owner
// checks WaitsCancelled() in its wait's condition. `wake` runs under this namespace's lock: it must
// not call back into it, and its owner must not hold the lock `wake` takes while it makes or ends
// a scope.
class CancelScope {
public:
    explicit CancelScope(std::function<void()> wake);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    std::list<std::function<void()>>::iterator entry_;
};

}  // namespace DetachedThreads
