/*
 * Exercises COM reference counting, interface queries, apartment initialisation and object
 * creation through the class table. A small object with two interfaces adds to a shared counter
 * when it is destroyed, and the tests that read the counter set it to zero first. Initialisation
 * belongs to a thread, so the apartment test runs on a thread of its own, while the class table
 * test initialises the thread it runs on and must undo that at its end.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/guid.h"
#include "platform/testing.h"

namespace {

struct IThing : IUnknown {
    static constexpr IID kIID{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    virtual int Value() = 0;
};
struct IOther : IUnknown {
    static constexpr IID kIID{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
    virtual int Twice() = 0;
};

// Thing does not implement this interface, so a query for it has to be refused.
struct INone : IUnknown {
    static constexpr IID kIID{9, 9, 9, {9}};
};

int g_destroyed = 0;

class Thing : public platform::ComObject<IThing, IOther> {
public:
    int Value() override { return 7; }
    int Twice() override { return 14; }
    ~Thing() override { ++g_destroyed; }
};

constexpr CLSID kThingClsid{0xAAAAAAAA, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

TEST(Com, QueryInterfaceAndCounts) {
    g_destroyed = 0;
    auto* t = new Thing;
    {
        // Adopt takes over the reference the new object starts with and adds none.
        platform::ComPtr<IThing> thing = platform::ComPtr<IThing>::Adopt(t);
        platform::ComPtr<IOther> other;
        ASSERT_EQ(thing.As(&other), S_OK);
        EXPECT_EQ(other->Twice(), 14);
        platform::ComPtr<IUnknown> unk;
        EXPECT_EQ(other.As(&unk), S_OK);
        platform::ComPtr<INone> none;
        EXPECT_EQ(thing.As(&none), E_NOINTERFACE);
        // thing, other and unk hold one reference each; the refused query added nothing.
        EXPECT_EQ(t->RefCount(), 3u);
    }
    EXPECT_EQ(g_destroyed, 1);
}

TEST(Com, CountsAreAtomic) {
    g_destroyed = 0;
    auto* t = new Thing;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([t] {
            // The test keeps the first reference, so the balanced pairs never bring the count to
            // zero on a worker. An update lost among the 80000 pairs would upset the final count.
            for (int k = 0; k < 10000; ++k) {
                t->AddRef();
                t->Release();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(t->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(Com, ApartmentInitialisation) {
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        // S_FALSE counted as an initialisation and the refused change of mode did not, so exactly
        // two calls balance the three attempts.
        CoUninitialize();
        EXPECT_TRUE(platform::IsComInitialized());
        CoUninitialize();
        EXPECT_FALSE(platform::IsComInitialized());
    }).join();
}

TEST(Com, CreateInstanceThroughTheClassTable) {
    auto& m = platform::testing::FreshMachine();
    platform::ComPtr<IThing> thing;
    EXPECT_EQ(
        CoCreateInstance(kThingClsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing.GetAddressOf())),
        CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(
        CoCreateInstance(kThingClsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing.GetAddressOf())),
        REGDB_E_CLASSNOTREG);
    platform::RegisterMachineClass(kThingClsid, [](REFIID riid, void** ppv) {
        auto* t = new Thing;
        HRESULT hr = t->QueryInterface(riid, ppv);
        // Drops the reference from new. After a successful query the caller's reference remains;
        // after a failed one this destroys the object.
        t->Release();
        return hr;
    });
    ASSERT_EQ(
        CoCreateInstance(kThingClsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing.GetAddressOf())),
        S_OK);
    EXPECT_EQ(thing->Value(), 7);
    platform::ComPtr<IThing> aggregated;
    EXPECT_EQ(CoCreateInstance(kThingClsid, thing.Get(), CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(aggregated.GetAddressOf())),
              CLASS_E_NOAGGREGATION);
    m.faults().Inject("CoCreateInstance", E_OUTOFMEMORY, 1, platform::GuidToString(kThingClsid));
    // The pointer still holds the earlier object, so it is emptied first; the null check below
    // then shows that the failed call stored nothing.
    EXPECT_EQ(CoCreateInstance(kThingClsid, nullptr, CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(thing.ReleaseAndGetAddressOf())),
              E_OUTOFMEMORY);
    EXPECT_EQ(thing.Get(), nullptr);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr), RPC_E_TOO_LATE);
    CoUninitialize();
}

}  // namespace
