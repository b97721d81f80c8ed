// Between served values (boost::any) and WMI's VARIANTs and instances: a served object as a new
// instance of its class, a put request's instance read into a served object, and method calls.
#pragma once

#include <boost/any.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/oleauto.h"
#include "platform/wmi.h"
#include "provider/ObjectPath.h"
#include "reflection/Object.h"
#include "reflection/Provider.h"

namespace kelvo::wmi {

using reflection::ValueMap;
using InputReader = std::function<boost::any(const std::wstring& name)>;

// InvalidValueType for a VARTYPE outside the supported ones (VT_EMPTY included) and for arrays
// that are not one-dimensional; SAFEARRAY failures are thrown as _com_error.
boost::any VariantToAny(const VARIANT& value);
// The caller owns the result. A held type outside the supported ones gives VT_EMPTY.
VARIANT AnyToVariant(const boost::any& value);
// A one-dimensional SAFEARRAY of `count` elements of type `vt` (lower bound 0) copied from `values`;
// InvalidValueType when `count` does not fit a SAFEARRAY's 32-bit length. AnyToVariant builds its
// arrays with it, for SHORT, LONG, BYTE, ULONG and ULONGLONG elements.
template <class T>
VARIANT ArrayToVariant(VARTYPE vt, const T* values, std::size_t count);
// The DMTF text of a time in seconds since 1970 (UTC), as VT_BSTR.
VARIANT UnixTimeToCimDateTime(long long seconds);

boost::any GetPropertyAsAny(IWbemClassObject* instance, const std::wstring& name);
platform::ComPtr<IWbemClassObject> GetClassObject(IWbemServices* services, IWbemContext* context,
                                                  const std::wstring& className);
platform::ComPtr<IWbemClassObject> SpawnAndFill(IWbemClassObject* classObject, const ValueMap& values);
// A failing Put is WMIFailure, except for "ReturnValue", whose failure is ignored.
void PutPropertyValue(IWbemClassObject* instance, const std::wstring& name, const boost::any& value);
ValueMap ObjectToValueMap(reflection::object& obj);
platform::ComPtr<IWbemClassObject> ObjectToInstance(IWbemServices* services, IWbemContext* context,
                                                    const std::wstring& className, reflection::object& obj);
void ReadInstanceProperty(IWbemClassObject* instance, const std::wstring& name,
                          const reflection::PropertyAccessor& accessor);

ValueMap CallMethodEntry(const reflection::MethodEntry& entry, const InputReader& reader);
// A path without a key name runs the class's static method, one with a key the instance method of
// the object it names.
ValueMap InvokeMethod(const ObjectPath& path, const std::wstring& methodName, const InputReader& reader,
                      const reflection::Provider& registry = reflection::Provider::Instance());

// The input reader over a method call's input instance (which may be null).
class ReadInputParameter {
public:
    explicit ReadInputParameter(IWbemClassObject* input) : input_(input) {}
    boost::any operator()(const std::wstring& name) const;

private:
    platform::ComPtr<IWbemClassObject> input_;
};

}  // namespace kelvo::wmi
