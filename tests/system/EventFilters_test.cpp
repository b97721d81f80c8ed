// Event subscriptions of several clients of the service started by the SCM: what one client asks
// for decides only what that client receives.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/installed_service.h"
#include "common/numbered_device.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/wmi.h"
#include "platform/wmi_codes.h"
#include "xlbus/BusDriver.h"

namespace {

using platform::Bstr;
using platform::ComPtr;
using servicetest::Caller;

class EventFiltersTest : public servicetest::InstalledServiceTest {
protected:
    ComPtr<testwmi::CountingSink> Subscribe(Caller caller, const wchar_t* query) {
        auto services = Connect(caller);
        auto sink = ComPtr<testwmi::CountingSink>::Adopt(new testwmi::CountingSink);
        Bstr lang(L"WQL"), text(query);
        subscribed.push_back(
            services->ExecNotificationQueryAsync(lang.get(), text.get(), 0, nullptr, sink.Get()));
        clients.push_back(services);
        sinks.push_back(sink);
        return sink;
    }
    void ReleaseClients() override {
        for (std::size_t i = 0; i < clients.size(); ++i) clients[i]->CancelAsyncCall(sinks[i].Get());
        sinks.clear();
        clients.clear();
    }

    std::vector<HRESULT> subscribed;
    std::vector<ComPtr<IWbemServices>> clients;
    std::vector<ComPtr<testwmi::CountingSink>> sinks;
};

// A standard user subscribes first with conditions that cannot hold for the events; the application
// still gets the prompt for a device plugged in afterwards.
TEST_F(EventFiltersTest, AStandardUsersFilterKeepsNoEventFromTheApplication) {
    StartService();
    auto unknown =
        Subscribe(Caller::StandardUser, L"SELECT * FROM VylTopologyChange WHERE SomeProperty = 'abc'");
    auto mistyped =
        Subscribe(Caller::StandardUser, L"SELECT * FROM VylTopologyChange WHERE PortsBitmap = 'abc'");
    auto application = Subscribe(Caller::Elevated, L"SELECT * FROM VylTopologyChange");
    // The core refuses an unknown property at once; a mistyped constant reaches the provider.
    EXPECT_EQ(subscribed[0], WBEM_E_INVALID_QUERY);
    EXPECT_EQ(subscribed[1], WBEM_S_NO_ERROR);
    EXPECT_EQ(subscribed[2], WBEM_S_NO_ERROR);

    StartController().Plug(1, testdevices::Dock(1));
    bus->WaitIdle();
    EXPECT_TRUE(bus->WaitUntil([&] { return application->Received() > 0; }));
    platform::wmi::WaitForIdle();
    EXPECT_EQ(mistyped->Received(), 0);
    EXPECT_EQ(unknown->Received(), 0);
}

}  // namespace
