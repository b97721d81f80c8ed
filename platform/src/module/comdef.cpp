/*
 * Produces the text of a COM error on demand, and throws such an error for a given HRESULT.
 */
#include "platform/comdef.h"

#include <cwchar>

#include "platform/module.h"
#include "platform/security.h"

const wchar_t* _com_error::ErrorMessage() const {
    // The text is made once and kept in message_, so the returned pointer belongs to this object.
    if (!message_) {
        LPWSTR text = nullptr;
        DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(hr_), LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        if (length > 0 && text != nullptr) {
            std::wstring s(text, length);
            while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r')) s.pop_back();
            message_ = std::move(s);
        } else {
            wchar_t buffer[40];
            if (WORD w = WCode())
                std::swprintf(buffer, 40, L"IDispatch error #%u", static_cast<unsigned>(w));
            else
                std::swprintf(buffer, 40, L"Unknown error 0x%0X", static_cast<unsigned>(hr_));
            message_ = buffer;
        }
        // text is still null if FormatMessageW failed, which LocalFree accepts. The message was
        // copied before this point.
        LocalFree(text);
    }
    return message_->c_str();
}

void _com_issue_error(HRESULT hr) {
    throw _com_error(hr);
}
