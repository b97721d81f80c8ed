// The endpoint device's operations on its ACL record and key.
#include <stdexcept>

#include "EPDevice.h"

void EPDevice::SendKey() { throw std::logic_error("The method or operation is not implemented."); }

std::shared_ptr<AclDevice> EPDevice::CreateAclDevice() {
    throw std::logic_error("The method or operation is not implemented.");
}
