// What every served class shares: property accessors over boost::any that take exactly the
// property's value type, and the registration that runs from each including translation unit.
#pragma once

#include <boost/any.hpp>
#include <functional>
#include <memory>
#include <string>

#include "provider/WmiException.h"
#include "reflection/Object.h"

namespace served {

// A served property: the getter hands out a T, the setter takes only a T (anything else, an empty
// value included, is InvalidValueType).
template <class T>
kelvo::wmi::reflection::PropertyAccessor Property(std::function<T()> get, std::function<void(T)> set) {
    kelvo::wmi::reflection::PropertyAccessor accessor;
    accessor.getter = [get = std::move(get)] { return boost::any(get()); };
    accessor.setter = [set = std::move(set)](boost::any value) {
        const T* typed = boost::any_cast<T>(&value);
        if (typed == nullptr) throw kelvo::wmi::reflection::InvalidValueType();
        set(*typed);
    };
    return accessor;
}

// The text of a key value as the framework hands it over (the class's key type is text).
std::wstring KeyText(const boost::any& key);

}  // namespace served
