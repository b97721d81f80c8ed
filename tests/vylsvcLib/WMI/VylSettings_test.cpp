// Settings puts against each other: each compares with the record the one before it saved.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "WMI/VylSettings.h"
#include "core/ServiceConstants.h"
#include "fakes/TestConnectionManager.h"
#include "persistence/RegistrySerializer.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "topology/ConnectionManagerFactory.h"

namespace {

using Records = RegistrySerializer<Kelvo_WMI::VylSettings_impl>;

// The first settings command waits in the send until the test lets it go.
class HeldSendManager : public TestConnectionManager {
public:
    void SendDriverCommand(unsigned command, std::wstring id) override {
        std::unique_lock<std::mutex> lock(mutex);
        const bool first = ++sends == 1;
        changed.notify_all();
        if (first) changed.wait(lock, [this] { return released; });
        lock.unlock();
        TestConnectionManager::SendDriverCommand(command, std::move(id));
    }
    // True when a second send started within `wait`.
    bool SecondSendWithin(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, wait, [this] { return sends >= 2; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool FirstSendStarted() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return sends >= 1; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int sends = 0;
    bool released = false;
};

std::shared_ptr<kelvo::wmi::reflection::object> Put(bool certifiedOnly, bool overrideFirstDepth) {
    auto put = Kelvo_WMI::VylSettings::CreateEmptyInstance();
    auto& settings = dynamic_cast<Kelvo_WMI::VylSettings_impl&>(*put);
    settings.SetCertifiedOnly(certifiedOnly);
    settings.SetOverrideFirstDepth(overrideFirstDepth);
    return put;
}

TEST(VylSettingsPuts, ASecondPutComparesWithWhatTheFirstSaved) {
    platform::testing::FreshMachine();
    platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
    auto manager = std::make_shared<HeldSendManager>();
    ConnectionManagerFactory::Reset();
    ConnectionManagerFactory::SetInstance(manager);
    Kelvo_WMI::VylSettings_impl saved;
    saved.SetCertifiedOnly(true);
    saved.SetOverrideFirstDepth(false);
    Records::Save(kServiceKey, saved);

    // Two clients put the same new settings; the first is still sending them when the second comes.
    std::thread first([] { Kelvo_WMI::VylSettings::PutObject(Put(false, true)); });
    ASSERT_TRUE(manager->FirstSendStarted());
    std::thread second([] { Kelvo_WMI::VylSettings::PutObject(Put(false, true)); });
    EXPECT_FALSE(manager->SecondSendWithin(std::chrono::milliseconds(300)));
    manager->Release();
    first.join();
    second.join();

    // The second found them saved: one command went to the firmware.
    std::vector<std::uint32_t> commands;
    for (const auto& call : manager->sender->Calls())
        if (call.operation == "SendDriverCommand") commands.push_back(call.values.at(0));
    EXPECT_EQ(commands, std::vector<std::uint32_t>{0x25});
    auto record = Records::Load(kServiceKey, L"Default");
    EXPECT_FALSE(record->GetCertifiedOnly());
    EXPECT_TRUE(record->GetOverrideFirstDepth());
    ConnectionManagerFactory::Reset();
}

}  // namespace
