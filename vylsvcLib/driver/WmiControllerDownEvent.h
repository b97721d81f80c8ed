// The sink of the bus driver's VylWmiControllerDown event: each controller that goes away is taken
// out of the connection manager's topology.
#pragma once

#include <string>

#include "driver/WmiEventSinkBase.h"

class WmiControllerDownEvent : public WmiEventSinkBase {
public:
    static constexpr const char* kQuery = "SELECT * FROM VylWmiControllerDown";

    // Dropped whole while a firmware update runs. Every object of the batch is handled in its own
    // guard; WBEM_E_FAILED when one of them could not be read or handled.
    HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override;
    // Logs only; WBEM_S_NO_ERROR.
    HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam, IWbemClassObject* pObjParam) override;
    std::string GetQuery() override { return kQuery; }

protected:
    ~WmiControllerDownEvent() override = default;
};
