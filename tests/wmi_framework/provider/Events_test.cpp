// Event subscriptions of provider objects and the dispatch of fired events; the class factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "provider_fixture.h"

namespace fwtest {
namespace {

using kelvo::wmi::ClassProvider;
using kelvo::wmi::ClassProviderFactory;

class EventTest : public ProviderTest {
protected:
    // A provider object taking events into `sink` with the given subscriptions.
    ComPtr<ClassProvider> Subscriber(ResponseSink* sink, std::vector<std::wstring> queries) {
        auto p = InitializedProvider();
        EXPECT_EQ(p->ProvideEvents(sink, 0), S_OK);
        ULONG id = 1;
        for (const auto& q : queries) {
            std::wstring lang = L"WQL", text = q;
            EXPECT_EQ(p->NewQuery(id++, lang.data(), text.data()), S_OK) << kelvo::wmi::WideToUtf8(q);
        }
        return p;
    }
    void Fire(const wchar_t* cls, std::wstring name, unsigned code) {
        GadgetEvent e(std::move(name), code);
        registry_.DispatchEvent(cls, e);
    }
    static ComPtr<ResponseSink> NewSink() { return ComPtr<ResponseSink>::Adopt(new ResponseSink); }
};

TEST_F(EventTest, DeliveryTable) {
    struct Case {
        const char* label;
        std::vector<std::wstring> queries;
        const wchar_t* fired;
        unsigned code;
        std::size_t delivered;
    };
    const Case cases[] = {
        {"all of the class", {L"SELECT * FROM GadgetEvent"}, L"GadgetEvent", 1, 1},
        {"two matching queries",
         {L"SELECT * FROM GadgetEvent", L"SELECT * FROM GadgetEvent WHERE Code = 1"},
         L"GadgetEvent",
         1,
         1},
        {"condition holds", {L"SELECT * FROM GadgetEvent WHERE Code > 1"}, L"GadgetEvent", 2, 1},
        {"condition fails", {L"SELECT * FROM GadgetEvent WHERE Code > 1"}, L"GadgetEvent", 1, 0},
        {"second query matches",
         {L"SELECT * FROM GadgetEvent WHERE Code = 5", L"SELECT * FROM GadgetEvent WHERE Name LIKE 'd%'"},
         L"GadgetEvent",
         1,
         1},
        {"unevaluable query first",
         {L"SELECT * FROM GadgetEvent WHERE Code = 'abc'", L"SELECT * FROM GadgetEvent"},
         L"GadgetEvent",
         1,
         1},
        {"class differs in case", {L"SELECT * FROM gadgetevent"}, L"GadgetEvent", 1, 0},
        {"other class", {L"SELECT * FROM Gadget"}, L"GadgetEvent", 1, 0},
        {"no query", {}, L"GadgetEvent", 1, 0},
    };
    for (const auto& c : cases) {
        auto sink = NewSink();
        auto p = Subscriber(sink.Get(), c.queries);
        Fire(c.fired, L"dock", c.code);
        EXPECT_EQ(sink->Objects().size(), c.delivered) << c.label;
        if (c.delivered) {
            EXPECT_EQ(Text(sink->Objects()[0].Get(), L"Name"), L"dock");
            EXPECT_EQ(Text(sink->Objects()[0].Get(), L"__CLASS"), L"GadgetEvent");
        }
    }
}

TEST_F(EventTest, SubscriptionsComeAndGo) {
    auto sink = NewSink();
    auto p = InitializedProvider();
    Fire(L"GadgetEvent", L"early", 1);  // before ProvideEvents: no one takes it
    std::wstring wql = L"WQL", lower = L"wql", all = L"SELECT * FROM GadgetEvent",
                 some = L"SELECT * FROM GadgetEvent WHERE Code = 2", bad = L"SELECT * FRM GadgetEvent",
                 projection = L"SELECT Name FROM GadgetEvent";
    EXPECT_EQ(p->NewQuery(1, wql.data(), all.data()), S_OK);
    Fire(L"GadgetEvent", L"no sink", 1);
    EXPECT_EQ(p->ProvideEvents(sink.Get(), 0), S_OK);
    EXPECT_EQ(p->ProvideEvents(sink.Get(), 0), S_OK);  // joins the set once
    EXPECT_EQ(log_->Last(), L"D In ProvideEvents");
    Fire(L"GadgetEvent", L"one", 1);
    EXPECT_EQ(sink->Names(), std::vector<std::wstring>{L"one"});

    EXPECT_EQ(p->NewQuery(2, lower.data(), all.data()), WBEM_E_INVALID_QUERY);
    EXPECT_EQ(log_->Last(), L"E Illegal query language in a new query");
    EXPECT_EQ(p->NewQuery(2, wql.data(), bad.data()), WBEM_E_INVALID_QUERY);
    EXPECT_EQ(log_->Last(), L"E failed to parse: 0xc0001c3c");
    EXPECT_EQ(p->NewQuery(2, wql.data(), projection.data()), WBEM_E_INVALID_QUERY);
    EXPECT_EQ(p->NewQuery(2, wql.data(), nullptr), WBEM_E_INVALID_PARAMETER);
    // The same id again replaces the query.
    EXPECT_EQ(p->NewQuery(1, wql.data(), some.data()), S_OK);
    Fire(L"GadgetEvent", L"code one", 1);
    Fire(L"GadgetEvent", L"code two", 2);
    EXPECT_EQ(sink->Names(), (std::vector<std::wstring>{L"one", L"code two"}));
    EXPECT_EQ(p->CancelQuery(77), S_OK);
    EXPECT_EQ(p->CancelQuery(1), S_OK);
    Fire(L"GadgetEvent", L"cancelled", 2);
    EXPECT_EQ(sink->Names().size(), 2u);
    // A condition that cannot be evaluated for the event (a property the event does not have, a
    // constant of another type) takes nothing and is logged once; a later subscription still takes it.
    std::wstring odd = L"SELECT * FROM GadgetEvent WHERE Colour = 1",
                 mistyped = L"SELECT * FROM GadgetEvent WHERE Code = 'abc'";
    EXPECT_EQ(p->NewQuery(3, wql.data(), odd.data()), S_OK);
    EXPECT_EQ(p->NewQuery(4, wql.data(), mistyped.data()), S_OK);
    EXPECT_EQ(p->NewQuery(5, wql.data(), some.data()), S_OK);
    EXPECT_NO_THROW(Fire(L"GadgetEvent", L"past them", 2));
    EXPECT_NO_THROW(Fire(L"GadgetEvent", L"again", 2));
    EXPECT_NO_THROW(Fire(L"GadgetEvent", L"taken by none", 1));
    EXPECT_EQ(sink->Names(), (std::vector<std::wstring>{L"one", L"code two", L"past them", L"again"}));
    auto lines = log_->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         L"E Event query 3 cannot be evaluated for GadgetEvent: : 0xc0001c8c"),
              1);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   L"E Event query 4 cannot be evaluated for GadgetEvent: Invalid value type: 0xc0001c8c"),
        1);
}

