#include "driver/WmiEventSinkWrapper.h"

#include <exception>
#include <stdexcept>

#include "core/Trace.h"
#include "platform/strings.h"

namespace {

[[noreturn]] void Fail() {
    throw std::runtime_error("WmiEventSinkWrapper::WmiEventSinkWrapper failed");
}

}  // namespace

WmiEventSinkWrapper::WmiEventSinkWrapper(WmiEventSinkBase* sink, IWbemServices* services)
    : sink_(sink), services_(services) {
    try {
        HRESULT hr = CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_PPV_ARGS(apartment_.ReleaseAndGetAddressOf()));
        if (SUCCEEDED(hr)) {
            hr = sink_ ? apartment_->CreateObjectStub(static_cast<IWbemObjectSink*>(sink_.Get()),
                                                      stubObject_.ReleaseAndGetAddressOf())
                       : E_POINTER;
        }
        if (FAILED(hr) || !stubObject_) {
            WppTraceEntryError("WmiEventSinkWrapper", "WmiEventSinkWrapper::WmiEventSinkWrapper", __LINE__,
                               "CreateObjectStub Failed: 0x%X", static_cast<unsigned>(hr));
            Fail();
        }
        hr = stubObject_->QueryInterface(IID_PPV_ARGS(stubSink_.ReleaseAndGetAddressOf()));
        if (FAILED(hr) || !stubSink_) {
            WppTraceEntryError("WmiEventSinkWrapper", "WmiEventSinkWrapper::WmiEventSinkWrapper", __LINE__,
                               "QueryInterface Failed");
            Fail();
        }
        platform::Bstr language(L"WQL");
        platform::Bstr query(platform::Utf8ToWide(sink_->GetQuery()));
        hr = services_ ? services_->ExecNotificationQueryAsync(
                             language.get(), query.get(), WBEM_FLAG_SEND_STATUS, nullptr, stubSink_.Get())
                       : E_POINTER;
        if (FAILED(hr)) {
            WppTraceEntryError("WmiEventSinkWrapper", "WmiEventSinkWrapper::WmiEventSinkWrapper", __LINE__,
                               "ExecNotificationQueryAsync failed with = 0x%X\n", static_cast<unsigned>(hr));
            Fail();
        }
    } catch (const std::exception& e) {
        WppTraceEntryError("WmiEventSinkWrapper", "WmiEventSinkWrapper::WmiEventSinkWrapper", __LINE__,
                           "Exception on WmiEventSinkWrapper: %s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError("WmiEventSinkWrapper", "WmiEventSinkWrapper::WmiEventSinkWrapper", __LINE__,
                           "Unknown Exception on WmiEventSinkWrapper");
        throw;
    }
}

WmiEventSinkWrapper::~WmiEventSinkWrapper() {
    try {
        HRESULT hr = services_->CancelAsyncCall(stubSink_.Get());
        if (FAILED(hr)) {
            WppTraceEntryError("WmiEventSinkWrapper", "WmiEventSinkWrapper::~WmiEventSinkWrapper", __LINE__,
                               "CancelAsyncCall failed: 0x%X", static_cast<unsigned>(hr));
        } else {
            WppTraceEntryInfo("WmiEventSinkWrapper", "WmiEventSinkWrapper::~WmiEventSinkWrapper", __LINE__,
                              "Event was unregistered successfully");
        }
    } catch (const std::exception& e) {
        WppTraceEntryError("WmiEventSinkWrapper", "WmiEventSinkWrapper::~WmiEventSinkWrapper", __LINE__,
                           "Exception occurred in ~WmiEventSinkWrapper: \n %s", e.what());
    } catch (...) {
        WppTraceEntryError("WmiEventSinkWrapper", "WmiEventSinkWrapper::~WmiEventSinkWrapper", __LINE__,
                           "Unknown exception occurred in ~WmiEventSinkWrapper");
    }
}
