// What the registry hands fired events to: each provider object with event subscriptions.
#pragma once

#include <string>

#include "reflection/Object.h"

namespace kelvo::wmi {

class EventConsumer {
public:
    virtual void Send(const std::wstring& className, reflection::object& event) = 0;
    // A dispatch holds a reference while it sends outside the registry's lock. TryAddConsumerRef
    // fails for a consumer whose last reference is already gone (it is being destroyed).
    virtual bool TryAddConsumerRef() = 0;
    virtual void ReleaseConsumerRef() = 0;

protected:
    ~EventConsumer() = default;
};

}  // namespace kelvo::wmi
