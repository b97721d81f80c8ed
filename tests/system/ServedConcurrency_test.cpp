// Application requests on several threads while driver events change the topology underneath.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "SystemFixture.h"
#include "WMI/ServedClasses.h"

namespace systemtest {
namespace {

using ServedConcurrency = SystemFixture;

TEST_F(ServedConcurrency, RequestsWhileDevicesComeAndGo) {
    sx::Firmware& fw = Start(1);
    std::set<std::wstring> known;
    for (std::uint32_t n = 1; n <= 3; ++n) known.insert(ServiceId(n).ToString());

    std::atomic<bool> done{false};
    std::atomic<int> listed{0};
    std::atomic<int> unknown{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
        clients.emplace_back([&, t] {
            while (!done.load()) {
                try {
                    for (auto& o : Kelvo_WMI::Device::GetAll()) {
                        auto id = boost::any_cast<std::wstring>(o->GetPropertyValue(L"UUID"));
                        if (!known.count(id)) ++unknown;
                        ++listed;
                        auto& device = dynamic_cast<Device_impl&>(*o);
                        if (t == 0) device.UserDecision(1);
                        if (t == 1) device.SetUserNotified(2);
                    }
                    Kelvo_WMI::Device::GetObject(ServiceId(2).ToString());
                    Kelvo_WMI::AclEntry::GetAll();
                    Kelvo_WMI::VylControllerDetails::GetAll();
                    Kelvo_WMI::VylSettings::GetAll();
                } catch (const std::exception&) {
                    // A device that went between the listing and the call: the request fails alone.
                }
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        for (std::uint32_t n = 1; n <= 3; ++n) fw.Plug(n % 2, Dock(n));
        Idle();
        fw.Unplug(0, 1);
        fw.Unplug(1, 1);
        Idle();
    }
    done = true;
    for (auto& c : clients) c.join();
    Idle();
    EXPECT_GT(listed.load(), 0);
    EXPECT_EQ(unknown.load(), 0);
}

}  // namespace
}  // namespace systemtest
