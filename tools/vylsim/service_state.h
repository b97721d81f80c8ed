// The service's SCM state as vylsim prints it.
#pragma once

#include "platform/scm.h"

namespace vylsim {

inline const char* ServiceStateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "stopped";
        case SERVICE_START_PENDING:
            return "starting";
        case SERVICE_RUNNING:
            return "running";
        case SERVICE_STOP_PENDING:
            return "stopping";
        default:
            return "other";
    }
}

}  // namespace vylsim
