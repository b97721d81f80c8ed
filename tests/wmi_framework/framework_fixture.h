// A served test class over a small store, its schema in the WMI core, and a registry of its own.
#pragma once

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/oleauto.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "provider/WmiException.h"
#include "reflection/Object.h"
#include "reflection/Provider.h"
#include "common/wmi_client.h"

namespace fwtest {

using platform::Bstr;
using platform::ComPtr;
using platform::Variant;
using namespace kelvo::wmi::reflection;

inline constexpr const wchar_t* kNamespace = L"root\\Kelvo\\FwTest";
inline constexpr const wchar_t* kProviderName = L"FwTestProvider";

inline constexpr const wchar_t* kSchema =
    LR"(
#pragma namespace("\\\\.\\root\\Kelvo\\FwTest")
[dynamic, provider("FwTestProvider")]
class Gadget
{
    [key] string Name;
    uint32 Level;
    uint64 Big;
    boolean Flag;
    uint8 Depth;
    sint32 Offset;
    uint8 Bytes[];
    uint32 Words[];
    string Tags[];
    datetime Seen;
    [static, Implemented] uint32 Create([in] string Name, [in] uint32 Level, [out] uint32 Count);
    [Implemented] uint32 Rename([in] string NewName, [out] string OldName);
    [Implemented] void Ping();
};

[dynamic, provider("FwTestProvider")]
class GadgetEvent : __ExtrinsicEvent
{
    string Name;
    uint32 Code;
};
)";

// What the store holds for one gadget.
struct GadgetData {
    std::wstring name;
    unsigned int level = 0;
    unsigned long long big = 0;
    bool flag = false;
    unsigned char depth = 0;
    int offset = 0;
    std::vector<unsigned char> bytes;
    std::vector<unsigned int> words;
    std::vector<std::wstring> tags;
    long long seen = 0;  // seconds since 1970
};

// The served objects' store; the registered functions reach it.
struct Store {
    std::mutex mutex;
    std::map<std::wstring, GadgetData> gadgets;  // by name
    std::vector<std::wstring> calls;             // "put <name>", "delete <name>", "ping <name>", ...
    std::function<void()> onEnumerate;           // runs inside the enumerate function
    int putThrows = 0;                           // 1: a framework exception, 2: std::runtime_error

    static Store& Get() {
        static Store s;
        return s;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        gadgets.clear();
        calls.clear();
        onEnumerate = nullptr;
        putThrows = 0;
    }
    void Add(GadgetData d) {
        std::lock_guard<std::mutex> lock(mutex);
        gadgets[d.name] = std::move(d);
    }
    void Record(std::wstring what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(what));
    }
};

class Gadget : public object, public enumerable, public keyable, public puttable {
public:
    GadgetData d;

    Gadget() = default;
    explicit Gadget(GadgetData data) : d(std::move(data)) {}

    PropertyTable DeclareProperties() override {
        PropertyTable t;
        t[L"Name"] = {[this] { return boost::any(d.name); },
                      [this](boost::any v) { d.name = v.empty() ? L"" : boost::any_cast<std::wstring>(v); }};
        t[L"Level"] = {[this] { return boost::any(d.level); },
                       [this](boost::any v) { d.level = v.empty() ? 0 : boost::any_cast<unsigned int>(v); }};
        t[L"Big"] = {
            [this] { return boost::any(d.big); },
            [this](boost::any v) { d.big = v.empty() ? 0 : std::stoull(boost::any_cast<std::wstring>(v)); }};
        t[L"Flag"] = {[this] { return boost::any(d.flag); },
                      [this](boost::any v) { d.flag = !v.empty() && boost::any_cast<bool>(v); }};
        t[L"Depth"] = {[this] { return boost::any(d.depth); },
                       [this](boost::any v) { d.depth = v.empty() ? 0 : boost::any_cast<unsigned char>(v); }};
        t[L"Offset"] = {[this] { return boost::any(d.offset); },
                        [this](boost::any v) {
                            d.offset = v.empty() ? 0 : static_cast<int>(boost::any_cast<unsigned int>(v));
                        }};
        t[L"Bytes"] = {[this] { return boost::any(d.bytes); },
                       [this](boost::any v) {
                           d.bytes = v.empty() ? std::vector<unsigned char>{}
                                               : boost::any_cast<std::vector<unsigned char>>(v);
                       }};
        t[L"Words"] = {[this] { return boost::any(d.words); }, [](boost::any) {}};
        t[L"Tags"] = {[this] { return boost::any(d.tags); }, [](boost::any) {}};
        t[L"Seen"] = {[this] { return boost::any(d.seen); }, [](boost::any) {}};
        return t;
    }

    MethodTable DeclareMethods() override {
        MethodTable m;
        m[L"Rename"] = {[this](ValueMap& in) {
                            ValueMap out;
                            out[L"OldName"] = d.name;
                            Store::Get().Record(L"rename " + d.name + L" " +
                                                boost::any_cast<std::wstring>(in.at(L"NewName")));
                            out[L"ReturnValue"] = 0;
                            return out;
                        },
                        {{L"NewName", param_in, type_wstring}, {L"OldName", param_out, type_wstring}}};
        m[L"Ping"] = {[this](ValueMap&) {
                          Store::Get().Record(L"ping " + d.name);
                          return ValueMap{};
                      },
                      {}};
        return m;
    }

