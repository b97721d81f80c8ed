// Replaced by the transition tables.
#include <stdexcept>

#include "StateMachineEntry.h"

void StateMachine::OnEndpointEvent(EPDevice&, int) {
    throw std::logic_error("The method or operation is not implemented.");
}
