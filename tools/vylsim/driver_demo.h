// `vylsim demo`, second part: driver events end to end on the simulated PC. The simulated firmware
// raises its messages through the simulated bus driver as WMI events; the service's sinks dispatch
// them to the connection manager, whose state machines answer through the command sender's WMI
// writes, which the driver hands back to the firmware.
#pragma once

#include <ostream>

namespace vylsim {

// Returns 0 when every device ended in the state the scenario expects and the simulator saw no
// malformed message.
int RunDriverDemo(std::ostream& out);

}  // namespace vylsim