TEST_F(EventTest, EachProviderObjectDeliversAndFailuresEndTheDispatch) {
    auto first = NewSink(), second = NewSink();
    auto a = Subscriber(first.Get(), {L"SELECT * FROM GadgetEvent"});
    auto b = Subscriber(second.Get(), {L"SELECT * FROM GadgetEvent"});
    Fire(L"GadgetEvent", L"both", 1);
    EXPECT_EQ(first->Names(), std::vector<std::wstring>{L"both"});
    EXPECT_EQ(second->Names(), std::vector<std::wstring>{L"both"});
    // A provider object with a sink but no services (never initialised) sends nothing.
    auto uninitialised = MakeProvider();
    auto third = NewSink();
    uninitialised->ProvideEvents(third.Get(), 0);
    std::wstring lang = L"WQL", all = L"SELECT * FROM GadgetEvent";
    uninitialised->NewQuery(1, lang.data(), all.data());
    Fire(L"GadgetEvent", L"again", 1);
    EXPECT_TRUE(third->Objects().empty());
    // A failing Indicate ends the dispatch with the sending failure.
    first->indicateResult = WBEM_E_FAILED;
    second->indicateResult = WBEM_E_FAILED;
    GadgetEvent e(L"lost", 1);
    try {
        registry_.DispatchEvent(L"GadgetEvent", e);
        ADD_FAILURE();
    } catch (const kelvo::wmi::WMIFailure& f) {
        EXPECT_STREQ(f.what(), "Failed to send event: 0xc0001c8a");
    }
    EXPECT_EQ(first->Objects().size() + second->Objects().size(), 5u);  // only one of them was reached
    // Released provider objects leave the set.
    a.Reset();
    b.Reset();
    uninitialised.Reset();
    EXPECT_NO_THROW(Fire(L"GadgetEvent", L"nobody", 1));
    EXPECT_EQ(log_.use_count(), 1);
}

// The best-effort dispatch hands each failure to its caller and still reaches every other
// provider object.
TEST_F(EventTest, BestEffortDispatchReachesEveryProviderObject) {
    auto failing = NewSink(), healthy = NewSink();
    auto a = Subscriber(failing.Get(), {L"SELECT * FROM GadgetEvent"});
    auto b = Subscriber(healthy.Get(), {L"SELECT * FROM GadgetEvent"});
    failing->indicateResult = WBEM_E_FAILED;
    std::vector<std::string> failures;
    GadgetEvent e(L"each", 1);
    registry_.DispatchEvent(L"GadgetEvent", e, [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const kelvo::wmi::WMIFailure& f) {
            failures.push_back(f.what());
        }
    });
    EXPECT_EQ(failures, std::vector<std::string>{"Failed to send event: 0xc0001c8a"});
    EXPECT_EQ(healthy->Names(), std::vector<std::wstring>{L"each"});
}

