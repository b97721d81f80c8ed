// The service's own connection manager for the end-to-end tests, with the base's protected
// lookups opened for assertions and a notifier that records what the application would be told.
#pragma once

#include <memory>

#include "topology/WindowsConnectionManager.h"
#include "vylsvcLib/fakes/RecordingNotifier.h"

class SystemConnectionManager : public WindowsConnectionManager {
public:
    SystemConnectionManager(std::shared_ptr<RecordingNotifier> notifierRecord,
                            std::shared_ptr<IControllerCommandSender> sender)
        : WindowsConnectionManager(notifierRecord, std::move(sender)), notifier(std::move(notifierRecord)) {}

    using ConnectionManagerBase::FindController;
    using ConnectionManagerBase::IsPowerCyclePending;
    using ConnectionManagerBase::SetPowerCyclePending;
    using ConnectionManagerBase::StoreController;

    const std::shared_ptr<RecordingNotifier> notifier;
};
