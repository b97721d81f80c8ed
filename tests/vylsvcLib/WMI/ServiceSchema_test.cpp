#include "WMI/ServiceSchema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/strings.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi_codes.h"
#include "common/wmi_client.h"

namespace {

using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

class ServiceSchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        platform::wmi::MofResult result;
        ASSERT_EQ(CompileServiceSchema(&result), WBEM_S_NO_ERROR) << result.line << ": " << result.message;
        services = testwmi::Connect(L"root\\Kelvo\\Veyralink");
        ASSERT_TRUE(services);
    }
    void TearDown() override {
        services.Reset();
        CoUninitialize();
    }

    ComPtr<IWbemClassObject> Class(const wchar_t* name) {
        ComPtr<IWbemClassObject> cls;
        Bstr path(name);
        EXPECT_EQ(services->GetObject(path.get(), 0, nullptr, cls.GetAddressOf(), nullptr), WBEM_S_NO_ERROR)
            << name;
        return cls;
    }
    static std::vector<std::wstring> Names(IWbemClassObject* object, LONG flags) {
        SAFEARRAY* names = nullptr;
        std::vector<std::wstring> result;
        if (FAILED(object->GetNames(nullptr, flags, nullptr, &names))) return result;
        platform::SafeArrayPtr holder(names);
        LONG upper = -1;
        SafeArrayGetUBound(names, 1, &upper);
        for (LONG i = 0; i <= upper; ++i) {
            BSTR name = nullptr;
            SafeArrayGetElement(names, &i, &name);
            result.emplace_back(name ? name : L"");
            SysFreeString(name);
        }
        return result;
    }
    static CIMTYPE TypeOf(IWbemClassObject* object, const wchar_t* property) {
        CIMTYPE type = 0;
        EXPECT_EQ(object->Get(property, 0, nullptr, &type, nullptr), WBEM_S_NO_ERROR) << property;
        return type;
    }

    ComPtr<IWbemServices> services;
};

