// Moves a driver-class record to or from an instance of the bus driver's WMI class named after it
// (T::kWmiClassName). Every operation takes the driver namespace's services by value and lets go
// of them when done. Failures are logged under "WmiSerializer<class T>::Operation" and thrown as
// std::runtime_error; nothing is written then.
#pragma once

#include <string>

#include "persistence/ISerializable.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/wmi.h"

namespace wmi_serializer_detail {

// "SELECT * FROM <class>", with a WHERE clause on InstanceName (as a WQL string literal) when a
// name is given.
std::wstring InstanceQuery(const std::wstring& className, const std::wstring& instanceName);

// The first object of the query's results.
platform::ComPtr<IWbemClassObject> GetInstance(IWbemServices* services, const std::wstring& className,
                                               const std::wstring& instanceName, const char* serializerName);
platform::Variant GetProperty(IWbemClassObject* object, const std::wstring& name, const char* serializerName);
void PutProperty(IWbemClassObject* object, const std::wstring& name, const VARIANT& value,
                 const char* serializerName);
// Replaces every value of `map` by the object's property of that name, in map order.
void ReadProperties(IWbemClassObject* object, SerializationMap& map, const char* serializerName);
// Puts `values` into the first instance of the class and writes it (WBEM_FLAG_UPDATE_ONLY). The
// byte arrays of `values` are wiped on every path.
void WriteInstance(IWbemServices* services, const std::wstring& className, SerializationMap& values,
                   const char* serializerName);

}  // namespace wmi_serializer_detail

template <class T>
class WmiSerializer {
public:
    static std::wstring GetClassName() { return T::kWmiClassName; }

    // The driver's first instance of the class when the name is empty, else the instance whose
    // InstanceName equals it. The caller owns the reference.
    static platform::ComPtr<IWbemClassObject> GetWbemClassInstance(platform::ComPtr<IWbemServices> services,
                                                                   const std::wstring& instanceName) {
        return wmi_serializer_detail::GetInstance(services.Get(), GetClassName(), instanceName,
                                                  T::kSerializerName);
    }

    static platform::Variant GetProperty(platform::ComPtr<IWbemClassObject> object,
                                         const std::wstring& name) {
        return wmi_serializer_detail::GetProperty(object.Get(), name, T::kSerializerName);
    }

    static void PutProperty(platform::ComPtr<IWbemClassObject> object, const std::wstring& name,
                            const VARIANT& value) {
        wmi_serializer_detail::PutProperty(object.Get(), name, value, T::kSerializerName);
    }

    // A record filled from the instance: every property of its value and key maps, in map order.
    static T Load(platform::ComPtr<IWbemServices> services, const std::wstring& instanceName) {
        T record;
        SerializationMap map = record.GetValuesMap();
        map.merge(record.GetKeysMap());
        platform::ComPtr<IWbemClassObject> object = GetWbemClassInstance(std::move(services), instanceName);
        wmi_serializer_detail::ReadProperties(object.Get(), map, T::kSerializerName);
        record.LoadFromSerializationMap(map);
        return record;
    }

    // Writes the record's value properties into the driver's first instance and commits it. The
    // byte arrays of the written values are wiped afterwards, whatever happens.
    static void PutInstance(T& record, platform::ComPtr<IWbemServices> services) {
        SerializationMap values = record.GetValuesMap();
        wmi_serializer_detail::WriteInstance(services.Get(), GetClassName(), values, T::kSerializerName);
    }
};
