#include "topology/ControllerDetails.h"

#include <string>
#include <utility>

#include "driver/FirmwareMessages.h"

namespace {

std::wstring FwVersionOf(const _DRIVER_READY_RESPONSE& response) {
    return std::to_wstring(unsigned{response.FwRamVersion()}) + L"." +
           std::to_wstring(unsigned{response.FwRomVersion()});
}

}  // namespace

ControllerDetails::ControllerDetails(std::wstring fwVersion, std::wstring driverVersion,
                                     std::uint32_t securityLevel)
    : fwVersion_(std::move(fwVersion)),
      driverVersion_(std::move(driverVersion)),
      securityLevel_(securityLevel) {}

ControllerDetails::ControllerDetails(const _DRIVER_READY_RESPONSE& response)
    : fwVersion_(FwVersionOf(response)), driverVersion_(), securityLevel_(response.SecurityLevel()) {}
