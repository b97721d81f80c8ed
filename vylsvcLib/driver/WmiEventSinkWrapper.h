// The subscription of one event sink: its notification query runs on the services through an
// unsecured-apartment stub from construction to destruction.
#pragma once

#include "driver/WmiEventSinkBase.h"
#include "platform/com.h"
#include "platform/wmi.h"

class WmiEventSinkWrapper {
public:
    // Subscribes the sink; a failure is logged and thrown as std::runtime_error
    // "WmiEventSinkWrapper::WmiEventSinkWrapper failed", with every reference taken let go.
    WmiEventSinkWrapper(WmiEventSinkBase* sink, IWbemServices* services);
    // Cancels the subscription (CancelAsyncCall waits for a delivery in flight, so it must not run
    // under a lock that a delivery may take). Never throws.
    ~WmiEventSinkWrapper();
    WmiEventSinkWrapper(const WmiEventSinkWrapper&) = delete;
    WmiEventSinkWrapper& operator=(const WmiEventSinkWrapper&) = delete;

private:
    // Released in reverse order of declaration: services, apartment, stub object, sink, stub sink.
    platform::ComPtr<IWbemObjectSink> stubSink_;
    platform::ComPtr<WmiEventSinkBase> sink_;
    platform::ComPtr<IUnknown> stubObject_;
    platform::ComPtr<IUnsecuredApartment> apartment_;
    platform::ComPtr<IWbemServices> services_;
};
