// The endpoint device's operations on its ACL record and key.
#include "keys/AclDevice.h"
#include "topology/ConnectionManagerFactory.h"
#include "keys/DeviceKey.h"
#include "topology/EPDevice.h"
#include "topology/IConnectionManager.h"
#include "driver/IControllerCommandSender.h"

void EPDevice::SendKey() {
    const std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    const DeviceKey key = manager->GetDeviceKey(GetUniqueID());
    manager->GetCommandSender()->SendAddDeviceAndKeyCommand(*this, key);
}

std::shared_ptr<AclDevice> EPDevice::CreateAclDevice() {
    return AclDevice::ForApproval(GetUniqueID(), vendorName_, modelName_, std::wstring(), GetSecurityLevel());
}
