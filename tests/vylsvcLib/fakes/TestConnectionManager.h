// The connection-manager base (with the operations of other areas refused) over
// recording fakes, and its protected topology helpers opened to tests. The driver-event handlers of
// controllers, endpoint devices and peers are the base's own.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "BaseConnectionManager.h"
#include "fakes/RecordingCommandSender.h"
#include "fakes/RecordingNotifier.h"

class TestConnectionManager : public BaseConnectionManager {
public:
    TestConnectionManager(
        std::shared_ptr<RecordingNotifier> notifierFake = std::make_shared<RecordingNotifier>(),
        std::shared_ptr<RecordingCommandSender> senderFake = std::make_shared<RecordingCommandSender>())
        : BaseConnectionManager(notifierFake, senderFake),
          notifier(std::move(notifierFake)),
          sender(std::move(senderFake)) {}

    using ConnectionManagerBase::EraseController;
    using ConnectionManagerBase::FindController;
    using ConnectionManagerBase::GetStopServiceCallback;
    using ConnectionManagerBase::StoreController;
    using ConnectionManagerBase::TakeControllers;

    const std::shared_ptr<RecordingNotifier> notifier;
    const std::shared_ptr<RecordingCommandSender> sender;
    std::atomic<int> initAclCalls{0};
    std::atomic<int> driverCommands{0};

    void InitACL() override {
        ++initAclCalls;
        ConnectionManagerBase::InitACL();
    }
    void SendDriverCommand(unsigned command, std::wstring) override {
        ++driverCommands;
        sender->SendDriverCommand(command);
    }
};
