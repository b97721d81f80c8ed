// Where a device's OnEventArrive hands the event to its state machine: under the device's lock,
// look up the transition for (security level, state, event), log it, run its action, store the
// next state. Implemented with the transition tables.
#pragma once

class EPDevice;
class P2PDevice;

namespace StateMachine {

void OnEndpointEvent(EPDevice& device, int event);
void OnPeerEvent(P2PDevice& device, int event);

}  // namespace StateMachine
