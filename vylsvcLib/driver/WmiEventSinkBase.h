// The reference-counted identity of the sinks that receive the bus driver's events. Indicate,
// SetStatus and GetQuery belong to the derived sinks.
#pragma once

#include <atomic>
#include <string>

#include "platform/wmi.h"

class WmiEventSinkBase : public IWbemObjectSink {
public:
    WmiEventSinkBase() = default;
    WmiEventSinkBase(const WmiEventSinkBase&) = delete;
    WmiEventSinkBase& operator=(const WmiEventSinkBase&) = delete;

    // IUnknown and IWbemObjectSink give the sink itself with a reference added; anything else
    // E_NOINTERFACE with a null output.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    // The last release logs "WmiEventSinkBase deleted" and destroys the sink.
    ULONG Release() override;

    // The WQL text of the sink's notification query.
    virtual std::string GetQuery() = 0;

protected:
    // Sets done and logs the count it was destroyed with.
    ~WmiEventSinkBase() override;

private:
    std::atomic<LONG> referenceCount_{0};
    std::atomic<bool> done_{false};
};
