#include "reflection/Object.h"

#include <boost/lexical_cast.hpp>
#include <cwctype>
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
    PropertyAccessor accessor = FindProperty(name);
    return accessor.getter();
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

bool LikeText(std::wstring text, std::wstring pattern) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    for (auto& c : pattern) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    std::vector<std::wstring> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t p = pattern.find(L'%', start);
        pieces.push_back(pattern.substr(start, p == std::wstring::npos ? std::wstring::npos : p - start));
        if (p == std::wstring::npos) break;
        start = p + 1;
    }
    if (pieces.size() == 1) return text == pattern;
    const std::wstring& first = pieces.front();
    const std::wstring& last = pieces.back();
    if (first.size() + last.size() > text.size()) return false;
    if (text.compare(0, first.size(), first) != 0) return false;
    if (text.compare(text.size() - last.size(), last.size(), last) != 0) return false;
    // The pieces between bind to their first occurrence inside what the ends leave.
    std::size_t pos = first.size();
    std::size_t end = text.size() - last.size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        const std::wstring& piece = pieces[i];
        if (piece.empty()) continue;
        std::size_t found = text.find(piece, pos);
        if (found == std::wstring::npos || found + piece.size() > end) return false;
        pos = found + piece.size();
    }
    return true;
}

}  // namespace kelvo::wmi::reflection
