// A WMI client connection of the tests: the locator's ConnectServer to a namespace, as the
// current thread's identity. A failing step fails the test and gives a null pointer.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace testwmi
