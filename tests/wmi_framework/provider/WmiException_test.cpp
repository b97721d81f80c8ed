// Texts and codes of the framework's exceptions, and which one a failed call's HRESULT becomes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/module.h"
#include "platform/testing.h"
#include "platform/wmi_codes.h"
#include "provider/WmiException.h"

namespace {

using namespace kelvo::wmi;

struct Thrown {
    std::string type;
    HRESULT code = 0;
    std::string text;
};

Thrown Catch(const std::function<void()>& f) {
    try {
        f();
    } catch (const reflection::TypeNotFoundException& e) {
        return {"TypeNotFound", e.Code(), e.what()};
    } catch (const reflection::InvalidValueType& e) {
        return {"InvalidValueType", e.Code(), e.what()};
    } catch (const DataNotFoundException& e) {
        return {"DataNotFound", e.Code(), e.what()};
    } catch (const AccessDeniedException& e) {
        return {"AccessDenied", e.Code(), e.what()};
    } catch (const RemoteProviderFailure& e) {
        return {"RemoteProviderFailure", e.Code(), e.what()};
    } catch (const InvalidParameterException& e) {
        return {"InvalidParameter", e.Code(), e.what()};
    } catch (const CredentialsUsedOnLocalConnection& e) {
        return {"LocalCredentials", e.Code(), e.what()};
    } catch (const ServerNotAvailableException& e) {
        return {"ServerNotAvailable", e.Code(), e.what()};
    } catch (const WMIFailure& e) {
        return {"WMIFailure", e.Code(), e.what()};
    } catch (const query::WQLSyntaxError& e) {
        return {"WQLSyntaxError", e.Code(), e.what()};
    } catch (const Exception& e) {
        return {"Exception", e.Code(), e.what()};
    }
    return {"none", 0, ""};
}

class ExceptionTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::FreshMachine(); }
};

TEST_F(ExceptionTest, TextEndsInTheCode) {
    struct Case {
        std::function<void()> thrower;
        std::string type;
        unsigned code;
        std::string text;
    };
    const Case cases[] = {
        {[] { throw reflection::TypeNotFoundException(); }, "TypeNotFound", 0xC0001C8C, ": 0xc0001c8c"},
        {[] { throw reflection::InvalidValueType(); }, "InvalidValueType", 0xC0001C8C,
         "Invalid value type: 0xc0001c8c"},
        {[] { throw DataNotFoundException(); }, "DataNotFound", 0x80041002,
         "The object could not be found: 0x80041002"},
        {[] { throw DataNotFoundException(L"no gadget"); }, "DataNotFound", 0x80041002,
         "no gadget: 0x80041002"},
        {[] { throw RemoteProviderFailure(); }, "RemoteProviderFailure", 0x80041004,
         "Unexpected error in remote server: 0x80041004"},
        // Texts of the system where the message is empty.
        {[] { throw AccessDeniedException(); }, "AccessDenied", 0x80041003, "Access denied: 0x80041003"},
        {[] { throw InvalidParameterException(); }, "InvalidParameter", 0x80041008,
         "Invalid parameter: 0x80041008"},
        {[] { throw CredentialsUsedOnLocalConnection(); }, "LocalCredentials", 0x80041064,
         "User credentials cannot be used for local connections: 0x80041064"},
        {[] { throw ServerNotAvailableException(); }, "ServerNotAvailable", 0x6BA,
         "The RPC server is unavailable.: 0x6ba"},
        {[] { throw WMIFailure(L""); }, "WMIFailure", 0xC0001C8A, ": 0xc0001c8a"},
        {[] { throw WMIFailure(L"Failed to get registrar"); }, "WMIFailure", 0xC0001C8A,
         "Failed to get registrar: 0xc0001c8a"},
        {[] { throw query::WQLSyntaxError("failed to parse"); }, "WQLSyntaxError", 0xC0001C3C,
         "failed to parse: 0xc0001c3c"},
        {[] { throw query::WQLSyntaxError(); }, "WQLSyntaxError", 0xC0001C3C, ": 0xc0001c3c"},
        {[] { throw Exception(1, L""); }, "Exception", 1, ": 0x1"},
        {[] { throw Exception(kInvalidMethodParameters, L""); }, "Exception", 0x80041036,
         "Missing parameter id: 0x80041036"},
    };
    for (const auto& c : cases) {
        Thrown t = Catch(c.thrower);
        EXPECT_EQ(t.type, c.type) << c.text;
        EXPECT_EQ(static_cast<unsigned>(t.code), c.code) << c.text;
        EXPECT_EQ(t.text, c.text);
    }
    EXPECT_STREQ(query::InvalidOperatorException().what(), "");
}

