// WMI client pieces of the tests: the locator's ConnectServer to a namespace, as the current
// thread's identity (a failing step fails the test and gives a null pointer), and an event sink.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/strings.h"
#include "platform/wmi.h"
#include "platform/wmi_codes.h"

namespace testwmi {

inline platform::ComPtr<IWbemServices> Connect(const wchar_t* nameSpace) {
    platform::ComPtr<IWbemLocator> locator;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(locator.GetAddressOf())),
              S_OK);
    platform::ComPtr<IWbemServices> services;
    if (!locator) return services;
    platform::Bstr ns(nameSpace);
    EXPECT_EQ(locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     services.GetAddressOf()),
              WBEM_S_NO_ERROR)
        << "namespace " << platform::WideToUtf8(nameSpace);
    return services;
}

// A client's event sink that counts what it receives.
class CountingSink final : public platform::ComObject<IWbemObjectSink> {
public:
    HRESULT Indicate(LONG count, IWbemClassObject**) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += count;
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
    long Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    long received_ = 0;
};

}  // namespace testwmi
