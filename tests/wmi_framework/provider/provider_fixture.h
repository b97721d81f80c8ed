// Host side of the provider tests: a recording logger and policy, response sinks, and a provider
// object initialised on the test namespace.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "../framework_fixture.h"
#include "provider/ClassProvider.h"
#include "provider/ClassProviderFactory.h"
#include "provider/logger.h"
#include "provider/policy.h"

namespace fwtest {

class TestLogger final : public kelvo::wmi::logger {
public:
    void LogError(const std::wstring& text) override { Add(L"E " + text); }
    void LogWarning(const std::wstring& text) override { Add(L"W " + text); }
    void LogInfo(const std::wstring& text) override { Add(L"I " + text); }
    void LogDebug(const std::wstring& text) override { Add(L"D " + text); }
    std::vector<std::wstring> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::wstring Last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.empty() ? L"" : lines_.back();
    }

private:
    void Add(std::wstring line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

// Allows every request unless told otherwise: `allow` false refuses all, and a class named in
// Refuse is refused whatever is asked about it.
class TestPolicy final : public kelvo::wmi::policy {
public:
    std::atomic<bool> allow{true};
    std::atomic<bool> impersonate{false};
    bool GetAllowed(const std::wstring& ns, const std::wstring& cls) override { return Ask(L"get", ns, cls); }
    bool PutAllowed(const std::wstring& ns, const std::wstring& cls) override { return Ask(L"put", ns, cls); }
    bool DeleteAllowed(const std::wstring& ns, std::wstring cls) override { return Ask(L"delete", ns, cls); }
    bool MethodAllowed(const std::wstring& ns, const std::wstring& cls, const std::wstring& method) override {
        return Ask(L"method", ns, cls, L"." + method);
    }
    bool ImpersonationRequired() override { return impersonate; }
    bool MakeShared() override {
        ADD_FAILURE() << "the framework never asks MakeShared";
        return false;
    }
    void Refuse(std::wstring cls) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_.push_back(std::move(cls));
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        allow = true;
        impersonate = false;
        refused_.clear();
    }
    std::vector<std::wstring> Asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    bool Ask(const std::wstring& what, const std::wstring& ns, const std::wstring& cls,
             const std::wstring& method = L"") {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(what + L" " + ns + L" " + cls + method);
        return allow && std::find(refused_.begin(), refused_.end(), cls) == refused_.end();
    }
    std::mutex mutex_;
    std::vector<std::wstring> asked_;
    std::vector<std::wstring> refused_;
};

// Records Indicate and SetStatus; Indicate can be made to block until released.
class ResponseSink final : public platform::ComObject<IWbemObjectSink> {
public:
    HRESULT indicateResult = WBEM_S_NO_ERROR;
    HRESULT statusResult = WBEM_S_NO_ERROR;
    std::function<void()> onIndicate;

    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        if (onIndicate) onIndicate();
        std::lock_guard<std::mutex> lock(mutex_);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IWbemClassObject> copy;
            objects[i]->Clone(copy.GetAddressOf());
            objects_.push_back(copy);
        }
        changed_.notify_all();
        return indicateResult;
    }
    HRESULT SetStatus(LONG flags, HRESULT hr, BSTR, IWbemClassObject*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (flags == WBEM_STATUS_COMPLETE) statuses_.push_back(hr);
        changed_.notify_all();
        return statusResult;
    }
    std::vector<HRESULT> Statuses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    std::vector<ComPtr<IWbemClassObject>> Objects() {
        std::lock_guard<std::mutex> lock(mutex_);
        return objects_;
    }
    std::vector<std::wstring> Names(const wchar_t* property = L"Name") {
        std::vector<std::wstring> out;
        for (auto& o : Objects()) out.push_back(Text(o.Get(), property));
        return out;
    }
    bool WaitObjects(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return objects_.size() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HRESULT> statuses_;
    std::vector<ComPtr<IWbemClassObject>> objects_;
};

class InitSink final : public platform::ComObject<IWbemProviderInitSink> {
public:
    std::vector<LONG> statuses;
    bool throwOnce = false;  // the first SetStatus throws, as a failure inside Initialize would
    HRESULT SetStatus(LONG status, LONG) override {
        statuses.push_back(status);
        if (std::exchange(throwOnce, false)) throw std::bad_alloc();
        return WBEM_S_NO_ERROR;
    }
};

class ProviderTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        log_ = std::make_shared<TestLogger>();
        policy_ = std::make_shared<TestPolicy>();
    }

    // A provider object on the registry, with one reference held by the caller.
    ComPtr<kelvo::wmi::ClassProvider> MakeProvider() {
        auto* p = new kelvo::wmi::ClassProvider(log_, policy_, registry_);
        IUnknown* unknown = nullptr;
        EXPECT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
        return ComPtr<kelvo::wmi::ClassProvider>::Adopt(p);
    }
    // Initialised on the test namespace with a client connection as its services.
    ComPtr<kelvo::wmi::ClassProvider> InitializedProvider() {
        auto p = MakeProvider();
        auto sink = ComPtr<InitSink>::Adopt(new InitSink);
        std::wstring ns = kNamespace;
        EXPECT_EQ(p->Initialize(nullptr, 0, ns.data(), nullptr, Services(), nullptr, sink.Get()), S_OK);
        return p;
    }

    std::shared_ptr<TestLogger> log_;
    std::shared_ptr<TestPolicy> policy_;
};

}  // namespace fwtest
