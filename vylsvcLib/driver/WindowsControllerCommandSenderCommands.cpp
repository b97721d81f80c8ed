// The command sender's firmware commands, peer-link approval, mailbox commands and the registry
// entries the bus driver stores. Every write goes to the driver's first instance of its class.
#include <exception>
#include <stdexcept>
#include <string>

#include "keys/AclDevice.h"
#include "keys/CryptUtl.h"
#include "keys/DeviceKey.h"
#include "driver/FirmwareCommands.h"
#include "driver/FirmwareMessages.h"
#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"
#include "keys/RemoteComputerKey.h"
#include "core/SecureBuffer.h"
#include "core/Trace.h"
#include "driver/VylWmiApproveP2P.h"
#include "driver/VylWmiEndpointInformation.h"
#include "driver/VylWmiMailboxCommand.h"
#include "driver/VylWmiMessageToFW.h"
#include "driver/WindowsControllerCommandSender.h"
#include "driver/WmiSerializer.h"

namespace {

constexpr size_t kIdWords = 4;

// Logs a failure of an endpoint or peer command and lets it go on to the caller.
template <class Body>
void Logged(const char* function, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        WppTraceEntryError("WindowsControllerCommandSender", function, __LINE__, "Exception : %s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError("WindowsControllerCommandSender", function, __LINE__, "Unknown error");
        throw;
    }
}

}  // namespace

void WindowsControllerCommandSender::SendApprovePCIConnection(IEPDevice& device) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::SendApprovePCIConnection";
    WppTraceEntryInfo("WindowsControllerCommandSender", kFunction, __LINE__,
                      "Sending Approve PCI connection");
    Logged(kFunction, [&] {
        const std::vector<std::uint32_t> command = _APPROVE_PCI_CONNECTION_COMMAND::Build(device);
        SendMessageToFW(command, _APPROVE_PCI_CONNECTION_COMMAND::kLength, PDF_SW_TO_FW_COMMAND);
    });
}

void WindowsControllerCommandSender::SendChallengePCIConnection(IEPDevice& device) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::SendChallengePCIConnection";
    WppTraceEntryInfo("WindowsControllerCommandSender", kFunction, __LINE__,
                      "Sending challenge PCI connection command");
    Logged(kFunction, [&] {
        const SecureBuffer challenge = CryptUtl::GenerateRandomBuffer();
        const std::vector<std::uint32_t> command =
            _CHALLENGE_PCI_CONNECTION_COMMAND::Build(device, challenge);
        // Stored before anything is sent: the response is checked against it, and it stays when
        // the send fails.
        device.SetChallenge(std::vector<std::uint8_t>(challenge.begin(), challenge.end()));
        SendMessageToFW(command, _CHALLENGE_PCI_CONNECTION_COMMAND::kLength, PDF_SW_TO_FW_COMMAND);
    });
}

void WindowsControllerCommandSender::SendAddDeviceAndKeyCommand(IEPDevice& device, const DeviceKey& key) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::SendAddDeviceAndKeyCommand";
    WppTraceEntryInfo("WindowsControllerCommandSender", kFunction, __LINE__,
                      "Sending add device and key command");
    Logged(kFunction, [&] {
        std::vector<std::uint32_t> command;
        // The key words are zero again before the command's memory goes, on every path.
        struct WipeOnExit {
            std::vector<std::uint32_t>& words;
            ~WipeOnExit() { _ADD_DEVICE_AND_KEY_COMMAND::WipeKeyWords(words); }
        } wipe{command};
        {
            SecureBuffer rawKey;
            key.getDecryptedKey(rawKey);
            command = _ADD_DEVICE_AND_KEY_COMMAND::Build(device, rawKey);
        }
        SendMessageToFW(command, _ADD_DEVICE_AND_KEY_COMMAND::kLength, PDF_SW_TO_FW_COMMAND);
    });
}

