// A peer computer connected to a port.
#pragma once

#include <cstdint>
#include <string>

#include "topology/IDevice.h"

namespace XDomainProperties {
class Properties;
class XDomainPropertiesManager;
}  // namespace XDomainProperties

struct IP2PDevice : public virtual IDevice {
    virtual void SetLocalProperties(const XDomainProperties::Properties& properties) = 0;
    virtual XDomainProperties::Properties& GetLocalProperties() = 0;
    virtual std::uint64_t GetRoute() const = 0;
    virtual UniqueID GetLocalUniqueID() const = 0;
    virtual std::uint8_t GetPeerPort() const = 0;
    virtual XDomainProperties::XDomainPropertiesManager& GetPropertiesManager() = 0;
    virtual bool GetPeerOS() const = 0;
    virtual void SetPeerOS(bool peerOS) = 0;
    virtual UniqueID GetRemoteUniqueID() const = 0;
    // A copy: the name changes once the peer's directory has been read.
    virtual std::wstring GetComputerName() const = 0;
    virtual void SetComputerName(const std::wstring& name) = 0;
    virtual void notifyPropertiesChangeResponse() = 0;
};
