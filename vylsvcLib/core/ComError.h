// The exception of a failed COM call inside the record code (a variant copy or conversion). Like
// the COM runtime's own error object it is not a std::exception: handlers that tell standard
// exceptions from others see it as an unknown one.
#pragma once

#include <cstdio>
#include <string>

#include "platform/types.h"

class ComError {
public:
    explicit ComError(HRESULT hr) : hr_(hr) {}
    HRESULT Error() const { return hr_; }
    // "COM error 0x80020005".
    std::string ErrorMessage() const {
        char text[32];
        std::snprintf(text, sizeof text, "COM error 0x%08X", static_cast<unsigned>(hr_));
        return text;
    }

private:
    HRESULT hr_;
};

// Throws ComError for a failed result.
inline void ThrowIfFailed(HRESULT hr) {
    if (hr < 0) throw ComError(hr);
}
