// `vylsim demo` until the service host exists: the simulated firmware encodes a stream of
// firmware messages, the service's intake decodes them with tracing on, and the service's
// outgoing wire form is decoded back by the simulator.
#pragma once

#include <ostream>

namespace vylsim {

// Returns 0 when every message decoded to the values it was built from and every malformed one
// was rejected.
int RunIntakeDemo(std::ostream& out);

}  // namespace vylsim
