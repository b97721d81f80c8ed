// The connection manager of the end-to-end tests: the host tool's stand-in over the real command
// sender, with a notifier that records what the application would be told.
#pragma once

#include <memory>

#include "HostConnectionManager.h"
#include "vylsvcLib/fakes/RecordingNotifier.h"

class SystemConnectionManager : public HostConnectionManager {
public:
    SystemConnectionManager(std::shared_ptr<RecordingNotifier> notifierRecord,
                            std::shared_ptr<IControllerCommandSender> sender)
        : HostConnectionManager(notifierRecord, std::move(sender)), notifier(std::move(notifierRecord)) {}

    const std::shared_ptr<RecordingNotifier> notifier;
};
