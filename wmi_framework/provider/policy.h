// The access policy the framework asks of its host: each served call asks it first.
#pragma once

#include <string>

namespace kelvo::wmi {

class policy {
public:
    // The namespace argument is the last part of the provider's namespace; true allows the call.
    virtual bool GetAllowed(const std::wstring& nameSpace, const std::wstring& className) = 0;
    virtual bool PutAllowed(const std::wstring& nameSpace, const std::wstring& className) = 0;
    virtual bool DeleteAllowed(const std::wstring& nameSpace, std::wstring className) = 0;
    virtual bool MethodAllowed(const std::wstring& nameSpace, const std::wstring& className,
                               const std::wstring& methodName) = 0;
    // True makes every served call run as the client, after the access check.
    virtual bool ImpersonationRequired() = 0;
    // Not called by the framework.
    virtual bool MakeShared() = 0;

protected:
    // Held by std::shared_ptr, which deletes the concrete type; never deleted through this base.
    ~policy() = default;
};

}  // namespace kelvo::wmi
