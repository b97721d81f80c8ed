// The application's firmware calls: the service started by the SCM against the simulated bus
// driver, SdkVylController called through the platform's WMI core. The machine clock runs fast,
// so the update's pauses and the 60 s answer time-out take milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/installed_service.h"
#include "ServiceCreators.h"
#include "ServiceHost.h"
#include "Verbs.h"
#include "core/DetachedThreads.h"
#include "core/ServiceConstants.h"
#include "platform/com.h"
#include "platform/machine.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi_codes.h"
#include "topology/ConnectionManagerFactory.h"
#include "xlbus/BusDriver.h"

namespace {

namespace sx = sim::xlbus;
using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

constexpr const wchar_t* kCtrl = L"ctrl0";
constexpr const wchar_t* kPath = L"SdkVylController.ControllerId=\"ctrl0\"";

std::vector<std::uint8_t> Pattern(size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 5 * i + (i >> 8));
    return bytes;
}
std::vector<std::uint32_t> WordsOf(const std::vector<std::uint8_t>& bytes, size_t from, size_t count) {
    std::vector<std::uint32_t> words(count);
    std::memcpy(words.data(), bytes.data() + from, 4 * count);
    return words;
}

using servicetest::Caller;

Variant Bytes(const std::vector<std::uint8_t>& bytes) {
    Variant v;
    VARIANT* raw = v.ReleaseAndGet();
    raw->vt = VT_ARRAY | VT_UI1;
    raw->parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(raw->parray, &data);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(raw->parray);
    return v;
}

// The outputs of one method call.
struct Outputs {
    HRESULT hr = E_FAIL;
    long returnValue = -1;
    long nvmVersion = -1;
    std::vector<std::uint8_t> data;
};

class SdkVylControllerTest : public servicetest::InstalledServiceTest {
protected:
    void SetUp() override {
        Install(0.01);
        StartService();
        sx::FirmwareSettings settings;
        settings.ports = 4;
        fw = &bus->StartController(kCtrl, settings);
        bus->WaitIdle();
        nvm = Pattern(1 << 20, 0x29);
        fw->SetNvm(nvm);
        admin = Connect(Caller::Elevated);
    }
    void ReleaseClients() override { admin.Reset(); }

    static size_t Count(IWbemServices* s) {
        ComPtr<IEnumWbemClassObject> e;
        Bstr lang(L"WQL"), q(L"SELECT * FROM SdkVylController");
        if (FAILED(s->ExecQuery(lang.get(), q.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, e.GetAddressOf())))
            return 0;
        size_t n = 0;
        for (;;) {
            ComPtr<IWbemClassObject> item;
            ULONG got = 0;
            e->Next(WBEM_INFINITE, 1, item.GetAddressOf(), &got);
            if (got == 0) return n;
            ++n;
        }
    }
    // Calls `method` on the instance at `path` with the inputs given.
    static Outputs Call(IWbemServices* s, const std::wstring& path, const wchar_t* method,
                        const std::vector<std::pair<const wchar_t*, Variant>>& inputs) {
        Outputs o;
        ComPtr<IWbemClassObject> cls, sig, in, out;
        Bstr className(L"SdkVylController");
        if (FAILED(s->GetObject(className.get(), 0, nullptr, cls.GetAddressOf(), nullptr))) return o;
        cls->GetMethod(method, 0, sig.GetAddressOf(), nullptr);
        if (sig) {
            sig->SpawnInstance(0, in.GetAddressOf());
            for (const auto& [name, value] : inputs) in->Put(name, 0, const_cast<VARIANT*>(value.get()), 0);
        }
        Bstr p(path), m(method);
        o.hr = s->ExecMethod(p.get(), m.get(), 0, nullptr, in.Get(), out.GetAddressOf(), nullptr);
        if (FAILED(o.hr) || !out) return o;
        Variant rv, version, data;
        if (SUCCEEDED(out->Get(L"ReturnValue", 0, rv.get(), nullptr, nullptr)) && rv->vt == VT_I4)
            o.returnValue = rv->lVal;
        if (SUCCEEDED(out->Get(L"NvmVersion", 0, version.get(), nullptr, nullptr)) &&
            (version->vt == VT_I4 || version->vt == VT_UI4))
            o.nvmVersion = static_cast<long>(version->lVal);
        if (SUCCEEDED(out->Get(L"data", 0, data.get(), nullptr, nullptr)) &&
            data->vt == (VT_ARRAY | VT_UI1)) {
            LONG upper = -1;
            SafeArrayGetUBound(data->parray, 1, &upper);
            void* bytes = nullptr;
            SafeArrayAccessData(data->parray, &bytes);
            o.data.assign(static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes) + upper + 1);
            SafeArrayUnaccessData(data->parray);
        }
        return o;
    }
    static Outputs Update(IWbemServices* s, const std::vector<std::uint8_t>& image, std::uint32_t size) {
        std::vector<std::pair<const wchar_t*, Variant>> inputs;
        inputs.emplace_back(L"Buffer", Bytes(image));
        inputs.emplace_back(L"BufferSize", Variant(static_cast<std::int32_t>(size)));
        return Call(s, kPath, L"UpdateFirmware", inputs);
    }
    static Outputs Read(IWbemServices* s, const std::wstring& path, std::uint32_t offset) {
        std::vector<std::pair<const wchar_t*, Variant>> inputs;
        inputs.emplace_back(L"offset", Variant(static_cast<std::int32_t>(offset)));
        inputs.emplace_back(L"length", Variant(static_cast<std::int32_t>(16)));
        return Call(s, path, L"ReadFirmware", inputs);
    }

    sx::Firmware* fw = nullptr;
    std::vector<std::uint8_t> nvm;
    ComPtr<IWbemServices> admin;
};