    static MethodTable StaticMethods() {
        MethodTable m;
        m[L"Create"] = {[](ValueMap& in) {
                            GadgetData g;
                            g.name = boost::any_cast<std::wstring>(in.at(L"Name"));
                            g.level = boost::any_cast<unsigned int>(in.at(L"Level"));
                            Store::Get().Add(g);
                            ValueMap out;
                            std::lock_guard<std::mutex> lock(Store::Get().mutex);
                            out[L"Count"] = static_cast<unsigned int>(Store::Get().gadgets.size());
                            out[L"ReturnValue"] = 0;
                            return out;
                        },
                        {{L"Name", param_in, type_wstring},
                         {L"Level", param_in, type_uint},
                         {L"Count", param_out, type_uint}}};
        return m;
    }

    static ObjectList Enumerate() {
        auto& s = Store::Get();
        std::function<void()> hook;
        ObjectList out;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            hook = s.onEnumerate;
            for (auto& [name, g] : s.gadgets) out.push_back(std::make_shared<Gadget>(g));
        }
        if (hook) hook();
        return out;
    }
    static std::shared_ptr<object> Find(boost::any key) {
        auto& s = Store::Get();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.gadgets.find(boost::any_cast<std::wstring>(key));
        if (it == s.gadgets.end()) return nullptr;
        return std::make_shared<Gadget>(it->second);
    }
    static void Put(std::shared_ptr<object> o) {
        auto& s = Store::Get();
        int mode = 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            mode = s.putThrows;
        }
        if (mode == 1) throw kelvo::wmi::WMIFailure(L"store refused");
        if (mode == 2) throw std::runtime_error("disk on fire");
        auto g = std::static_pointer_cast<Gadget>(o);
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls.push_back(L"put " + g->d.name);
        s.gadgets[g->d.name] = g->d;
    }
    static void Delete(boost::any key) {
        auto& s = Store::Get();
        std::wstring name = boost::any_cast<std::wstring>(key);
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls.push_back(L"delete " + name);
        s.gadgets.erase(name);
    }

    // Registers the class and its event class with `registry`.
    static void Register(Provider& registry) {
        registry.AddEnumerable({L"Gadget", &Gadget::Enumerate})
            .AddKeyable({L"Gadget", type_wstring, &Gadget::Find})
            .AddPuttable({L"Gadget", [] { return std::make_shared<Gadget>(); }, &Gadget::Put})
            .AddDeletable({L"Gadget", &Gadget::Delete})
            .AddStaticMethods({L"Gadget", &Gadget::StaticMethods})
            .AddEvent(L"GadgetEvent");
    }
};

// An event of GadgetEvent.
class GadgetEvent : public object, public eventType {
public:
    std::wstring name;
    unsigned int code = 0;
    GadgetEvent(std::wstring n, unsigned int c) : name(std::move(n)), code(c) {}
    PropertyTable DeclareProperties() override {
        PropertyTable t;
        t[L"Name"] = {[this] { return boost::any(name); }, [](boost::any) {}};
        t[L"Code"] = {[this] { return boost::any(code); }, [](boost::any) {}};
        return t;
    }
    MethodTable DeclareMethods() override { return NoMethods(); }
};

// A fresh machine with the schema, COM for the test's thread and a connection to the namespace.
class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        platform::wmi::MofResult r;
        ASSERT_EQ(platform::wmi::CompileMof(kSchema, &r), WBEM_S_NO_ERROR) << r.line << ": " << r.message;
        Store::Get().Reset();
        Gadget::Register(registry_);
    }
    void TearDown() override {
        platform::wmi::WaitForIdle();
        services_.Reset();
        CoUninitialize();
    }

    static ComPtr<IWbemServices> Connect() { return testwmi::Connect(kNamespace); }
    IWbemServices* Services() {
        if (!services_) services_ = Connect();
        return services_.Get();
    }
    ComPtr<IWbemClassObject> Class(const wchar_t* name) {
        ComPtr<IWbemClassObject> cls;
        Bstr path(name);
        EXPECT_EQ(Services()->GetObject(path.get(), 0, nullptr, cls.GetAddressOf(), nullptr),
                  WBEM_S_NO_ERROR);
        return cls;
    }
    ComPtr<IWbemClassObject> Spawn(const wchar_t* name) {
        ComPtr<IWbemClassObject> inst;
        Class(name)->SpawnInstance(0, inst.GetAddressOf());
        return inst;
    }

    Provider registry_;
    ComPtr<IWbemServices> services_;
};

inline Variant Get(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    EXPECT_EQ(o->Get(name, 0, v.get(), nullptr, nullptr), WBEM_S_NO_ERROR) << name;
    return v;
}

inline std::wstring Text(IWbemClassObject* o, const wchar_t* name) {
    Variant v = Get(o, name);
    return v.vt() == VT_BSTR && v->bstrVal ? std::wstring(v->bstrVal) : L"<not text>";
}

}  // namespace fwtest
