#include "reflection/Object.h"

#include <boost/lexical_cast.hpp>
#include <cwctype>
#include <string_view>
#include <utility>

#include "platform/strings.h"
#include "provider/WmiException.h"

namespace kelvo::wmi::reflection {

void object::EnsureTables() {
    if (built_) return;
    properties_ = DeclareProperties();
    methods_ = DeclareMethods();
    built_ = true;
}

PropertyAccessor object::FindProperty(const std::wstring& name) const {
    auto it = properties_.find(name);
    if (it == properties_.end()) throw TypeNotFoundException();
    return it->second;
}

MethodEntry object::GetMethod(const std::wstring& name) const {
    auto it = methods_.find(name);
    if (it == methods_.end()) throw TypeNotFoundException();
    return it->second;
}

boost::any object::GetPropertyValue(const std::wstring& name) {
    EnsureTables();
    auto it = properties_.find(name);
    if (it == properties_.end()) throw TypeNotFoundException();
    return it->second.getter();
}

namespace {

template <class T, class U>
int ThreeWay(T value, U constant) {
    if (std::cmp_less(value, constant)) return -1;
    if (std::cmp_greater(value, constant)) return 1;
    return 0;
}

template <class C>
C Convert(const std::wstring& text) {
    try {
        return boost::lexical_cast<C>(text);
    } catch (const boost::bad_lexical_cast&) {
        throw InvalidValueType();
    }
}

}  // namespace

int object::Compare(const std::wstring& name, std::wstring constant) {
    boost::any value = GetPropertyValue(name);
    try {
        if (value.type() == typeid(bool))
            return boost::any_cast<bool>(value) == Convert<bool>(constant) ? 0 : -1;
        if (value.type() == typeid(int)) return ThreeWay(boost::any_cast<int>(value), Convert<int>(constant));
        if (value.type() == typeid(std::wstring))
            return _wcsicmp(boost::any_cast<const std::wstring&>(value).c_str(), constant.c_str());
        if (value.type() == typeid(unsigned int))
            return ThreeWay(boost::any_cast<unsigned int>(value), Convert<unsigned int>(constant));
        if (value.type() == typeid(unsigned long long))
            return ThreeWay(boost::any_cast<unsigned long long>(value),
                            Convert<unsigned long long>(constant));
        if (value.type() == typeid(unsigned char))
            return ThreeWay(boost::any_cast<unsigned char>(value), Convert<unsigned short>(constant));
    } catch (const boost::bad_any_cast&) {
        throw InvalidValueType();
    }
    throw InvalidValueType();
}

bool object::Like(const std::wstring& name, std::wstring pattern) {
    boost::any value = GetPropertyValue(name);
    std::wstring text;
    if (value.type() == typeid(std::wstring))
        text = boost::any_cast<const std::wstring&>(value);
    else if (value.type() == typeid(int))
        text = std::to_wstring(boost::any_cast<int>(value));
    else if (value.type() == typeid(unsigned int))
        text = std::to_wstring(boost::any_cast<unsigned int>(value));
    else if (value.type() == typeid(unsigned long long))
        text = std::to_wstring(boost::any_cast<unsigned long long>(value));
    else if (value.type() == typeid(unsigned char))
        text = std::to_wstring(static_cast<unsigned>(boost::any_cast<unsigned char>(value)));
    else
        return false;
    return LikeText(std::move(text), std::move(pattern));
}

namespace {

wchar_t Lower(wchar_t c) {
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

bool SameAt(std::wstring_view text, std::size_t at, std::wstring_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i)
        if (Lower(text[at + i]) != Lower(piece[i])) return false;
    return true;
}

}  // namespace

bool LikeText(std::wstring text, std::wstring pattern) {
    std::wstring_view t(text), p(pattern);
    std::size_t firstPercent = p.find(L'%');
    if (firstPercent == std::wstring_view::npos) return t.size() == p.size() && SameAt(t, 0, p);
    std::wstring_view first = p.substr(0, firstPercent);
    std::size_t lastPercent = p.rfind(L'%');
    std::wstring_view last = p.substr(lastPercent + 1);
    if (first.size() + last.size() > t.size()) return false;
    if (!SameAt(t, 0, first) || !SameAt(t, t.size() - last.size(), last)) return false;
    // The pieces between bind to their first occurrence inside what the two ends leave.
    std::size_t pos = first.size();
    std::size_t end = t.size() - last.size();
    std::size_t start = firstPercent + 1;
    while (start <= lastPercent) {
        std::size_t next = p.find(L'%', start);
        std::wstring_view piece = p.substr(start, next - start);
        start = next + 1;
        if (piece.empty()) continue;
        std::size_t found = pos;
        while (found + piece.size() <= end && !SameAt(t, found, piece)) ++found;
        if (found + piece.size() > end) return false;
        pos = found + piece.size();
    }
    return true;
}

}  // namespace kelvo::wmi::reflection
