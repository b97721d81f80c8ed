// Waits for a condition by polling, without the simulator's idle detection (whose rounds a
// benchmark would time instead); false after 10 s.
#pragma once

#include <chrono>
#include <thread>

template <class F>
bool Until(F done, std::chrono::microseconds pause) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}
