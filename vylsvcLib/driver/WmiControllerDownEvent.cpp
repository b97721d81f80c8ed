#include "driver/WmiControllerDownEvent.h"

#include <exception>
#include <memory>

#include "topology/ConnectionManagerFactory.h"
#include "topology/IConnectionManager.h"
#include "core/Trace.h"
#include "driver/WindowsControllerCommandSender.h"
#include "driver/WmiMessageFromFwEvent.h"
#include "platform/oleauto.h"

HRESULT WmiControllerDownEvent::Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) {
    static constexpr const char* kFunction = "WmiControllerDownEvent::Indicate";
    try {
        std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
        if (manager->IsFwUpdateInProgress()) {
            WppTraceEntryInfo("WmiControllerDownEvent", kFunction, __LINE__,
                              "FW in progress, ignoring message");
            return WBEM_S_NO_ERROR;
        }
        WppTraceEntryInfo("WmiControllerDownEvent", kFunction, __LINE__,
                          "Notification from FW - ControllerDown!");
        HRESULT result = WBEM_S_NO_ERROR;
        for (LONG i = 0; i < lObjectCount && apObjArray != nullptr; ++i) {
            try {
                platform::Variant name;
                IWbemClassObject* object = apObjArray[i];
                if (object == nullptr ||
                    FAILED(object->Get(L"InstanceName", 0, name.get(), nullptr, nullptr)) ||
                    name->vt != VT_BSTR || name->bstrVal == nullptr) {
                    WppTraceEntryError("WmiControllerDownEvent", kFunction, __LINE__,
                                       "Failed getting instance name");
                    result = WBEM_E_FAILED;
                    continue;
                }
                manager->OnControllerDown(std::wstring(name->bstrVal, SysStringLen(name->bstrVal)));
            } catch (const std::exception& e) {
                WppTraceEntryError("WmiControllerDownEvent", kFunction, __LINE__,
                                   "Exception occurred in WmiControllerDownEvent : %s", e.what());
                result = WBEM_E_FAILED;
            } catch (...) {
                WppTraceEntryError("WmiControllerDownEvent", kFunction, __LINE__,
                                   "Unknown exception occurred in WmiControllerDownEvent");
                result = WBEM_E_FAILED;
            }
        }
        return result;
    } catch (const std::exception& e) {
        WppTraceEntryError("WmiControllerDownEvent", kFunction, __LINE__,
                           "Exception occurred in WmiControllerDownEvent : %s", e.what());
    } catch (...) {
        WppTraceEntryError("WmiControllerDownEvent", kFunction, __LINE__,
                           "Unknown exception occurred in WmiControllerDownEvent");
    }
    return WBEM_E_FAILED;
}

HRESULT WmiControllerDownEvent::SetStatus(LONG lFlags, HRESULT hResult, BSTR, IWbemClassObject*) {
    if (lFlags == WBEM_STATUS_COMPLETE) {
        WppTraceEntryInfo("WmiControllerDownEvent", "WmiControllerDownEvent::SetStatus", __LINE__,
                          "WmiControllerDownEvent Call complete. hResult = 0x%X\n",
                          static_cast<unsigned>(hResult));
    } else if (lFlags == WBEM_STATUS_PROGRESS) {
        WppTraceEntryInfo("WmiControllerDownEvent", "WmiControllerDownEvent::SetStatus", __LINE__,
                          "WmiControllerDownEvent Call in progress.\n");
    }
    return WBEM_S_NO_ERROR;
}

std::vector<WindowsControllerCommandSender::SinkCreator> DriverEventSinkCreators() {
    return {[]() -> WmiEventSinkBase* { return new WmiMessageFromFwEvent(); },
            []() -> WmiEventSinkBase* { return new WmiControllerDownEvent(); }};
}
