// What the connection manager and the state machines tell the user-side application.
#pragma once

#include <cstdint>
#include <string>

// The bit of `port` in a ports bitmap; ports beyond 31 have none.
inline std::uint32_t PortBit(unsigned port) {
    return port < 32 ? std::uint32_t{1} << port : 0u;
}

struct IApplicationNotifier {
    // Five operations nothing calls; the notifier throws std::logic_error for each.
    virtual void Reserved1() = 0;
    virtual void Reserved2() = 0;
    virtual void Reserved3() = 0;
    virtual void Reserved4() = 0;
    virtual void Reserved5() = 0;

    // Bit n of `portsBitmap` set: port n of the controller changed.
    virtual void SendTopologyChangeEvent(const std::wstring& controllerId, std::uint32_t portsBitmap) = 0;
    virtual void SendInstableTopologyEvent(std::uint32_t cause) = 0;
    virtual void SendControllersDownEvent() = 0;

    virtual ~IApplicationNotifier() = default;
};
