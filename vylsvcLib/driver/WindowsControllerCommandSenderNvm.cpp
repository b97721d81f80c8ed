// The command sender's configuration-register exchanges and the NVM mailbox operations built on
// them. Every exchange concerns the controller it names (its DMA port), the one a firmware update
// power-cycles as well, and waits on the connection manager's response lock. Each operation holds the mailbox
// turn from start to end, so only one operation at a time uses the lock; the lock is armed with the register
// before each request leaves.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include "topology/ConnectionManagerFactory.h"
#include "driver/DriverCommandResponseLock.h"
#include "driver/FirmwareCommands.h"
#include "driver/FirmwareMessages.h"
#include "topology/IConnectionManager.h"
#include "topology/IController.h"
#include "core/MapUtils.h"
#include "core/Trace.h"
#include "driver/WindowsControllerCommandSender.h"
#include "platform/sync.h"

namespace {

constexpr const char* kFile = "WindowsControllerCommandSender";

constexpr DWORD kPendingPauseMs = 10;
constexpr unsigned kMaxPendingAnswers = 5;
constexpr DWORD kAuthenticationPauseMs = 20000;
constexpr DWORD kStatusPauseMs = 1000;
constexpr unsigned kMaxStatusAnswers = 100;
constexpr std::int32_t kStatusBusy = 4;

// The image: bytes 16-143 the two CSS header blocks, the body from byte 8192 on.
constexpr std::uint32_t kCssHeaderOffsets[] = {16, 80};
constexpr std::uint32_t kImageBodyOffset = 8192;
constexpr std::uint64_t kMaxImageBodyBytes = (std::uint64_t{NVM_MAX_WORD_ADDRESS} + 1) * 4;

// Data bytes into words in memory order, each word little-endian.
std::vector<std::uint32_t> Words(const std::vector<std::uint8_t>& bytes, size_t from, size_t count) {
    std::vector<std::uint32_t> words(count);
    for (size_t k = 0; k < count; ++k) words[k] = firmware::ReadDword(bytes.data() + from + 4 * k);
    return words;
}

// The controller stored under `controllerId`; throws when there is none.
std::shared_ptr<IController> NamedController(IConnectionManager& manager, const std::wstring& controllerId) {
    auto controllers = manager.GetControllers();
    return AtOrThrow(controllers, controllerId);
}

// The mailbox of one controller for the length of one operation: holds the mailbox turn, and runs
// each exchange as arm, send, one wait.
class Mailbox {
public:
    Mailbox(IControllerCommandSender& sender, const std::wstring& controllerId, const char* function)
        : sender_(sender),
          function_(function),
          manager_(ConnectionManagerFactory::GetInstance()),
          turn_(manager_->TakeMailboxTurn()),
          controller_(NamedController(*manager_, controllerId)),
          lock_(controller_->GetResponseLock()),
          dmaPort_(controller_->GetDmaPort()) {}

    // False, with a log line, when the driver named no DMA port for the controller.
    bool HasPort() const {
        if (dmaPort_ != 0) return true;
        WppTraceEntryError(kFile, function_, __LINE__, "The controller's DMA port is unknown");
        return false;
    }

    // Reads one register; false when its answer did not come in time.
    bool Read(std::uint32_t offset, std::int32_t& value) {
        lock_.Arm(DriverCommandResponseLock::RegisterAccess::Read, offset);
        sender_.SendMessageToFW(_READ_CONFIGURATION_REGISTERS_REQUEST::Build(dmaPort_, offset),
                                _READ_CONFIGURATION_REGISTERS_REQUEST::kLength,
                                PDF_READ_CONFIGURATION_REGISTERS);
        return Answered(lock_.WaitForResponse(&value), "read", offset);
    }

    // Writes 1-16 words from `offset` on; false when the answer did not come in time.
    bool Write(std::uint32_t offset, std::span<const std::uint32_t> data) {
        const std::vector<std::uint32_t> request =
            _WRITE_CONFIGURATION_REGISTERS_REQUEST::Build(dmaPort_, offset, data);
        lock_.Arm(DriverCommandResponseLock::RegisterAccess::Write, offset);
        sender_.SendMessageToFW(request, _WRITE_CONFIGURATION_REGISTERS_REQUEST::Length(data.size()),
                                PDF_WRITE_CONFIGURATION_REGISTERS);
        return Answered(lock_.WaitForResponse(), "write", offset);
    }
    bool WriteCommand(std::uint32_t command) {
        return Write(NVM_MAILBOX_COMMAND_REGISTER, std::span<const std::uint32_t>(&command, 1));
    }

