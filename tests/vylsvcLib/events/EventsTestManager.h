// The connection manager with its real driver-event handlers, topology, ACL and state machine, and
// a recording sender and notifier.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "keys/AclDevice.h"
#include "topology/ConnectionManagerFactory.h"
#include "keys/CryptUtl.h"
#include "driver/FirmwareMessages.h"
#include "core/Utils.h"
#include "fakes/TestConnectionManager.h"
#include "platform/oleauto.h"
#include "platform/testing.h"
#include "xlbus/FirmwareCodec.h"

class EventsTestManager : public TestConnectionManager {
public:
    using TestConnectionManager::IsPowerCyclePending;
    using TestConnectionManager::SetPowerCyclePending;

    // A record for `id` at `level`, with a new protected key at level 2; returns the key.
    DeviceKey Approve(const UniqueID& id, unsigned level) {
        DeviceKey key(level == 2 ? GenerateDeviceKey() : std::vector<BYTE>{});
        SetAclEntry(std::make_shared<AclDevice>(id, L"Vendor", L"Model", L"", level, key));
        return key;
    }
    void Forget(const UniqueID& id) { RemoveDeviceFromACL(id); }
};

namespace eventstest {

// A message built by the simulator's codec, through the wire form and the service's intake, in host form.
inline std::vector<BYTE> HostForm(const sim::xlbus::Words& payload) {
    const sim::xlbus::Bytes wire = sim::xlbus::Encode(payload);
    platform::SafeArrayPtr array = InitSafeArray(static_cast<ULONG>(wire.size()));
    for (LONG i = 0; i < static_cast<LONG>(wire.size()); ++i) {
        BYTE b = wire[static_cast<size_t>(i)];
        SafeArrayPutElement(array.get(), &i, &b);
    }
    return SafeArrayToByteArray(array.get());
}

template <class T>
std::shared_ptr<T> Message(const sim::xlbus::Words& payload) {
    return GetBufStruct<T>(HostForm(payload));
}

inline sim::xlbus::UniqueId Id(std::uint32_t n) {
    return {0x1000 + n, 0x2000 + n, 0x3000 + n, 0x4000 + n};
}
inline UniqueID ServiceId(const sim::xlbus::UniqueId& id) {
    return UniqueID({id[0], id[1], id[2], id[3]});
}

}  // namespace eventstest
