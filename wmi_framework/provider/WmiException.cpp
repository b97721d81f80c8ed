#include "provider/WmiException.h"

#include <boost/algorithm/string/trim.hpp>
#include <climits>
#include <cstdio>

#include "platform/module.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "platform/wmi_codes.h"

namespace kelvo::wmi {

std::string WideToUtf8(const std::wstring& text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
    int length = static_cast<int>(text.size());
    int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed < 1) return {};
    std::string out(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

std::wstring Utf8ToWide(const std::string& text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
    int length = static_cast<int>(text.size());
    int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (needed < 1) return {};
    std::wstring out(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), needed);
    return out;
}

std::wstring GetWmiErrorText(HRESULT code) {
    HMODULE module = LoadLibraryW(L"wmiutils.dll");
    LPWSTR buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE, module,
        static_cast<DWORD>(code), LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
    LocalFree(buffer);
    if (module != nullptr) FreeLibrary(module);
    boost::algorithm::trim(text);
    return text;
}

std::string BuildExceptionMessage(HRESULT code, const std::wstring& message) {
    std::string text = WideToUtf8(message.empty() ? GetWmiErrorText(code) : message);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
    return text + ": 0x" + hex;
}

Exception::Exception(HRESULT code, const std::wstring& message)
    : text_(BuildExceptionMessage(code, message)), code_(code) {}

AccessDeniedException::AccessDeniedException() : Exception(WBEM_E_ACCESS_DENIED, L"") {}

DataNotFoundException::DataNotFoundException(const std::wstring& message)
    : Exception(WBEM_E_NOT_FOUND, message.empty() ? L"The object could not be found" : message) {}

InvalidParameterException::InvalidParameterException() : Exception(WBEM_E_INVALID_PARAMETER, L"") {}

ServerNotAvailableException::ServerNotAvailableException()
    : Exception(static_cast<HRESULT>(RPC_S_SERVER_UNAVAILABLE), L"") {}

RemoteProviderFailure::RemoteProviderFailure()
    : Exception(WBEM_E_PROVIDER_FAILURE, L"Unexpected error in remote server") {}

CredentialsUsedOnLocalConnection::CredentialsUsedOnLocalConnection()
    : Exception(WBEM_E_LOCAL_CREDENTIALS, L"") {}

void ThrowOnFailure(HRESULT hr, const std::wstring& message) {
    switch (static_cast<unsigned>(hr)) {
        case 0:
            return;
        case 0x80041002u:
            throw DataNotFoundException(message);
        case 0x80041003u:
            throw AccessDeniedException();
        case 0x80041004u:
            throw RemoteProviderFailure();
        case 0x80041008u:
            throw InvalidParameterException();
        case 0x80041064u:
            throw CredentialsUsedOnLocalConnection();
        case 0x80070005u:
            throw AccessDeniedException();
        case 0x800706BAu:
        case 0x000006BAu:
            throw ServerNotAvailableException();
        default:
            throw Exception(hr, message);
    }
}

}  // namespace kelvo::wmi
