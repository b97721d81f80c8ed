// The endpoint device's operations on its ACL record and key.
#include "AclDevice.h"
#include "ConnectionManagerFactory.h"
#include "DeviceKey.h"
#include "EPDevice.h"
#include "IConnectionManager.h"
#include "IControllerCommandSender.h"

void EPDevice::SendKey() {
    const std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    // The key is looked up under the same unique id that the command builder reads from this
    // device. Nothing is caught here, so a failing lookup means no command is sent.
    const DeviceKey key = manager->GetDeviceKey(GetUniqueID());
    manager->GetCommandSender()->SendAddDeviceAndKeyCommand(*this, key);
}

std::shared_ptr<AclDevice> EPDevice::CreateAclDevice() {
    return AclDevice::ForApproval(GetUniqueID(), vendorName_, modelName_, std::wstring(), GetSecurityLevel());
}
