// An endpoint device in the chain of a port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "topology/IDevice.h"

struct IEPDevice : public virtual IDevice {
    virtual bool GetFlagBit8() const = 0;   // certified
    virtual bool GetFlagBit14() const = 0;  // first-depth device
    virtual unsigned GetSecurityCapability() const = 0;
    virtual std::uint8_t GetByte21() const = 0;
    virtual std::uint8_t GetByte20() const = 0;
    virtual unsigned GetDevicePower() const = 0;
    virtual const std::wstring& GetModelName() const = 0;
    virtual const std::wstring& GetVendorName() const = 0;
    virtual bool IsSwRejected() const = 0;
    virtual std::shared_ptr<IEPDevice> GetPreviousDevice() = 0;
    virtual bool IsSecurityLevelSupported(unsigned level) const = 0;
    virtual void MarkPreviousRejected() = 0;
};
