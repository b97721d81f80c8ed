#include "topology/EPDevice.h"

#include <stdexcept>

#include "topology/ConnectionManagerFactory.h"
#include "driver/FirmwareMessages.h"
#include "topology/IConnectionManager.h"
#include "topology/IController.h"
#include "driver/IControllerCommandSender.h"
#include "topology/IPort.h"
#include "core/MapUtils.h"
#include "statemachine/StateMachine.h"
#include "core/Trace.h"

namespace {

constexpr int kStateSwRejected = 19;

constexpr std::uint8_t kWarningNotCertified = 0x01;
constexpr std::uint8_t kWarningFirstDepthOverridden = 0x02;
constexpr std::uint8_t kErrorNotCertified = 0x01;
constexpr std::uint8_t kErrorFirstDepthOnly = 0x02;
constexpr std::uint8_t kErrorPreviousSwRejected = 0x04;
constexpr std::uint8_t kErrorDockDepth = 0x08;
constexpr std::uint8_t kErrorSecurityLevel = 0x10;
constexpr std::uint8_t kErrorPreviousRejected = 0x20;

constexpr std::uint8_t kVendorNameRecord = 1;
constexpr std::uint8_t kModelNameRecord = 2;

// Each byte of the record's 8-bit text becomes one wide character.
std::wstring Widen(const std::string& text, const wchar_t* fallback) {
    if (text.empty()) return fallback;
    std::wstring wide;
    wide.reserve(text.size());
    for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
    return wide;
}

}  // namespace

EPDevice::EPDevice(const std::wstring& controllerId, unsigned securityLevel,
                   const _DEVICE_CONNECTED_NOTIFICATION& message, bool previousDeviceSwRejected,
                   bool previousDeviceRejected)
    : DeviceBase(controllerId, securityLevel, UniqueID(message.UniqueId()), message.Port(), message.Depth()),
      certified_(message.Certified()),
      firstDepthDevice_(message.FirstDepthDevice()),
      bit13_(message.DockDevice()),
      securityCapability_(message.SecurityLevel()),
      byte21_(message.RouteByte1()),
      byte20_(message.RouteByte0()),
      devicePower_(message.DevicePower()) {
    if (previousDeviceSwRejected)
        OrErrors(kErrorPreviousSwRejected);
    else if (previousDeviceRejected)
        OrErrors(kErrorPreviousRejected);

    const ControllerSettings settings = ConnectionManagerFactory::GetInstance()->GetControllerSettings();
    const unsigned depth = GetDepth();
    if (settings.OverrideFirstDepth && firstDepthDevice_ && depth != 1)
        OrWarnings(kWarningFirstDepthOverridden);
    if (!settings.CertifiedOnly && !certified_) OrWarnings(kWarningNotCertified);

    if (message.RejectedByFirmware()) {
        if (settings.CertifiedOnly && !certified_ && !bit13_ && !firstDepthDevice_)
            OrErrors(kErrorNotCertified);
        else if (!settings.AllowDockAnyDepth && bit13_ && depth > 1)
            OrErrors(kErrorDockDepth);
        else if (!settings.OverrideFirstDepth && firstDepthDevice_ && depth > 1)
            OrErrors(kErrorFirstDepthOnly);
    } else if (securityLevel == 2 && securityCapability_ != 2) {
        OrErrors(kErrorSecurityLevel);
    }

    if (message.VendorNameType() != kVendorNameRecord) {
        WppTraceEntryError("EPDevice", "EPDevice::EPDevice", __LINE__,
                           "Invalid vendor name structure value!");
        throw std::runtime_error("Invalid vendor name structure value!");
    }
    vendorName_ = Widen(message.VendorName(), L"Unknown Vendor");
    if (message.ModelNameType() != kModelNameRecord) {
        WppTraceEntryError("EPDevice", "EPDevice::EPDevice", __LINE__, "Invalid model name structure value!");
        throw std::runtime_error("Invalid model name structure value!");
    }
    modelName_ = Widen(message.ModelName(), L"Veyralink Device");
}

void EPDevice::Apprrove() {
    ConnectionManagerFactory::GetInstance()->GetCommandSender()->SendApprovePCIConnection(*this);
}

void EPDevice::SendChallenge() {
    ConnectionManagerFactory::GetInstance()->GetCommandSender()->SendChallengePCIConnection(*this);
}

void EPDevice::OnEventArrive(int event) {
    StateMachine::OnEndpointEvent(*this, event);
}

bool EPDevice::IsSwRejected() const {
    return GetState() == kStateSwRejected;
}

std::shared_ptr<IEPDevice> EPDevice::GetPreviousDevice() {
    const unsigned position = GetPositionInChain();
    if (position == 1) {
        WppTraceEntryError("EPDevice", "EPDevice::GetPreviousDevice", __LINE__,
                           "Tried to get the previous device of the first device in chain");
        throw std::runtime_error("Tried to get the previous device of the first device in chain");
    }
    const auto controllers = ConnectionManagerFactory::GetInstance()->GetControllers();
    const auto& controller = AtOrThrow(controllers, GetControllerId());
    return controller->GetPortAt(GetPortNumber())->GetDeviceAt(position - 1);
}

bool EPDevice::IsSecurityLevelSupported(unsigned level) const {
    return !(level == 2 && securityCapability_ != 2);
}

void EPDevice::MarkPreviousRejected() {
    OrErrors(kErrorPreviousSwRejected);
}