// Each served class: its key, and every property with the CIM type its values are served as.
TEST_F(ServiceSchemaTest, ClassesKeysAndPropertyTypes) {
    struct Property {
        const wchar_t* name;
        CIMTYPE type;
    };
    struct Case {
        const wchar_t* className;
        const wchar_t* key;
        std::vector<Property> properties;
    };
    const Case cases[] = {
        {L"AclEntry",
         L"UUID",
         {{L"UUID", CIM_STRING},
          {L"Vendor", CIM_STRING},
          {L"Model", CIM_STRING},
          {L"ComputerName", CIM_STRING},
          {L"SecurityLevel", CIM_UINT32}}},
        {L"Device",
         L"UUID",
         {{L"UUID", CIM_STRING},
          {L"ControllerId", CIM_STRING},
          {L"Vendor", CIM_STRING},
          {L"Model", CIM_STRING},
          {L"ComputerName", CIM_STRING},
          {L"PortNum", CIM_UINT32},
          {L"PositionInChain", CIM_UINT32},
          {L"DeviceState", CIM_UINT32},
          {L"DevicePower", CIM_UINT32},
          {L"DeviceType", CIM_UINT32},
          {L"Errors", CIM_UINT8},
          {L"Warnings", CIM_UINT8},
          {L"UserNotified", CIM_UINT8},
          {L"IsTunneled", CIM_BOOLEAN}}},
        {L"SdkVylController", L"ControllerId", {{L"ControllerId", CIM_STRING}}},
        {L"VylControllerDetails",
         L"InstanceName",
         {{L"InstanceName", CIM_STRING},
          {L"FWVersion", CIM_STRING},
          {L"DriverVersion", CIM_STRING},
          {L"SecurityLevel", CIM_UINT32}}},
        {L"VylSettings",
         L"InstanceName",
         {{L"InstanceName", CIM_STRING},
          {L"CertifiedOnly", CIM_BOOLEAN},
          {L"OverrideFirstDepth", CIM_BOOLEAN}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << platform::WideToUtf8(c.className));
        auto cls = Class(c.className);
        ASSERT_TRUE(cls);
        EXPECT_EQ(Names(cls.Get(), WBEM_FLAG_KEYS_ONLY), std::vector<std::wstring>{c.key});
        std::vector<std::wstring> expected;
        for (const auto& p : c.properties) {
            expected.push_back(p.name);
            EXPECT_EQ(TypeOf(cls.Get(), p.name), p.type) << platform::WideToUtf8(p.name);
        }
        std::sort(expected.begin(), expected.end());
        auto declared = Names(cls.Get(), WBEM_FLAG_NONSYSTEM_ONLY);
        std::sort(declared.begin(), declared.end());
        EXPECT_EQ(declared, expected);
    }
}

// The methods: the input parameters, and the outputs with their ReturnValue.
TEST_F(ServiceSchemaTest, MethodSignatures) {
    struct Parameter {
        const wchar_t* name;
        CIMTYPE type;
    };
    struct Case {
        const wchar_t* className;
        const wchar_t* method;
        std::vector<Parameter> in;
        std::vector<Parameter> out;
    };
    const Case cases[] = {
        {L"Device", L"UserDecision", {{L"UserDecision", CIM_UINT32}}, {{L"ReturnValue", CIM_SINT32}}},
        {L"Device",
         L"SetUserNotified",
         {{L"UserNotifiedBitmap", CIM_UINT32}},
         {{L"ReturnValue", CIM_SINT32}}},
        {L"SdkVylController",
         L"UpdateFirmware",
         {{L"Buffer", CIM_UINT8 | CIM_FLAG_ARRAY}, {L"BufferSize", CIM_UINT32}},
         {{L"ReturnValue", CIM_SINT32}}},
        {L"SdkVylController",
         L"GetCurrentNvmVersion",
         {},
         {{L"NvmVersion", CIM_UINT32}, {L"ReturnValue", CIM_SINT32}}},
        {L"SdkVylController",
         L"ReadFirmware",
         {{L"offset", CIM_UINT32}, {L"length", CIM_UINT32}},
         {{L"data", CIM_UINT8 | CIM_FLAG_ARRAY}, {L"ReturnValue", CIM_SINT32}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << platform::WideToUtf8(c.method));
        auto cls = Class(c.className);
        ASSERT_TRUE(cls);
        ComPtr<IWbemClassObject> in;
        ComPtr<IWbemClassObject> out;
        ASSERT_EQ(cls->GetMethod(c.method, 0, in.GetAddressOf(), out.GetAddressOf()), WBEM_S_NO_ERROR);
        for (const auto& [side, parameters] : {std::pair{in.Get(), c.in}, std::pair{out.Get(), c.out}}) {
            if (parameters.empty()) {
                EXPECT_EQ(side, nullptr);
                continue;
            }
            ASSERT_NE(side, nullptr);
            std::vector<std::wstring> expected;
            for (const auto& p : parameters) {
                expected.push_back(p.name);
                EXPECT_EQ(TypeOf(side, p.name), p.type) << platform::WideToUtf8(p.name);
            }
            std::sort(expected.begin(), expected.end());
            auto declared = Names(side, WBEM_FLAG_NONSYSTEM_ONLY);
            std::sort(declared.begin(), declared.end());
            EXPECT_EQ(declared, expected);
        }
    }
}

TEST_F(ServiceSchemaTest, EventClasses) {
    const std::pair<const wchar_t*, std::vector<const wchar_t*>> cases[] = {
        {L"VylTopologyChange", {L"ContollderId", L"PortsBitmap"}},
        {L"VylInstableTopology", {L"InstabilityCause"}},
        {L"VylControllersDown", {}},
    };
    for (const auto& [className, properties] : cases) {
        SCOPED_TRACE(testing::Message() << platform::WideToUtf8(className));
        auto cls = Class(className);
        ASSERT_TRUE(cls);
        EXPECT_EQ(cls->InheritsFrom(L"__ExtrinsicEvent"), WBEM_S_NO_ERROR);
        for (const wchar_t* p : properties) EXPECT_NE(TypeOf(cls.Get(), p), CIM_EMPTY);
    }
    EXPECT_EQ(TypeOf(Class(L"VylTopologyChange").Get(), L"PortsBitmap"), CIM_UINT32);
    EXPECT_EQ(TypeOf(Class(L"VylTopologyChange").Get(), L"ContollderId"), CIM_STRING);
    EXPECT_EQ(TypeOf(Class(L"VylInstableTopology").Get(), L"InstabilityCause"), CIM_UINT32);
}

TEST_F(ServiceSchemaTest, CompilesAgain) {
    EXPECT_EQ(CompileServiceSchema(), WBEM_S_NO_ERROR);
}

}  // namespace
