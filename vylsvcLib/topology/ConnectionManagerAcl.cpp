// The rejection list and the ACL of the connection manager. The ACL lives in memory and, written by
// the bus driver, below its "Devices" key; the service loads it, and removes records from both.
#include <exception>
#include <stdexcept>
#include <utility>

#include "keys/AclDevice.h"
#include "topology/ConnectionManagerBase.h"
#include "keys/DeviceKey.h"
#include "topology/IController.h"
#include "driver/IControllerCommandSender.h"
#include "topology/IDevice.h"
#include "core/MapUtils.h"
#include "persistence/RegistrySerializer.h"
#include "keys/RemoteComputerKey.h"
#include "core/ServiceConstants.h"
#include "core/Trace.h"

namespace {

std::wstring DevicesKey() {
    return std::wstring(kBusDriverParametersKey) + L"\\Devices";
}
std::wstring ComputersKey() {
    return std::wstring(kBusDriverParametersKey) + L"\\Computers";
}

// Deletes the record's subkey. True when it is gone afterwards, also when it was gone before.
bool DeleteAclSubkey(const UniqueID& id) {
    try {
        const std::wstring name = id.ToString();
        try {
            RegistrySerializer<AclDevice>::DeleteKey(DevicesKey() + L"\\" + name);
            return true;
        } catch (const std::exception&) {
            return !RegistrySerializer<AclDevice>::IsExist(DevicesKey(), name);
        }
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool ConnectionManagerBase::IsInRejectionList(const UniqueID& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return rejectionList_.count(id) != 0;
}

void ConnectionManagerBase::RemoveFromRejectionList(const UniqueID& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    rejectionList_.erase(id);
}

void ConnectionManagerBase::AddToRejectionList(const UniqueID& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    rejectionList_.insert(id);
}

std::shared_ptr<AclDevice> ConnectionManagerBase::ApprovedRecord(const UniqueID& id) {
    std::shared_ptr<AclDevice> record;
    std::shared_ptr<IController> first;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = acl_.find(id);
        if (it == acl_.end()) return nullptr;
        if (controllers_.empty())
            throw std::runtime_error(
                "Failed checking if device is in the ACL: no controllers in the controllers map");
        record = it->second;
        first = controllers_.begin()->second;
    }
    // The first controller's level decides for every device: a level-1 approval does not count at
    // level 2.
    if (first->GetSecurityLevel() == 2 && record->GetApprovedSecurityLevel() != 2) return nullptr;
    return record;
}

bool ConnectionManagerBase::IsInACL(const UniqueID& id) {
    return ApprovedRecord(id) != nullptr;
}

bool ConnectionManagerBase::IsDeviceInACL(std::shared_ptr<IDevice> device) {
    return IsInACL(device->GetUniqueID());
}

DeviceKey ConnectionManagerBase::GetDeviceKey(const UniqueID& id) {
    const std::shared_ptr<AclDevice> record = ApprovedRecord(id);
    if (!record) throw std::runtime_error("Key of device does not exists");
    return record->GetKey();
}

IConnectionManager::AclMap ConnectionManagerBase::GetACL() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acl_;
}

std::shared_ptr<AclDevice> ConnectionManagerBase::GetAclEntry(const UniqueID& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = acl_.find(id);
    return it == acl_.end() ? nullptr : it->second;
}

void ConnectionManagerBase::SetAclEntry(std::shared_ptr<AclDevice> record) {
    if (!record) return;
    const UniqueID id = record->GetUniqueID();
    std::lock_guard<std::mutex> lock(mutex_);
    acl_[id].swap(record);  // the replaced record is released after the lock
}

void ConnectionManagerBase::AddDeviceToACL(std::shared_ptr<IDevice> device) {
    const UniqueID id = device->GetUniqueID();
    std::shared_ptr<AclDevice> record = device->CreateAclDevice();
    if (!record) throw std::logic_error("AddDeviceToACL: the device made no ACL record");
    std::shared_ptr<AclDevice> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(acl_[id], record);
    }

    std::shared_ptr<AclDevice> stored;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stored = AtOrThrow(acl_, id);
    }
    try {
        commandSender_->SaveAcl(*stored);
    } catch (...) {
        // The bus driver did not take the record: a first approval is forgotten, a re-approval
        // keeps the record (and key) it had before.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = acl_.find(id);
            if (it != acl_.end() && it->second == record) {
                if (previous)
                    it->second = previous;
                else
                    acl_.erase(it);
            }
        }
        if (!previous && !DeleteAclSubkey(id))
            WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::AddDeviceToACL",
                               __LINE__, "Failed to remove device from the registry");
        throw;
    }
}

bool ConnectionManagerBase::RemoveDeviceFromACL(const UniqueID& id) {
    if (!DeleteAclSubkey(id)) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::RemoveDeviceFromACL",
                           __LINE__, "Failed to remove device from the registry");
        return false;
    }
    std::shared_ptr<AclDevice> record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = acl_.find(id);
        if (it != acl_.end()) {
            record = std::move(it->second);
            acl_.erase(it);
        }
    }
    return true;
}

void ConnectionManagerBase::RemoveFromACL(std::shared_ptr<IDevice> device) {
    RemoveDeviceFromACL(device->GetUniqueID());
}

void ConnectionManagerBase::InitACL() {
    std::unique_ptr<RegistrySerializer<AclDevice>::RecordMap> records;
    try {
        records = RegistrySerializer<AclDevice>::LoadKeys(DevicesKey(), L"");
    } catch (const std::exception& e) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::InitACL", __LINE__,
                           "Failed to load the Devices ACL from registry: %s", e.what());
        return;
    }
    for (auto& [name, record] : *records) {
        try {
            if (!record) continue;
            const UniqueID id(name);
            record->SetUniqueID(id);
            std::lock_guard<std::mutex> lock(mutex_);
            acl_[id] = record;
        } catch (const std::exception& e) {
            // A subkey whose name is no identifier: skipped, the others load.
            WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::InitACL", __LINE__,
                               "Failed to load the Devices ACL from registry: %s", e.what());
        }
    }
}

DeviceKey ConnectionManagerBase::GetRemoteComputerKey(const UniqueID& id) {
    try {
        const auto record = RegistrySerializer<RemoteComputerKey>::Load(ComputersKey(), id.ToString());
        return DeviceKey(record->GetKey());
    } catch (const std::exception&) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::GetRemoteComputerKey",
                           __LINE__, "Failed to load the remote computer's key from the registry");
        throw;
    }
}
