// Settings changes that follow each other faster than the controller's power cycle, through the
// WMI core against the service started by the SCM: once the last put has settled, the firmware,
// the connection manager and the saved record hold the same settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "common/installed_service.h"
#include "core/ServiceConstants.h"
#include "platform/registry.h"
#include "platform/wmi_codes.h"

namespace {

namespace sx = sim::xlbus;
using platform::Bstr;
using platform::ComPtr;
using platform::Variant;
using servicetest::Caller;

struct Settings {
    bool certifiedOnly = false;
    bool overrideFirstDepth = true;
    bool operator==(const Settings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Settings& s) {
    return out << "{certified only " << s.certifiedOnly << ", override first depth " << s.overrideFirstDepth
               << "}";
}

class SettingsPuts : public servicetest::InstalledServiceTest {
protected:
    static HRESULT Put(IWbemServices* s, Settings settings) {
        ComPtr<IWbemClassObject> cls, inst;
        Bstr className(L"VylSettings");
        if (FAILED(s->GetObject(className.get(), 0, nullptr, cls.GetAddressOf(), nullptr))) return E_FAIL;
        cls->SpawnInstance(0, inst.GetAddressOf());
        Variant name(L"Default"), a(settings.certifiedOnly), b(settings.overrideFirstDepth);
        inst->Put(L"InstanceName", 0, name.get(), 0);
        inst->Put(L"CertifiedOnly", 0, a.get(), 0);
        inst->Put(L"OverrideFirstDepth", 0, b.get(), 0);
        return s->PutInstance(inst.Get(), 0, nullptr, nullptr);
    }
    // What the connection manager serves.
    static std::optional<Settings> Served(IWbemServices* s) {
        ComPtr<IWbemClassObject> object;
        Bstr path(L"VylSettings.InstanceName=\"Default\"");
        if (FAILED(s->GetObject(path.get(), 0, nullptr, object.GetAddressOf(), nullptr))) return std::nullopt;
        auto flag = [&](const wchar_t* name) {
            Variant v;
            object->Get(name, 0, v.get(), nullptr, nullptr);
            return v->vt == VT_BOOL && v->boolVal != 0;
        };
        return Settings{flag(L"CertifiedOnly"), flag(L"OverrideFirstDepth")};
    }
    static std::optional<Settings> Saved() {
        const std::wstring key = std::wstring(kServiceKey) + L"\\Kelvo_WMI::VylSettings_impl\\Default";
        auto value = [&](const wchar_t* name) -> std::optional<bool> {
            DWORD data = 0, size = sizeof data;
            if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &data,
                             &size) != ERROR_SUCCESS)
                return std::nullopt;
            return data != 0;
        };
        auto a = value(L"CertifiedOnly"), b = value(L"OverrideFirstDepth");
        if (!a || !b) return std::nullopt;
        return Settings{*a, *b};
    }
    static Settings Firmware(const sx::Firmware& fw) {
        const sx::FirmwareSettings s = fw.Settings();
        return Settings{!s.acceptsUncertified, s.overrideFirstDepth};
    }
    // Waits until the three agree on `expected` and the service is done with power cycles.
    void ExpectSettled(IWbemServices* s, const sx::Firmware& fw, Settings expected) {
        const bool settled = bus->WaitUntil([&] {
            return Firmware(fw) == expected && Served(s) == expected && Saved() == expected &&
                   State() == SERVICE_RUNNING;
        });
        EXPECT_TRUE(settled) << "firmware " << Firmware(fw) << ", served " << Served(s).value_or(Settings{})
                             << ", saved " << Saved().value_or(Settings{}) << ", expected " << expected;
    }
};

TEST_F(SettingsPuts, TwoQuickPutsFromOneClientEndOnTheSecond) {
    StartService();
    sx::Firmware& fw = StartController();
    auto admin = Connect(Caller::Elevated);
    ASSERT_EQ(Put(admin.Get(), {true, false}), WBEM_S_NO_ERROR);
    ASSERT_EQ(Put(admin.Get(), {true, true}), WBEM_S_NO_ERROR);
    ExpectSettled(admin.Get(), fw, {true, true});
}

TEST_F(SettingsPuts, ConcurrentClientsEndOnOneOfTheirPuts) {
    StartService();
    sx::Firmware& fw = StartController();
    const std::array<Settings, 4> puts{{{true, false}, {true, true}, {false, false}, {true, false}}};
    std::array<ComPtr<IWbemServices>, 4> clients;
    for (auto& c : clients) c = Connect(Caller::Elevated);
    std::vector<std::thread> threads;
    std::array<HRESULT, 4> results{};
    for (size_t i = 0; i < puts.size(); ++i)
        threads.emplace_back([&, i] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            results[i] = Put(clients[i].Get(), puts[i]);
            CoUninitialize();
        });
    for (auto& t : threads) t.join();
    for (HRESULT hr : results) EXPECT_EQ(hr, WBEM_S_NO_ERROR);
    // Whichever put came last decides; the three agree on it.
    const bool agreed = bus->WaitUntil([&] {
        auto saved = Saved();
        return saved && Firmware(fw) == *saved && Served(clients[0].Get()) == saved &&
               State() == SERVICE_RUNNING;
    });
    EXPECT_TRUE(agreed) << "firmware " << Firmware(fw) << ", served "
                        << Served(clients[0].Get()).value_or(Settings{}) << ", saved "
                        << Saved().value_or(Settings{});
    EXPECT_NE(std::find(puts.begin(), puts.end(), Saved().value_or(Settings{false, true})), puts.end());
}

}  // namespace
