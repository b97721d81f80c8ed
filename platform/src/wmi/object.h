// Class objects and instances: the data behind IWbemClassObject and its COM implementation.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/wmi.h"
#include "schema.h"

namespace platform::wmi {

// The lock of one object's short sections (a property read or write, a copy): one atomic
// exchange takes it and a store gives it back; a waiter spins a little, then yields.
class ObjectLock {
public:
    void lock() noexcept {
        int spins = 0;
        while (taken_.exchange(true, std::memory_order_acquire)) {
            while (taken_.load(std::memory_order_relaxed)) {
                if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock() noexcept {
        taken_.store(false, std::memory_order_release);
    }

private:
    std::atomic<bool> taken_{false};
};

struct ObjectData {
    ClassPtr cls;
    bool isClass = false;
    std::vector<CimValue> values;  // one per cls->properties entry
    std::wstring server;           // computer the object belongs to

    static std::shared_ptr<ObjectData> ClassObject(const ClassPtr& cls, std::wstring server);
    static std::shared_ptr<ObjectData> Instance(const ClassPtr& cls, std::wstring server);

    // The key part of the path: Class.Key="v",... or Class=@; nothing while a key is unset.
    std::optional<std::wstring> RelPath() const;
    // \\server\namespace:relpath; nothing without a relpath.
    std::optional<std::wstring> Path() const;
};

// The private face through which the core recognises its own objects.
struct IWbemObjectAccess_ : IUnknown {
    static constexpr IID kIID{0x6f1a3a71, 0x2c55, 0x4c8e, {0x9a, 0x1e, 0x0b, 0x7e, 0x11, 0x2d, 0x52, 0x90}};
    // A copy of the object's data.
    virtual std::shared_ptr<ObjectData> Snapshot() = 0;
};

class ClassObjectImpl final : public platform::ComObject<IWbemClassObject, IWbemObjectAccess_> {
public:
    explicit ClassObjectImpl(std::shared_ptr<ObjectData> data) : data_(std::move(data)) {}

    HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override;
    HRESULT Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) override;
    HRESULT Delete(LPCWSTR wszName) override;
    HRESULT GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                     SAFEARRAY** pNames) override;
    HRESULT BeginEnumeration(LONG lEnumFlags) override;
    HRESULT Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override;
    HRESULT EndEnumeration() override;
    HRESULT Clone(IWbemClassObject** ppCopy) override;
    HRESULT GetObjectText(LONG lFlags, BSTR* pstrObjectText) override;
    HRESULT SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) override;
    HRESULT InheritsFrom(LPCWSTR strAncestor) override;
    HRESULT GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                      IWbemClassObject** ppOutSignature) override;

    std::shared_ptr<ObjectData> Snapshot() override;

private:
    ObjectLock lock_;
    std::shared_ptr<ObjectData> data_;
    std::vector<std::wstring> enumNames_;
    std::size_t enumPos_ = 0;
    bool enumerating_ = false;
};

// The class of a projection query's results for instances of `cls`: the properties the select
// list names, in the class's order, and no path, server or namespace.
ClassPtr ProjectedClass(const ClassDef& cls, const std::vector<std::vector<std::wstring>>& select);
// An instance cut down to a projected class of its own class.
std::shared_ptr<ObjectData> Project(const ObjectData& object, const ClassPtr& projected);

// A new COM object over the data (no copy).
IWbemClassObject* NewClassObject(std::shared_ptr<ObjectData> data);

// The data of one of the core's objects (a copy), or nothing for a foreign object.
std::shared_ptr<ObjectData> SnapshotOf(IUnknown* object);

// Names of the system properties in the order GetNames lists them.
const std::vector<std::wstring>& SystemPropertyNames();
bool IsSystemPropertyName(std::wstring_view name);
// The value of a system property of an object; nothing for an unknown name.
std::optional<std::pair<CIMTYPE, CimValue>> SystemProperty(const ObjectData& data, std::wstring_view name);

// Text form of a key value in a path: strings quoted with \ escapes, numbers in decimal.
std::wstring FormatKeyValue(const PropertyDef& property, const CimValue& value);

}  // namespace platform::wmi