TEST_F(ExceptionTest, ThrowOnFailureByCode) {
    struct Case {
        unsigned hr;
        std::string type;
        unsigned code;
        bool keepsMessage;
    };
    const Case cases[] = {
        {0x80041002, "DataNotFound", 0x80041002, true},
        {0x80041003, "AccessDenied", 0x80041003, false},
        {0x80041004, "RemoteProviderFailure", 0x80041004, false},
        {0x80041008, "InvalidParameter", 0x80041008, false},
        {0x80041064, "LocalCredentials", 0x80041064, false},
        {0x80070005, "AccessDenied", 0x80041003, false},
        {0x800706BA, "ServerNotAvailable", 0x6BA, false},
        {0x000006BA, "ServerNotAvailable", 0x6BA, false},
        {0x80041017, "Exception", 0x80041017, true},
        {1, "Exception", 1, true},
    };
    for (const auto& c : cases) {
        Thrown t = Catch([&] { ThrowOnFailure(static_cast<HRESULT>(c.hr), L"the caller's words"); });
        EXPECT_EQ(t.type, c.type) << std::hex << c.hr;
        EXPECT_EQ(static_cast<unsigned>(t.code), c.code) << std::hex << c.hr;
        EXPECT_EQ(t.text.find("the caller's words") != std::string::npos, c.keepsMessage) << t.text;
    }
    EXPECT_EQ(Catch([] { ThrowOnFailure(0, L"x"); }).type, "none");
    EXPECT_EQ(Catch([] { ThrowOnFailure(WBEM_E_NOT_FOUND, L""); }).text,
              "The object could not be found: 0x80041002");
}

TEST_F(ExceptionTest, TextsKeepCharactersOutsideAscii) {
    const std::wstring message = L"Gerät \u00fcber \u65e5\u672c \U0001F600";
    std::string utf8 = WideToUtf8(message);
    EXPECT_EQ(utf8,
              "Ger\xc3\xa4t \xc3\xbc"
              "ber \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(Utf8ToWide(utf8), message);
    EXPECT_EQ(std::string(WMIFailure(message).what()), utf8 + ": 0xc0001c8a");
    EXPECT_EQ(WideToUtf8(L""), "");
    EXPECT_EQ(Utf8ToWide(""), L"");
    // A copy carries text and code.
    DataNotFoundException original(L"x");
    Exception copy = original;
    EXPECT_STREQ(copy.what(), "x: 0x80041002");
    EXPECT_EQ(copy.Code(), WBEM_E_NOT_FOUND);
}

TEST_F(ExceptionTest, SystemTextWithoutTheModule) {
    EXPECT_EQ(GetWmiErrorText(WBEM_E_ACCESS_DENIED), L"Access denied");
    EXPECT_EQ(GetWmiErrorText(kWmiFailureCode), L"");
    // The module cannot be loaded: the system's table is still searched.
    platform::CurrentMachine().faults().Inject("LoadLibraryW", ERROR_MOD_NOT_FOUND, 2);
    EXPECT_EQ(GetWmiErrorText(WBEM_E_ACCESS_DENIED), L"");
    EXPECT_EQ(GetWmiErrorText(0x6BA), L"The RPC server is unavailable.");
    EXPECT_EQ(std::string(AccessDeniedException().what()), "Access denied: 0x80041003");
}

}  // namespace
