// The logger the framework asks of its host: it reports its failures through it.
#pragma once

#include <string>

namespace kelvo::wmi {

class logger {
public:
    virtual void LogError(const std::wstring& text) = 0;
    virtual void LogWarning(const std::wstring& text) = 0;
    virtual void LogInfo(const std::wstring& text) = 0;
    virtual void LogDebug(const std::wstring& text) = 0;

protected:
    // Held by std::shared_ptr, which deletes the concrete type; never deleted through this base.
    ~logger() = default;
};

}  // namespace kelvo::wmi
