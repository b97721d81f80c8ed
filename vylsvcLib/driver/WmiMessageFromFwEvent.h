// The sink of the bus driver's VylWmiMessageFromFW event: each delivered message goes, by message
// type and code, to the connection manager's handler, or wakes the sender waiting for a
// configuration-register answer.
//
// Every message is untrusted: its length is checked before any field is read, and a message that
// fails a check is logged and dropped alone; the rest of its batch is still handled.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "driver/WmiEventSinkBase.h"
#include "platform/oleauto.h"
#include "platform/types.h"

class WmiMessageFromFwEvent : public WmiEventSinkBase {
public:
    static constexpr const char* kQuery = "SELECT * FROM VylWmiMessageFromFW";

    // One batch of delivered events. Dropped whole while the service shuts down; otherwise every
    // object is read and dispatched in its own guard, so a bad one is logged and skipped alone.
    // Always WBEM_S_NO_ERROR.
    HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override;
    // Logs only; WBEM_S_NO_ERROR.
    HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam, IWbemClassObject* pObjParam) override;
    std::string GetQuery() override { return kQuery; }

    // Steps of one delivered object after its properties were read: takes the handler's own host
    // form of `message` (a VT_ARRAY | VT_UI1 value), dispatches it and wipes the copy. Throws what
    // the dispatch throws.
    static void HandleMessage(const std::wstring& instanceName, DWORD pdf, const VARIANT& message);

    // Dispatch of one message in host form by its type (PDF). An unknown type throws.
    static void DispatchMessage(const std::wstring& instanceName, DWORD pdf, std::span<const BYTE> message);

    // The handlers, one per message type.
    static void HandleFwToSwResponse(const std::wstring& instanceName, std::span<const BYTE> message);
    static void HandleFwToSwNotification(const std::wstring& instanceName, std::span<const BYTE> message);
    static void HandleFwToSwWriteConfigurationRegistersResponse(const std::wstring& instanceName,
                                                                std::span<const BYTE> message);
    static void HandleFwToSwReadConfigurationRegistersResponse(const std::wstring& instanceName,
                                                               std::span<const BYTE> message);
    static void HandleInterDomainRequest(const std::wstring& instanceName, std::span<const BYTE> message);
    static void HandleInterDomainResponse(const std::wstring& instanceName, std::span<const BYTE> message);
    // Body of the thread started for a properties read response.
    static void HandlePropertiesReadResponse(std::wstring instanceName, std::vector<BYTE> message);

protected:
    ~WmiMessageFromFwEvent() override = default;

private:
    // Reads and dispatches one delivered object; false when a property could not be read.
    static void HandleObject(IWbemClassObject* object);
};
