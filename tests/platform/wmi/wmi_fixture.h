// Shared set-up of the WMI core tests: a fresh machine, COM, a small schema and a connection.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/oleauto.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "common/wmi_client.h"

namespace wmitest {

using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

// Every CIM type, keys, methods, a stored class and an event class of a provider.
inline constexpr const wchar_t* kSchema =
    LR"(
#pragma namespace("\\\\.\\root\\Test")
// Served by the test provider.
[dynamic, provider("TestProvider")]
class TestDevice
{
    [key] string Id;
    uint32 Level = 2;
    uint64 Big;
    sint64 Signed64;
    sint32 Signed32;
    sint16 Small;
    uint16 Port;
    uint8 Depth;
    sint8 Tiny;
    char16 Letter;
    boolean Flag = TRUE;
    datetime When;
    real32 Ratio32;
    real64 Ratio;
    string Tags[];
    uint8 Bytes[];
    uint32 Words[];
    uint64 Longs[];
    boolean Flags[];
    TestPart Part;
    [static, Implemented] uint32 Reset([in] uint32 Mode, [in, out] string Note, [out] uint8 Data[]);
    void Ping();  // not [Implemented]: never runs
};

class TestPart
{
    string Label;
};

// Kept by the core itself.
class Stored
{
    [key] string Name;
    [key] uint32 Slot;
    string Value;
};

[singleton] class Settings { uint32 Mode; };

[dynamic, provider("TestProvider")]
class TestEvent : __ExtrinsicEvent
{
    string Id;
    uint32 Code;
};

class TestSubEvent : TestEvent
{
    uint8 Extra;
};
)";

// Gives each test a new machine with the schema compiled into it, so classes and instances do not
// carry over between tests. Connections are made on demand, which leaves a test free to prepare
// things first.
class WmiTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        platform::wmi::MofResult r;
        // Needs COM up and the new machine in place. On failure the compiler's line and message
        // are printed and the test body is skipped.
        ASSERT_EQ(platform::wmi::CompileMof(kSchema, &r), WBEM_S_NO_ERROR) << r.line << ": " << r.message;
    }
    void TearDown() override {
        // Interface pointers have to be released while COM is still initialised, so this precedes
        // CoUninitialize.
        services_.Reset();
        CoUninitialize();
    }

    static ComPtr<IWbemServices> Connect(const wchar_t* nspace = L"root\\Test") {
        return testwmi::Connect(nspace);
    }

    // Connects on first use and keeps the connection. The pointer is borrowed from services_ and
    // ends with TearDown.
    IWbemServices* Services() {
        if (!services_) services_ = Connect();
        return services_.Get();
    }

    // A failed lookup is reported but does not stop the test; the result is then null, which Spawn
    // checks for.
    ComPtr<IWbemClassObject> Class(const wchar_t* name) {
        ComPtr<IWbemClassObject> cls;
        Bstr path(name);
        EXPECT_EQ(Services()->GetObject(path.get(), 0, nullptr, cls.GetAddressOf(), nullptr), WBEM_S_NO_ERROR)
            << name;
        return cls;
    }

    ComPtr<IWbemClassObject> Spawn(const wchar_t* className) {
        ComPtr<IWbemClassObject> inst;
        auto cls = Class(className);
        if (cls) {
            EXPECT_EQ(cls->SpawnInstance(0, inst.GetAddressOf()), WBEM_S_NO_ERROR);
        }
        return inst;
    }

    ComPtr<IWbemServices> services_;
};

// A missing property, a null value and a non-string all give the marker "<not text>", which keeps
// them apart from an empty string.
inline std::wstring GetText(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    if (FAILED(o->Get(name, 0, v.get(), nullptr, nullptr)) || v.vt() != VT_BSTR) return L"<not text>";
    return v->bstrVal ? std::wstring(v->bstrVal) : std::wstring();
}

inline HRESULT PutVariant(IWbemClassObject* o, const wchar_t* name, Variant v) {
    // The final 0 names no CIM type, leaving the type declared by the class in force.
    return o->Put(name, 0, v.get(), 0);
}

}  // namespace wmitest
