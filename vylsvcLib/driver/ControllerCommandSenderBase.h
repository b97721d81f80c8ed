// The platform-independent part of the command sender.
#pragma once

#include "driver/IControllerCommandSender.h"

class ControllerCommandSenderBase : public IControllerCommandSender {
public:
    // The six operations nothing calls.
    void Reserved1(std::uint32_t a, std::uint32_t b) override { NoOperation(a, b); }
    void Reserved2(std::uint32_t a, std::uint32_t b) override { NoOperation(a, b); }
    void Reserved3(std::uint32_t a, std::uint32_t b) override { NoOperation(a, b); }
    void Reserved4(std::uint32_t a, std::uint32_t b) override { NoOperation(a, b); }
    void Reserved5(std::uint32_t a, std::uint32_t b) override { NoOperation(a, b); }
    void Reserved6(std::uint32_t a, std::uint32_t b) override { NoOperation(a, b); }

    std::vector<std::uint8_t> BuildReadPropertiesResponse(IP2PDevice& peer, std::uint32_t offset,
                                                          std::uint8_t sequence) override;
    int WriteNVMImage(const std::wstring& controllerId, std::uint32_t imageSize,
                      const std::vector<std::uint8_t>& image) override;
    // The checks a firmware image passes before anything is written: 0, or 2 when it is refused
    // (its size differs from the buffer's, is no multiple of 4, leaves no room for the CSS header
    // and the body at byte 8192, or the body does not fit the mailbox's word addresses).
    static int CheckNVMImage(std::uint32_t imageSize, const std::vector<std::uint8_t>& image);

    ~ControllerCommandSenderBase() override = default;

protected:
    static void NoOperation(std::uint32_t, std::uint32_t) {}
};
