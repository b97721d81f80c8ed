/*
 * Upper-cases wide text one character at a time through one shared ctype locale, and compares
 * names on the result. UpcaseChar does ASCII by arithmetic and asks the locale about other code
 * points; the string functions are built on it.
 */
#include "upcase.h"

#include <clocale>
#include <cwctype>

#include <locale.h>

namespace platform::detail {
namespace {

// A fixed UTF-8 character-type locale, independent of setlocale().
locale_t UnicodeCtype() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr))
            l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

}  // namespace

wchar_t UpcaseChar(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - (L'a' - L'A')) : c;
    // Surrogates and values past U+10FFFF are not characters, so they come back unchanged and skip
    // the locale lookup.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
    locale_t loc = UnicodeCtype();
    if (loc == static_cast<locale_t>(nullptr)) return c;
    return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc));
}

std::wstring Upcase(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) c = UpcaseChar(c);
    return out;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
    // Mapping is one character to one, so texts of different length cannot match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && UpcaseChar(a[i]) != UpcaseChar(b[i])) return false;
    return true;
}

}  // namespace platform::detail
