// TEMPORARY: placeholders that let the command sender link until its remaining operations are
// built. Each throws std::logic_error. Delete a definition here when its real one lands:
//   - configuration registers, NVM mailbox, power cycle and firmware update.
#include <stdexcept>

#include "WindowsControllerCommandSender.h"

namespace {

[[noreturn]] void NotBuilt(const char* operation) {
    throw std::logic_error(std::string(operation) + " is not built yet");
}

}  // namespace

// ---- configuration registers, NVM mailbox, power cycle, firmware update

void WindowsControllerCommandSender::SendPowerCycleCommand(std::uint32_t) { NotBuilt("SendPowerCycleCommand"); }
int WindowsControllerCommandSender::ReadNVM(const std::wstring&, std::vector<std::uint8_t>&, std::uint32_t,
                                            std::uint32_t) {
    NotBuilt("ReadNVM");
}
int WindowsControllerCommandSender::WriteNVMBlock(const std::wstring&, const std::vector<std::uint32_t>&,
                                                  std::uint32_t, bool, std::uint32_t) {
    NotBuilt("WriteNVMBlock");
}
int WindowsControllerCommandSender::AuthenticateNVM(const std::wstring&) { NotBuilt("AuthenticateNVM"); }
int ControllerCommandSenderBase::WriteNVMImage(const std::wstring&, std::uint32_t, const std::vector<std::uint8_t>&) {
    NotBuilt("WriteNVMImage");
}
