#include "driver/WmiSerializer.h"

#include <stdexcept>

#include "core/Trace.h"
#include "core/Utils.h"

namespace wmi_serializer_detail {
namespace {

std::string Function(const char* serializerName, const char* operation) {
    return std::string(serializerName) + "::" + operation;
}

std::wstring WqlString(const std::wstring& text) {
    std::wstring out = L"'";
    for (wchar_t c : text) {
        if (c == L'\'' || c == L'\\') out.push_back(L'\\');
        out.push_back(c);
    }
    out.push_back(L'\'');
    return out;
}

// Wipes the byte arrays of a map of values that were written (they may carry message bytes).
struct WipeOnExit {
    SerializationMap& values;
    ~WipeOnExit() {
        for (auto& [name, value] : values) {
            if (value.vt() == (VT_ARRAY | VT_UI1)) WipeByteArray(value->parray);
        }
    }
};

}  // namespace

std::wstring InstanceQuery(const std::wstring& className, const std::wstring& instanceName) {
    std::wstring query = L"SELECT * FROM " + className;
    if (!instanceName.empty()) query += L" WHERE InstanceName = " + WqlString(instanceName);
    return query;
}

platform::ComPtr<IWbemClassObject> GetInstance(IWbemServices* services, const std::wstring& className,
                                               const std::wstring& instanceName, const char* serializerName) {
    const std::string function = Function(serializerName, "GetWbemClassInstance");
    platform::Bstr language(L"WQL");
    platform::Bstr query(InstanceQuery(className, instanceName));
    platform::ComPtr<IEnumWbemClassObject> results;
    HRESULT hr = services == nullptr
                     ? E_POINTER
                     : services->ExecQuery(language.get(), query.get(),
                                           WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
                                           results.GetAddressOf());
    if (FAILED(hr) || !results) {
        WppTraceEntryError("WmiSerializer", function.c_str(), __LINE__,
                           "In WmiSerializer::Save() - Failed to execute query of class %ls",
                           className.c_str());
        throw std::runtime_error("Failed to execute query of class");
    }
    IWbemClassObject* first = nullptr;
    ULONG returned = 0;
    hr = results->Next(WBEM_INFINITE, 1, &first, &returned);
    auto object = platform::ComPtr<IWbemClassObject>::Adopt(returned == 1 ? first : nullptr);
    if (returned != 1 && first != nullptr) first->Release();
    // An enumerator that ends without an object is a driver without an instance.
    if (FAILED(hr) || !object) {
        WppTraceEntryError("WmiSerializer", function.c_str(), __LINE__,
                           "In WmiSerializer::Save() - Failed to get next instance of class %ls",
                           className.c_str());
        throw std::runtime_error("Failed to get next instance of class");
    }
    return object;
}

platform::Variant GetProperty(IWbemClassObject* object, const std::wstring& name,
                              const char* serializerName) {
    platform::Variant value;
    if (FAILED(object->Get(name.c_str(), 0, value.get(), nullptr, nullptr))) {
        WppTraceEntryError("WmiSerializer", Function(serializerName, "GetProperty").c_str(), __LINE__,
                           "Get property failed");
        throw std::runtime_error("GetProperty failed");
    }
    return value;
}

void PutProperty(IWbemClassObject* object, const std::wstring& name, const VARIANT& value,
                 const char* serializerName) {
    if (FAILED(object->Put(name.c_str(), 0, const_cast<VARIANT*>(&value), 0))) {
        WppTraceEntryError("WmiSerializer", Function(serializerName, "PutProperty").c_str(), __LINE__,
                           "Failed to put property %s into a wmi class", WideToUtf8(name).c_str());
        throw std::runtime_error("Failed to put a property into a wmi class");
    }
}

void ReadProperties(IWbemClassObject* object, SerializationMap& map, const char* serializerName) {
    for (auto& [name, value] : map) value = SerializationType(GetProperty(object, name, serializerName));
}

void WriteInstance(IWbemServices* services, const std::wstring& className, SerializationMap& values,
                   const char* serializerName) {
    WipeOnExit wipe{values};
    platform::ComPtr<IWbemClassObject> object = GetInstance(services, className, L"", serializerName);
    for (const auto& [name, value] : values) PutProperty(object.Get(), name, *value, serializerName);
    if (FAILED(services->PutInstance(object.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr))) {
        WppTraceEntryError("WmiSerializer", Function(serializerName, "PutInstance").c_str(), __LINE__,
                           "Failed to put an instance into wmi");
        throw std::runtime_error("Failed to put an instance into wmi");
    }
}

}  // namespace wmi_serializer_detail
