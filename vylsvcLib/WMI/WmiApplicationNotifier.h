// The application notifier: the three events the service uses, fired through the framework to
// every client subscribed to their class.
#pragma once

#include "topology/IApplicationNotifier.h"

class WmiApplicationNotifier : public IApplicationNotifier {
public:
    void Reserved1() override;
    void Reserved2() override;
    void Reserved3() override;
    void Reserved4() override;
    void Reserved5() override;

    // A failed delivery is logged; it never reaches the caller (a device's state transition or the
    // service's stop goes on).
    void SendTopologyChangeEvent(const std::wstring& controllerId, std::uint32_t portsBitmap) override;
    void SendInstableTopologyEvent(std::uint32_t cause) override;
    void SendControllersDownEvent() override;
};
