// Threads that never initialised COM belong to the process's multithreaded apartment while it has
// one, and only then.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com.h"
#include "platform/testing.h"
#include "platform/wql.h"

namespace {

HRESULT CreateParser() {
    IWbemQuery* parser = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WbemQuery, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&parser));
    if (parser) parser->Release();
    return hr;
}

HRESULT CreateOnNewThread() {
    HRESULT hr = E_FAIL;
    std::thread([&] { hr = CreateParser(); }).join();
    return hr;
}

TEST(Apartment, ThreadsJoinTheMultithreadedApartmentImplicitly) {
    platform::testing::FreshMachine();
    if (CreateOnNewThread() != CO_E_NOTINITIALIZED)
        GTEST_SKIP() << "another test of this process left a multithreaded apartment behind";

    // A single-threaded apartment makes no implicit members.
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CreateParser(), S_OK);
        EXPECT_EQ(CreateOnNewThread(), CO_E_NOTINITIALIZED);
        CoUninitialize();
    }).join();

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CreateOnNewThread(), S_OK);
    // A second initialisation of the same thread keeps the apartment until both are undone.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(CreateOnNewThread(), S_OK);
    // A thread of its own apartment is not an implicit member.
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
        EXPECT_EQ(CreateParser(), S_OK);  // uninitialised again: implicit member
    }).join();
    CoUninitialize();
    EXPECT_EQ(CreateOnNewThread(), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CreateParser(), CO_E_NOTINITIALIZED);

    // A member thread that ends without CoUninitialize takes the apartment with it.
    std::thread([] { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }).join();
    EXPECT_EQ(CreateOnNewThread(), CO_E_NOTINITIALIZED);
}

}  // namespace
