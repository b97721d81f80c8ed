#include "driver/WmiEventSinkBase.h"

#include "core/Trace.h"

HRESULT WmiEventSinkBase::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWbemObjectSink) {
        *ppv = static_cast<IWbemObjectSink*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG WmiEventSinkBase::AddRef() {
    return static_cast<ULONG>(referenceCount_.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG WmiEventSinkBase::Release() {
    LONG left = referenceCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        WppTraceEntryInfo("WmiEventSinkBase", "WmiEventSinkBase::Release", __LINE__,
                          "WmiEventSinkBase deleted");
        delete this;
    }
    return static_cast<ULONG>(left);
}

WmiEventSinkBase::~WmiEventSinkBase() {
    done_ = true;
    WppTraceEntryInfo("WmiEventSinkBase", "WmiEventSinkBase::~WmiEventSinkBase", __LINE__,
                      "~EventSink, instances: %d", static_cast<int>(referenceCount_.load()));
}
