// A controller's firmware version, bus-driver version and security level. Immutable: an update
// builds a new record and swaps it in.
#pragma once

#include <cstdint>
#include <string>

class _DRIVER_READY_RESPONSE;

class ControllerDetails {
public:
    ControllerDetails(std::wstring fwVersion, std::wstring driverVersion, std::uint32_t securityLevel);
    // FW version "<RAM>.<ROM>" and security level from the response; driver version empty.
    explicit ControllerDetails(const _DRIVER_READY_RESPONSE& response);

    const std::wstring& GetFwVersion() const { return fwVersion_; }
    const std::wstring& GetDriverVersion() const { return driverVersion_; }
    std::uint32_t GetSecurityLevel() const { return securityLevel_; }

private:
    const std::wstring fwVersion_;
    const std::wstring driverVersion_;
    const std::uint32_t securityLevel_;
};
