#include "WMI/ServedClass.h"

namespace served {

std::wstring KeyText(const boost::any& key) {
    if (const auto* text = boost::any_cast<std::wstring>(&key)) return *text;
    throw kelvo::wmi::reflection::InvalidValueType();
}

}  // namespace served