// A failure handler that throws ends the dispatch; the references held for the provider objects
// not reached yet are released all the same, so each one goes with its last outside reference.
TEST_F(EventTest, BestEffortDispatchReleasesWhatItHoldsWhenTheHandlerThrows) {
    std::vector<ComPtr<ResponseSink>> sinks;
    std::vector<ComPtr<ClassProvider>> providers;
    for (int i = 0; i < 3; ++i) {
        sinks.push_back(NewSink());
        sinks.back()->indicateResult = WBEM_E_FAILED;
        providers.push_back(Subscriber(sinks.back().Get(), {L"SELECT * FROM GadgetEvent"}));
    }
    GadgetEvent e(L"lost", 1);
    int failures = 0;
    EXPECT_THROW(registry_.DispatchEvent(L"GadgetEvent", e,
                                         [&](std::exception_ptr) {
                                             ++failures;
                                             throw std::runtime_error("handler failed");
                                         }),
                 std::runtime_error);
    EXPECT_EQ(failures, 1);
    providers.clear();
    EXPECT_EQ(log_.use_count(), 1);  // every provider object was deleted
}

// The last outside reference goes while the provider object blocks in its delivery: the dispatch's
// own reference keeps it alive until the delivery returns, and meanwhile other provider objects
// still subscribe and unsubscribe.
TEST_F(EventTest, ConsumerReleasedDuringABlockingIndicate) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    auto sink = NewSink();
    sink->onIndicate = [&] {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    auto p = Subscriber(sink.Get(), {L"SELECT * FROM GadgetEvent"});
    std::thread dispatcher([&] { Fire(L"GadgetEvent", L"slow", 1); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    p.Reset();
    EXPECT_EQ(log_.use_count(), 2);  // still alive
    auto other = NewSink();
    auto q = Subscriber(other.Get(), {L"SELECT * FROM GadgetEvent"});
    q.Reset();
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    dispatcher.join();
    EXPECT_EQ(sink->Names(), std::vector<std::wstring>{L"slow"});
    EXPECT_EQ(log_.use_count(), 1);  // deleted by the dispatch's release
    EXPECT_NO_THROW(Fire(L"GadgetEvent", L"after", 1));
}

TEST_F(EventTest, DispatchWhileSubscriptionsComeAndGo) {
    auto steadySink = NewSink();
    auto steady = Subscriber(steadySink.Get(), {L"SELECT * FROM GadgetEvent"});
    constexpr int kEvents = 100;
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t)
        churn.emplace_back([&, t] {
            while (!stop) {
                auto sink = NewSink();
                auto p =
                    Subscriber(sink.Get(), {L"SELECT * FROM GadgetEvent WHERE Code > " + std::to_wstring(t)});
                std::wstring lang = L"WQL", all = L"SELECT * FROM GadgetEvent";
                p->NewQuery(9, lang.data(), all.data());
                p->CancelQuery(1);
                p.Reset();
            }
        });
    std::vector<std::thread> dispatchers;
    for (int d = 0; d < 2; ++d)
        dispatchers.emplace_back([&] {
            for (int i = 0; i < kEvents; ++i) Fire(L"GadgetEvent", L"e", static_cast<unsigned>(i));
        });
    for (auto& t : dispatchers) t.join();
    stop = true;
    for (auto& t : churn) t.join();
    EXPECT_EQ(steadySink->Objects().size(), 2u * kEvents);
    steady.Reset();
    EXPECT_EQ(log_.use_count(), 1);
}

// Provider objects on the process-wide registry take what the host fires through DispatchEvent.
TEST_F(EventTest, ProcessWideDispatch) {
    auto* raw = new ClassProvider(log_, policy_);
    raw->AddRef();
    auto p = ComPtr<ClassProvider>::Adopt(raw);
    auto init = ComPtr<InitSink>::Adopt(new InitSink);
    std::wstring ns = kNamespace, lang = L"WQL", all = L"SELECT * FROM GadgetEvent";
    ASSERT_EQ(p->Initialize(nullptr, 0, ns.data(), nullptr, Services(), nullptr, init.Get()), S_OK);
    auto sink = NewSink();
    p->ProvideEvents(sink.Get(), 0);
    p->NewQuery(1, lang.data(), all.data());
    GadgetEvent e(L"global", 4);
    kelvo::wmi::DispatchEvent(L"GadgetEvent", e);
    registry_.DispatchEvent(L"GadgetEvent", e);  // a registry of its own has other consumers
    EXPECT_EQ(sink->Names(), std::vector<std::wstring>{L"global"});
    p.Reset();
    EXPECT_NO_THROW(kelvo::wmi::DispatchEvent(L"GadgetEvent", e));
}

TEST_F(EventTest, FactoryMakesProviderObjects) {
    auto* f = new ClassProviderFactory(log_, policy_, registry_);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(f->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->QueryInterface(IID_IWbemServices, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    long before = log_.use_count();
    IUnknown* outer = factory;
    void* made = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &made), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &made), E_NOINTERFACE);
    EXPECT_EQ(log_.use_count(), before);  // the refused object is gone again
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWbemEventProvider, &made), S_OK);
    auto* events = static_cast<IWbemEventProvider*>(made);
    EXPECT_EQ(log_.use_count(), before + 1);
    EXPECT_EQ(events->Release(), 0u);
    EXPECT_EQ(log_.use_count(), before);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(log_.use_count(), 1);
}

}  // namespace
}  // namespace fwtest
