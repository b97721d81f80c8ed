// `vylsim boot`: the installed service on a simulated PC that restarts. The installer's verbs run
// as vylsvc.exe does (optionally carrying a release-1.x firmware policy over), the machine
// reboots with its controller present, and the boot task starts the service.
#pragma once

#include <optional>
#include <ostream>
#include <utility>

#include "platform/types.h"

namespace vylsim {

// `release1x`: the 1.x values AllowAnyVeyralinkCertifiedDevice and AllowAnyVeyralinkFirstDepthDevice
// left on the machine before the upgrade. Returns 0 when the service ran after the boot.
int RunBootDemo(std::ostream& out, std::optional<std::pair<DWORD, DWORD>> release1x);

}  // namespace vylsim
