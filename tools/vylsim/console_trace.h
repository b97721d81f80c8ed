// The service's trace printed as text while the host runs.
#pragma once

#include <memory>
#include <ostream>

#include "core/Trace.h"
#include "platform/etw.h"

namespace vylsim {

inline std::shared_ptr<platform::etw::Session> StartConsoleTrace(std::ostream& out, unsigned char level) {
    auto session = platform::etw::StartSession(L"vylsim");
    session->AddConsumer(std::make_shared<platform::etw::TextConsumer>(
        [&out](const std::string& line) { out << "  [trace] " << line << '\n'; }, WppMessageFormats()));
    session->EnableProvider(WPP_CONTROL_GUID, level, WPP_FLAG_ENABLED);
    return session;
}

}  // namespace vylsim
