// The sink of the bus driver's VylWmiMessageFromFW event: each delivered message goes, by message
// type and code, to the connection manager's handler, or wakes the sender waiting for a
// configuration-register answer.
//
// Every message is untrusted: its length is checked before any field is read, and a message that
// fails a check is logged and dropped alone; the rest of its batch is still handled.
#pragma once

#include <string>
#include <vector>

#include "platform/oleauto.h"
#include "platform/types.h"

class WmiMessageFromFwEvent {
public:
    static constexpr const char* kQuery = "SELECT * FROM VylWmiMessageFromFW";

    // Steps of one delivered object after its properties were read: takes the handler's own host
    // form of `message` (a VT_ARRAY | VT_UI1 value), dispatches it and wipes the copy. Throws what
    // the dispatch throws.
    static void HandleMessage(const std::wstring& instanceName, DWORD pdf, const VARIANT& message);

    // Dispatch of one message in host form by its type (PDF). An unknown type throws.
    static void DispatchMessage(const std::wstring& instanceName, DWORD pdf, const std::vector<BYTE>& message);

    // The handlers, one per message type.
    static void HandleFwToSwResponse(std::wstring instanceName, const std::vector<BYTE>& message);
    static void HandleFwToSwNotification(std::wstring instanceName, const std::vector<BYTE>& message);
    static void HandleFwToSwWriteConfigurationRegistersResponse(std::wstring instanceName,
                                                                const std::vector<BYTE>& message);
    static void HandleFwToSwReadConfigurationRegistersResponse(std::wstring instanceName,
                                                               const std::vector<BYTE>& message);
    static void HandleInterDomainRequest(std::wstring instanceName, const std::vector<BYTE>& message);
    static void HandleInterDomainResponse(std::wstring instanceName, const std::vector<BYTE>& message);
    // Body of the thread started for a properties read response.
    static void HandlePropertiesReadResponse(std::wstring instanceName, std::vector<BYTE> message);
};
