#include "core/UniqueID.h"

#include <stdexcept>

#include "core/Trace.h"

namespace {

constexpr const char* kParseError = "Faild parsing the UUID string, invalid sparator char in the uuid string";

bool IsSpace(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f';
}

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

}  // namespace

UniqueID::UniqueID(const std::wstring& text) {
    std::size_t pos = 0;
    const std::size_t end = text.size();
    for (;;) {
        while (pos < end && IsSpace(text[pos])) ++pos;
        std::uint32_t word = 0;
        std::size_t digits = 0;
        std::size_t significant = 0;  // digits from the first one that is not a leading zero
        for (int v; pos < end && (v = HexValue(text[pos])) >= 0; ++pos, ++digits) {
            if (significant == 0 && v == 0) continue;
            if (++significant > 8) {
                WppTraceEntryError("UniqueID", "UniqueID::UniqueID", __LINE__,
                                   "Faild parsing the UUID string, word %zu does not fit 32 bits",
                                   size() + 1);
                throw std::runtime_error(kParseError);
            }
            word = (word << 4) | static_cast<std::uint32_t>(v);
        }
        if (digits == 0) {
            WppTraceEntryError("UniqueID", "UniqueID::UniqueID", __LINE__,
                               "Faild parsing the UUID string, word %zu holds no hexadecimal digit",
                               size() + 1);
            throw std::runtime_error(kParseError);
        }
        while (pos < end && IsSpace(text[pos])) ++pos;
        if (pos == end) {
            push_back(word);
            return;
        }
        const wchar_t separator = text[pos++];
        if (separator != L':') {
            const int shown = separator >= 0x20 && separator < 0x7f ? static_cast<int>(separator) : '?';
            WppTraceEntryError("UniqueID", "UniqueID::UniqueID", __LINE__,
                               "Faild parsing the UUID string, %c is not a valid saparation char", shown);
            throw std::runtime_error(kParseError);
        }
        push_back(word);
    }
}

std::wstring UniqueID::ToString() const {
    if (empty()) throw std::out_of_range("UniqueID::ToString: the identifier holds no word");
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(size() * 9 - 1);
    for (std::size_t i = 0; i < size(); ++i) {
        if (i != 0) text.push_back(L':');
        const std::uint32_t word = (*this)[i];
        for (int shift = 28; shift >= 0; shift -= 4) text.push_back(kDigits[(word >> shift) & 0xF]);
    }
    return text;
}
