// The framework's exceptions: each carries the WMI status code that the provider object reports
// for it and a UTF-8 text ending in that code. ThrowOnFailure turns a failed call's HRESULT into
// the matching one.
#pragma once

#include <exception>
#include <string>

#include "platform/types.h"

namespace kelvo::wmi {

// The framework's own codes.
inline constexpr HRESULT kWmiFailureCode = static_cast<HRESULT>(0xC0001C8Au);
inline constexpr HRESULT kInvalidTypeCode = static_cast<HRESULT>(0xC0001C8Cu);
inline constexpr HRESULT kWqlSyntaxCode = static_cast<HRESULT>(0xC0001C3Cu);
// What a method reports when a declared input is missing.
inline constexpr HRESULT kInvalidMethodParameters = static_cast<HRESULT>(0x80041036u);

std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

// The system's text of a WMI status code, trimmed; empty when it has none.
std::wstring GetWmiErrorText(HRESULT code);
// The message (or, when it is empty, the system's text of the code) in UTF-8, ": 0x" and the code
// in lower-case hex.
std::string BuildExceptionMessage(HRESULT code, const std::wstring& message);

class Exception : public std::exception {
public:
    Exception(HRESULT code, const std::wstring& message);
    const char* what() const noexcept override { return text_.c_str(); }
    HRESULT Code() const noexcept { return code_; }

private:
    std::string text_;
    HRESULT code_;
};

class WMIFailure : public Exception {
public:
    explicit WMIFailure(const std::wstring& message) : Exception(kWmiFailureCode, message) {}
};

class AccessDeniedException : public Exception {
public:
    AccessDeniedException();
};

class DataNotFoundException : public Exception {
public:
    explicit DataNotFoundException(const std::wstring& message = {});
};

class InvalidParameterException : public Exception {
public:
    InvalidParameterException();
};

// RPC_S_SERVER_UNAVAILABLE as a plain Win32 code.
class ServerNotAvailableException : public Exception {
public:
    ServerNotAvailableException();
};

class RemoteProviderFailure : public Exception {
public:
    RemoteProviderFailure();
};

class CredentialsUsedOnLocalConnection : public Exception {
public:
    CredentialsUsedOnLocalConnection();
};

// Throws the exception of hr's table entry; hr 0 returns. Call it for failing results only.
void ThrowOnFailure(HRESULT hr, const std::wstring& message);

namespace reflection {

class TypeNotFoundException : public Exception {
public:
    TypeNotFoundException() : Exception(kInvalidTypeCode, L"") {}
};

class InvalidValueType : public Exception {
public:
    InvalidValueType() : Exception(kInvalidTypeCode, L"Invalid value type") {}
};

}  // namespace reflection

namespace query {

class WQLSyntaxError : public Exception {
public:
    WQLSyntaxError() : Exception(kWqlSyntaxCode, L"") {}
    explicit WQLSyntaxError(const std::string& message) : Exception(kWqlSyntaxCode, Utf8ToWide(message)) {}
};

class InvalidOperatorException : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

}  // namespace query
}  // namespace kelvo::wmi
