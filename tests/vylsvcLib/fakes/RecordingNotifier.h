// An application notifier that records what it is told.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "topology/IApplicationNotifier.h"

// Collects what would be told to applications so a test can compare it afterwards. Topology
// changes and instability causes are kept in arrival order, while controllers-down events are only
// counted. Recording and reading share one mutex, and the readers return copies, so events may
// arrive on other threads while a test looks.
class RecordingNotifier : public IApplicationNotifier {
public:
    struct TopologyChange {
        std::wstring controllerId;
        std::uint32_t portsBitmap;
        // Lets a test compare whole lists of changes at once. Both fields must match: the same
        // controller with bitmap 1 and bitmap 3 are different changes.
        friend bool operator==(const TopologyChange&, const TopologyChange&) = default;
    };

    // A reserved call throws to its caller, so unexpected use shows up instead of passing
    // unrecorded.
    void Reserved1() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved2() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved3() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved4() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved5() override { throw std::logic_error("The method or operation is not implemented."); }

    void SendTopologyChangeEvent(const std::wstring& controllerId, std::uint32_t portsBitmap) override {
        std::lock_guard<std::mutex> lock(mutex_);
        topologyChanges_.push_back({controllerId, portsBitmap});
    }
    void SendInstableTopologyEvent(std::uint32_t cause) override {
        std::lock_guard<std::mutex> lock(mutex_);
        instableCauses_.push_back(cause);
    }
    void SendControllersDownEvent() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++controllersDown_;
    }

    std::vector<TopologyChange> TopologyChanges() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return topologyChanges_;
    }
    std::vector<std::uint32_t> InstableCauses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return instableCauses_;
    }
    int ControllersDownCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return controllersDown_;
    }

private:
    mutable std::mutex mutex_;
    // Each kind of event has its own store, so the order between, say, a topology change and an
    // instability cause is not preserved.
    std::vector<TopologyChange> topologyChanges_;
    std::vector<std::uint32_t> instableCauses_;
    int controllersDown_ = 0;
};