void WindowsControllerCommandSender::SendVylWmiApproveP2P(IP2PDevice& device) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::SendVylWmiApproveP2P";
    WppTraceEntryInfo("WindowsControllerCommandSender", kFunction, __LINE__,
                      "Sending Approve inter domain link connection");
    Logged(kFunction, [&] {
        const UniqueID local = device.GetLocalUniqueID();
        const UniqueID remote = device.GetUniqueID();
        if (local.size() != kIdWords || remote.size() != kIdWords)
            throw std::invalid_argument("A peer-link identifier has not four words");
        VylWmiApproveP2P record(device.GetRoute(), local, remote, device.GetPeerOS() ? 1 : 0,
                                static_cast<std::uint8_t>(device.GetDepth()));
        WithDriverServices([&](const platform::ComPtr<IWbemServices>& services) {
            WmiSerializer<VylWmiApproveP2P>::PutInstance(record, services);
        });
    });
}

void WindowsControllerCommandSender::SendMessageToFW(const std::vector<std::uint32_t>& message,
                                                     std::uint32_t length, std::uint32_t pdf) {
    if (length > 4 * message.size())
        throw std::invalid_argument("SendMessageToFW: the length is beyond the message's words");
    // The host form of the words, wiped when it goes (a message may carry a key).
    SecureBuffer bytes(4 * message.size());
    for (size_t i = 0; i < message.size(); ++i) firmware::WriteDword(bytes.data() + 4 * i, message[i]);
    VylWmiMessageToFW record;
    record.SetMessage(bytes.data(), static_cast<int>(length));
    record.PDF = static_cast<LONG>(pdf);
    WithDriverServices([&](const platform::ComPtr<IWbemServices>& services) {
        WmiSerializer<VylWmiMessageToFW>::PutInstance(record, services);
    });
}

void WindowsControllerCommandSender::SaveApprovedDevices() {
    VylWmiMailboxCommand record(MAILBOX_SAVE_APPROVED_DEVICES);
    WithDriverServices([&](const platform::ComPtr<IWbemServices>& services) {
        WmiSerializer<VylWmiMailboxCommand>::PutInstance(record, services);
    });
}

bool WindowsControllerCommandSender::SendDriverCommand(std::uint32_t command) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::SendDriverCommand";
    WppTraceEntryInfo("WindowsControllerCommandSender", kFunction, __LINE__,
                      "In WindowsControllerCommandSender::SendDriverCommand");
    try {
        VylWmiMailboxCommand record(command);
        WithDriverServices([&](const platform::ComPtr<IWbemServices>& services) {
            WmiSerializer<VylWmiMailboxCommand>::PutInstance(record, services);
        });
        return true;
    } catch (const std::exception& e) {
        WppTraceEntryError(
            "WindowsControllerCommandSender", kFunction, __LINE__,
            "Fail to apply new settings to FW, another attempt will be made on next driver up: %s", e.what());
    } catch (...) {
        WppTraceEntryError("WindowsControllerCommandSender", kFunction, __LINE__, "Unknown error");
    }
    return false;
}

void WindowsControllerCommandSender::SaveRemoteComputerKey(const UniqueID& peer, const DeviceKey& key) {
    try {
        RemoteComputerKey record(peer, key.GetProtectedKey());
        VylWmiEndpointInformation information;
        information.BuildRemoteComputerKeyPayload(record);
        WithDriverServices([&](const platform::ComPtr<IWbemServices>& services) {
            WmiSerializer<VylWmiEndpointInformation>::PutInstance(information, services);
        });
    } catch (const std::exception&) {
        WppTraceEntryError("WindowsControllerCommandSender",
                           "WindowsControllerCommandSender::SaveRemoteComputerKey", __LINE__,
                           "Failed to save the remote computer's key from the registry");
        throw;
    }
}

void WindowsControllerCommandSender::SaveAcl(const AclDevice& record) {
    try {
        VylWmiEndpointInformation information;
        information.BuildAclPayload(record);
        WithDriverServices([&](const platform::ComPtr<IWbemServices>& services) {
            WmiSerializer<VylWmiEndpointInformation>::PutInstance(information, services);
        });
    } catch (const std::exception& e) {
        WppTraceEntryError("WindowsControllerCommandSender", "WindowsControllerCommandSender::SaveAcl",
                           __LINE__, "Failed to save the ACL entry in the registry: %s", e.what());
        throw;
    }
}
