// The WMI framework's logger, forwarded to the service's trace entry points.
#pragma once

#include <memory>
#include <string>

#include "provider/logger.h"

class VylServiceLogger final : public kelvo::wmi::logger {
public:
    void LogError(const std::wstring& text) override;
    void LogWarning(const std::wstring& text) override;
    void LogInfo(const std::wstring& text) override;
    void LogDebug(const std::wstring& text) override;
};

std::shared_ptr<VylServiceLogger> GetServiceLogger();
