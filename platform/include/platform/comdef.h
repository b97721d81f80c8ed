// The COM error exception: what a failed COM call throws in code that turns HRESULTs into
// exceptions. As the compiler support library's own type it is not a std::exception, so handlers
// that tell standard exceptions from others see it as an unknown one.
#pragma once

#include <optional>
#include <string>

#include "platform/errors.h"
#include "platform/types.h"

class _com_error {
public:
    explicit _com_error(HRESULT hr) noexcept : hr_(hr) {}
    _com_error(const _com_error&) = default;
    _com_error& operator=(const _com_error&) = default;
    virtual ~_com_error() = default;

    HRESULT Error() const noexcept { return hr_; }
    // The dispatch error number of a code in 0x80040200..0x8004FFFF, else 0.
    WORD WCode() const noexcept {
        auto u = static_cast<unsigned>(hr_);
        return u >= 0x80040200u && u <= 0x8004FFFFu ? static_cast<WORD>(u - 0x80040200u) : 0;
    }
    // The system's text of the code without its line break; "IDispatch error #n" for a dispatch
    // error code without one, else "Unknown error 0x80020005" (the code in upper-case hex).
    const wchar_t* ErrorMessage() const;

private:
    HRESULT hr_;
    mutable std::optional<std::wstring> message_;
};

// Throws _com_error.
[[noreturn]] void _com_issue_error(HRESULT hr);

namespace _com_util {
// Throws _com_error for a failed result.
inline void CheckError(HRESULT hr) {
    if (FAILED(hr)) _com_issue_error(hr);
}
}  // namespace _com_util
