// Every message, command and registry entry the service sends to the bus driver goes through here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/UniqueID.h"

class AclDevice;
class DeviceKey;
struct IEPDevice;
struct IP2PDevice;

struct IControllerCommandSender {
    virtual void Init(const std::wstring& nameSpace) = 0;
    virtual void RegisterForDriverEvents() = 0;
    virtual void EmptyOperation() = 0;
    virtual bool IsDriverRegistrationReady() = 0;
    virtual void QueryInformation(std::wstring& driverVersion, std::wstring& controllerInstanceName,
                                  std::uint8_t& dmaPort, std::uint32_t& nvmVersionOffset) = 0;
    // Six operations nothing calls; they do nothing.
    virtual void Reserved1(std::uint32_t, std::uint32_t) = 0;
    virtual void Reserved2(std::uint32_t, std::uint32_t) = 0;
    virtual void Reserved3(std::uint32_t, std::uint32_t) = 0;
    virtual void Reserved4(std::uint32_t, std::uint32_t) = 0;
    virtual void Reserved5(std::uint32_t, std::uint32_t) = 0;
    virtual void Reserved6(std::uint32_t, std::uint32_t) = 0;
    virtual void SendAddDeviceAndKeyCommand(IEPDevice& device, const DeviceKey& key) = 0;
    virtual void SendApprovePCIConnection(IEPDevice& device) = 0;
    // Draws a new challenge, stores it on the device, then sends it.
    virtual void SendChallengePCIConnection(IEPDevice& device) = 0;
    virtual void SendVylWmiApproveP2P(IP2PDevice& device) = 0;
    virtual void SendPowerCycleCommand(std::uint32_t dmaPort) = 0;
    // `message`: host-order words, the last one left for the checksum; `length` in bytes.
    virtual void SendMessageToFW(const std::vector<std::uint32_t>& message, std::uint32_t length,
                                 std::uint32_t pdf) = 0;
    virtual void SaveApprovedDevices() = 0;
    // Never throws; false when the write failed.
    virtual bool SendDriverCommand(std::uint32_t command) = 0;
    virtual void SaveRemoteComputerKey(const UniqueID& peer, const DeviceKey& key) = 0;
    virtual void SaveAcl(const AclDevice& record) = 0;
    virtual std::vector<std::uint8_t> BuildReadPropertiesResponse(IP2PDevice& peer, std::uint32_t offset,
                                                                  std::uint8_t sequence) = 0;
    virtual void SendReadPropertiesResponse(IP2PDevice& peer, std::uint32_t offset,
                                            std::uint8_t sequence) = 0;
    virtual void SendKeyToInterDomain(IP2PDevice& peer, const DeviceKey& key) = 0;
    virtual void SendChallengeRequestToInterDomain(IP2PDevice& peer) = 0;
    virtual void SendChallengeResponseToInterDomain(IP2PDevice& peer,
                                                    const std::vector<std::uint8_t>& response) = 0;
    virtual void SendPropertiesChangeNotification(IP2PDevice& peer) = 0;
    // Mailbox operations: 0 success, 1 failure, 2 rejected image (WriteNVMImage, AuthenticateNVM).
    virtual int ReadNVM(const std::wstring& controllerId, std::vector<std::uint8_t>& data,
                        std::uint32_t byteAddress, std::uint32_t byteCount) = 0;
    virtual int WriteNVMBlock(const std::wstring& controllerId, const std::vector<std::uint32_t>& words,
                              std::uint32_t wordAddress, bool imageBlock, std::uint32_t wordCount) = 0;
    virtual int WriteNVMImage(const std::wstring& controllerId, std::uint32_t imageSize,
                              const std::vector<std::uint8_t>& image) = 0;
    virtual int AuthenticateNVM(const std::wstring& controllerId) = 0;

    virtual ~IControllerCommandSender() = default;
};