TEST_F(SdkVylControllerTest, TheApplicationUpdatesTheFirmwareAndTheServiceKeepsRunning) {
    ASSERT_EQ(Count(admin.Get()), 1u);
    sx::AnswerKnobs busy;
    busy.busyAnswers = 2;  // the authentication answers 4, 4, then 0
    fw->SetKnobs(busy);
    const std::vector<std::uint8_t> image = Pattern(8192 + 148, 0x61);
    const Outputs o = Update(admin.Get(), image, static_cast<std::uint32_t>(image.size()));
    ASSERT_EQ(o.hr, WBEM_S_NO_ERROR);
    EXPECT_EQ(o.returnValue, 0);
    EXPECT_EQ(fw->CssHeader(), WordsOf(image, 16, 32));
    for (std::uint32_t w = 0; w < 37; ++w) ASSERT_EQ(fw->NvmWord(w), WordsOf(image, 8192 + 4 * w, 1)[0]) << w;
    EXPECT_EQ(fw->PowerCycles(), 1u);
    // The controller came back from its restart, and the service with the only controller runs on.
    bus->WaitIdle();
    EXPECT_TRUE(bus->WaitUntil([&] { return Count(admin.Get()) == 1; }));
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(Read(admin.Get(), kPath, 0x40).data,
              std::vector<std::uint8_t>(image.begin() + 8192 + 0x40, image.begin() + 8192 + 0x44));
}

TEST_F(SdkVylControllerTest, ARefusedImageLeavesTheControllerRunning) {
    const std::vector<std::uint8_t> image = Pattern(8192 + 148, 0x61);
    const Outputs o = Update(admin.Get(), image, static_cast<std::uint32_t>(image.size() + 4));
    ASSERT_EQ(o.hr, WBEM_S_NO_ERROR);
    EXPECT_EQ(o.returnValue, 2);
    EXPECT_EQ(fw->PowerCycles(), 0u);
    EXPECT_TRUE(fw->CssHeader().empty());
}

TEST_F(SdkVylControllerTest, NvmVersionAndWordsOfTheNvm) {
    const Outputs version = Call(admin.Get(), kPath, L"GetCurrentNvmVersion", {});
    ASSERT_EQ(version.hr, WBEM_S_NO_ERROR);
    EXPECT_EQ(version.returnValue, 0);
    EXPECT_EQ(version.nvmVersion, nvm[0x9]);  // the driver's NVM version offset

    // The word holding the byte at 0x1006; "length" has no effect.
    const Outputs word = Read(admin.Get(), kPath, 0x1006);
    ASSERT_EQ(word.hr, WBEM_S_NO_ERROR);
    EXPECT_EQ(word.returnValue, 0);
    EXPECT_EQ(word.data, std::vector<std::uint8_t>(nvm.begin() + 0x1004, nvm.begin() + 0x1008));
    // Beyond the firmware's NVM the read fails.
    EXPECT_EQ(Read(admin.Get(), kPath, 0x200000).returnValue, 1);

    // An id no controller has is not found, for reading it and for its methods.
    ComPtr<IWbemClassObject> object;
    Bstr unknown(L"SdkVylController.ControllerId=\"ctrl9\"");
    EXPECT_EQ(admin->GetObject(unknown.get(), 0, nullptr, object.GetAddressOf(), nullptr), WBEM_E_NOT_FOUND);
    EXPECT_EQ(Read(admin.Get(), L"SdkVylController.ControllerId=\"ctrl9\"", 0x1006).hr, WBEM_E_NOT_FOUND);
}

TEST_F(SdkVylControllerTest, OnlyPrivilegedCallersReachTheFirmware) {
    const struct Case {
        const char* name;
        Caller caller;
        HRESULT expected;
    } cases[] = {
        {"standard user", Caller::StandardUser, WBEM_E_ACCESS_DENIED},
        {"administrator, not elevated", Caller::AdminNotElevated, WBEM_E_ACCESS_DENIED},
        {"elevated administrator", Caller::Elevated, WBEM_S_NO_ERROR},
    };
    const std::vector<std::uint8_t> refused(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connect(c.caller);
        EXPECT_EQ(Count(client.Get()), 1u);  // everyone lists the controllers
        EXPECT_EQ(Read(client.Get(), kPath, 0x1006).hr, c.expected);
        EXPECT_EQ(Call(client.Get(), kPath, L"GetCurrentNvmVersion", {}).hr, c.expected);
        EXPECT_EQ(Update(client.Get(), refused, 16).hr, c.expected);
    }
    EXPECT_EQ(fw->PowerCycles(), 0u);
}

}  // namespace
