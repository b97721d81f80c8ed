#include "provider/ObjectPath.h"

#include "provider/WmiException.h"

namespace kelvo::wmi {

std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& separator) {
    std::vector<std::wstring> out;
    if (separator.empty()) {
        out.push_back(text);
        return out;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::wstring::npos) break;
        out.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    out.push_back(text.substr(start));
    return out;
}

std::wstring TrimSpace(const std::wstring& text) {
    const wchar_t* space = L" \t\n\r";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::wstring::npos) return {};
    std::size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

ObjectPath ParseObjectPath(const std::wstring& path) {
    ObjectPath out;
    out.path = path;
    std::vector<std::wstring> e = SplitString(path, L"=");
    std::vector<std::wstring> d = SplitString(TrimSpace(e[0]), L".");
    if (e.size() == 1 || d.size() == 1) {
        out.className = d[0];
        return out;
    }
    if (e.size() != 2 || d.size() != 2) throw InvalidParameterException();
    out.className = d[0];
    out.keyName = d[1];
    std::wstring value = TrimSpace(e[1]);
    if (!value.empty() && (value.front() == L'"' || value.front() == L'\'')) {
        if (value.back() != value.front()) throw InvalidParameterException();
        value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::wstring();
    }
    out.keyValue = std::move(value);
    std::vector<std::wstring> c = SplitString(out.className, L":");
    if (c.size() > 1) out.className = c[1];
    return out;
}

}  // namespace kelvo::wmi
