// The rejection list and the ACL of the connection manager.
#include "ConnectionManagerBase.h"

bool ConnectionManagerBase::IsInRejectionList(const UniqueID& id) {
    // mutex_ guards the rejection list, the ACL and the controllers map. It is not recursive, so
    // these methods must not be called while it is held.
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