    // Reads the command register until the firmware has cleared its pending bit: true when it did
    // within five answers.
    bool WaitWhilePending() {
        for (unsigned answers = 0;;) {
            std::int32_t value = 0;
            if (!Read(NVM_MAILBOX_COMMAND_REGISTER, value)) return false;
            if (++answers > kMaxPendingAnswers) {
                WppTraceEntryError(kFile, function_, __LINE__,
                                   "Mailbox command still pending after %u answers", kMaxPendingAnswers);
                return false;
            }
            Sleep(kPendingPauseMs);
            if ((value & 1) == 0) return true;
        }
    }

private:
    bool Answered(bool answered, const char* what, std::uint32_t offset) {
        if (!answered)
            WppTraceEntryError(kFile, function_, __LINE__,
                               "No answer from FW to the %s of configuration register 0x%X within %lld s",
                               what, offset, static_cast<long long>(lock_.TimeoutSeconds()));
        return answered;
    }

    IControllerCommandSender& sender_;
    const char* const function_;
    const std::shared_ptr<IConnectionManager> manager_;
    const std::unique_lock<std::recursive_mutex> turn_;
    const std::shared_ptr<IController> controller_;
    DriverCommandResponseLock& lock_;
    const std::uint32_t dmaPort_;
};

}  // namespace

void WindowsControllerCommandSender::SendPowerCycleCommand(std::uint32_t dmaPort) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::SendPowerCycleCommand";
    WppTraceEntryInfo(kFile, kFunction, __LINE__, "Sending power cycle request to FW");
    try {
        if ((dmaPort & 0x3Fu) == 0) throw std::runtime_error("The controller's DMA port is unknown");
        // Not in the middle of another thread's mailbox operation; the answer is not waited for.
        auto turn = ConnectionManagerFactory::GetInstance()->TakeMailboxTurn();
        const std::uint32_t command = NVM_POWER_CYCLE_COMMAND;
        const std::vector<std::uint32_t> request = _WRITE_CONFIGURATION_REGISTERS_REQUEST::Build(
            dmaPort & 0x3Fu, NVM_MAILBOX_COMMAND_REGISTER, std::span<const std::uint32_t>(&command, 1));
        SendMessageToFW(request, _WRITE_CONFIGURATION_REGISTERS_REQUEST::Length(1),
                        PDF_WRITE_CONFIGURATION_REGISTERS);
    } catch (const std::exception& e) {
        WppTraceEntryError(kFile, kFunction, __LINE__, "Exception : %s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError(kFile, kFunction, __LINE__, "Unknown error");
        throw;
    }
}

int WindowsControllerCommandSender::ReadNVM(const std::wstring& controllerId, std::vector<std::uint8_t>& data,
                                            std::uint32_t byteAddress, std::uint32_t byteCount) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::ReadNVM";
    // The address has 24 bits and the word count of the command 4.
    if (byteAddress > NVM_MAX_BYTE_ADDRESS || byteCount == 0 || byteCount > 60 - (byteAddress & 3u)) {
        WppTraceEntryError(kFile, kFunction, __LINE__, "Invalid NVM read of %u bytes at 0x%X", byteCount,
                           byteAddress);
        return 1;
    }
    // The update's blocks and its power cycle are not waited for.
    if (ConnectionManagerFactory::GetInstance()->IsFwUpdateRunning()) {
        WppTraceEntryError(kFile, kFunction, __LINE__, "A FW update is in progress, NVM not read");
        return 1;
    }
    Mailbox mailbox(*this, controllerId, kFunction);
    if (!mailbox.HasPort()) return 1;
    std::int32_t value = 0;
    if (!mailbox.WriteCommand(NvmReadCommand(byteAddress, byteCount))) return 1;
    if (!mailbox.WaitWhilePending()) return 1;
    if (!mailbox.Read(NVM_MAILBOX_STATUS_REGISTER, value)) return 1;
    if (value != 0) {
        WppTraceEntryError(kFile, kFunction, __LINE__, "NVM read of %u bytes at 0x%X failed with status %d",
                           byteCount, byteAddress, static_cast<int>(value));
        return 1;
    }
    if (!mailbox.Read(NVM_DATA_REGISTER, value)) return 1;
    data.assign(4, 0);
    firmware::WriteDword(data.data(), static_cast<DWORD>(value));
    return 0;
}

