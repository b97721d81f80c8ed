#include "WMI/WmiApplicationNotifier.h"

#include <exception>
#include <stdexcept>

#include "WMI/Events.h"
#include "core/Trace.h"

namespace {

[[noreturn]] void NotImplemented() {
    throw std::logic_error("The method or operation is not implemented.");
}

// Best effort per consumer: a failing client is logged and the next one still gets the event; a
// failed notification never reaches the caller's state transition.
void Dispatch(const char* function, const std::wstring& className, kelvo::wmi::reflection::object& event) {
    const auto failed = [function](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            WppTraceEntryError("WmiApplicationNotifier", function, __LINE__, "%s", e.what());
        } catch (...) {
            WppTraceEntryError("WmiApplicationNotifier", function, __LINE__,
                               "Unknown error sending the event");
        }
    };
    try {
        kelvo::wmi::DispatchEvent(className, event, failed);
    } catch (...) {
        failed(std::current_exception());
    }
}

}  // namespace

void WmiApplicationNotifier::Reserved1() {
    NotImplemented();
}
void WmiApplicationNotifier::Reserved2() {
    NotImplemented();
}
void WmiApplicationNotifier::Reserved3() {
    NotImplemented();
}
void WmiApplicationNotifier::Reserved4() {
    NotImplemented();
}
void WmiApplicationNotifier::Reserved5() {
    NotImplemented();
}

void WmiApplicationNotifier::SendTopologyChangeEvent(const std::wstring& controllerId,
                                                     std::uint32_t portsBitmap) {
    WppTraceEntryInfo("WmiApplicationNotifier", "WmiApplicationNotifier::SendTopologyChangeEvent", __LINE__,
                      "Sending VylTopologyChange event to the application");
    VylTopologyChange_impl event(controllerId, portsBitmap);
    Dispatch("WmiApplicationNotifier::SendTopologyChangeEvent", Kelvo_WMI::VylTopologyChange::ClassName(),
             event);
}

void WmiApplicationNotifier::SendInstableTopologyEvent(std::uint32_t cause) {
    WppTraceEntryInfo("WmiApplicationNotifier", "WmiApplicationNotifier::SendInstableTopologyEvent", __LINE__,
                      "Sending VylInstableTopology event to the application");
    VylInstableTopology_impl event;
    event.SetInstabilityCause(cause);
    Dispatch("WmiApplicationNotifier::SendInstableTopologyEvent", Kelvo_WMI::VylInstableTopology::ClassName(),
             event);
}

void WmiApplicationNotifier::SendControllersDownEvent() {
    WppTraceEntryInfo("WmiApplicationNotifier", "WmiApplicationNotifier::SendControllersDownEvent", __LINE__,
                      "Sending VylControllersDown event to the application");
    Kelvo_WMI::VylControllersDown event;
    Dispatch("WmiApplicationNotifier::SendControllersDownEvent", Kelvo_WMI::VylControllersDown::ClassName(),
             event);
}