int WindowsControllerCommandSender::WriteNVMBlock(const std::wstring& controllerId,
                                                  const std::vector<std::uint32_t>& words,
                                                  std::uint32_t wordAddress, bool imageBlock,
                                                  std::uint32_t wordCount) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::WriteNVMBlock";
    if (wordCount == 0 || wordCount > NVM_DATA_REGISTER_WORDS || wordCount > words.size() ||
        wordAddress > NVM_MAX_WORD_ADDRESS) {
        WppTraceEntryError(kFile, kFunction, __LINE__,
                           "Invalid NVM write of %u words (%zu given) at word 0x%X", wordCount, words.size(),
                           wordAddress);
        return 1;
    }
    Mailbox mailbox(*this, controllerId, kFunction);
    if (!mailbox.HasPort()) return 1;
    if (!mailbox.Write(NVM_DATA_REGISTER, std::span<const std::uint32_t>(words.data(), wordCount))) return 1;
    if (!mailbox.WriteCommand(NvmWriteBlockCommand(wordAddress, imageBlock, wordCount))) return 1;
    if (!mailbox.WaitWhilePending()) return 1;
    std::int32_t status = 0;
    if (!mailbox.Read(NVM_MAILBOX_STATUS_REGISTER, status)) return 1;
    if (status != 0) {
        WppTraceEntryError(kFile, kFunction, __LINE__,
                           "NVM write of %u words at word 0x%X failed with status %d", wordCount, wordAddress,
                           static_cast<int>(status));
        return 1;
    }
    return 0;
}

int WindowsControllerCommandSender::AuthenticateNVM(const std::wstring& controllerId) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::AuthenticateNVM";
    Mailbox mailbox(*this, controllerId, kFunction);
    if (!mailbox.HasPort()) return 1;
    if (!mailbox.WriteCommand(NVM_AUTHENTICATE_COMMAND)) return 1;
    Sleep(kAuthenticationPauseMs);
    if (!mailbox.WaitWhilePending()) return 1;
    std::int32_t status = 0;
    for (unsigned answers = 0;;) {
        if (!mailbox.Read(NVM_MAILBOX_STATUS_REGISTER, status)) return 1;
        if (++answers > kMaxStatusAnswers) {
            WppTraceEntryError(kFile, kFunction, __LINE__,
                               "Authentication still busy after %u status answers", kMaxStatusAnswers);
            return 1;
        }
        Sleep(kStatusPauseMs);
        if (status != kStatusBusy) break;
    }
    if (status == 0) return 0;
    WppTraceEntryError(kFile, kFunction, __LINE__, "Authentication failed with status %d",
                       static_cast<int>(status));
    return status == 1 ? 2 : 1;
}

int ControllerCommandSenderBase::CheckNVMImage(std::uint32_t imageSize,
                                               const std::vector<std::uint8_t>& image) {
    // The CSS header and the body's start must lie inside the image, and the body within the
    // 22-bit word addresses of the mailbox.
    if (image.size() != imageSize || imageSize % 4 != 0 || imageSize < kImageBodyOffset ||
        imageSize - kImageBodyOffset > kMaxImageBodyBytes) {
        WppTraceEntryError("ControllerCommandSenderBase", "ControllerCommandSenderBase::CheckNVMImage",
                           __LINE__, "FwUpdate: Image of %u bytes (%zu in the buffer) refused", imageSize,
                           image.size());
        return 2;
    }
    return 0;
}

int ControllerCommandSenderBase::WriteNVMImage(const std::wstring& controllerId, std::uint32_t imageSize,
                                               const std::vector<std::uint8_t>& image) {
    static constexpr const char* kFunction = "ControllerCommandSenderBase::WriteNVMImage";
    if (const int refused = CheckNVMImage(imageSize, image)) return refused;
    // Each block is a mailbox operation of its own: a power cycle asked for meanwhile waits for
    // one block only. Other NVM operations are refused while the update runs.

    const char* headerLogs[] = {"FwUpdate: Writing CSS header - part 1",
                                "FwUpdate: Writing CSS header - part 2"};
    for (size_t part = 0; part < 2; ++part) {
        WppTraceEntryInfo("ControllerCommandSenderBase", kFunction, __LINE__, "%s", headerLogs[part]);
        const int result =
            WriteNVMBlock(controllerId, Words(image, kCssHeaderOffsets[part], NVM_DATA_REGISTER_WORDS),
                          NVM_CSS_HEADER_ADDRESS, false, NVM_DATA_REGISTER_WORDS);
        if (result != 0) return result;
    }

    WppTraceEntryInfo("ControllerCommandSenderBase", kFunction, __LINE__, "FwUpdate: Writing FW image");
    std::uint32_t wordAddress = 0;
    for (std::uint32_t at = kImageBodyOffset; at < imageSize;) {
        const std::uint32_t left = imageSize - at;
        WppTraceEntryInfo("ControllerCommandSenderBase", kFunction, __LINE__,
                          "FwUpdate: Writing FW image, %d bytes left", static_cast<int>(left));
        const std::uint32_t count = std::min<std::uint32_t>(NVM_DATA_REGISTER_WORDS, left / 4);
        const int result = WriteNVMBlock(controllerId, Words(image, at, count), wordAddress, true, count);
        if (result != 0) return result;
        at += 4 * count;
        wordAddress += count;
    }
    return 0;
}
