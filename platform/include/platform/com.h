// COM basics: IUnknown, reference-counted objects, a smart pointer, apartments and class creation.
//
// Interfaces are plain abstract classes; each names its IID as `static constexpr IID kIID`.
// `IidOf<T>()` reads it, and `IID_PPV_ARGS(&p)` expands to the IID and the out pointer.
#pragma once

#include <atomic>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/errors.h"
#include "platform/types.h"

#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT method
#define STDMETHODIMP HRESULT

struct IUnknown {
    static constexpr IID kIID{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    static constexpr IID kIID{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

inline constexpr IID IID_IUnknown = IUnknown::kIID;
inline constexpr IID IID_IClassFactory = IClassFactory::kIID;

template <class T>
constexpr const IID& IidOf() {
    return T::kIID;
}

template <class T>
void** IidPpvArgsHelper(T** pp) {
    static_assert(std::is_base_of_v<IUnknown, T>);
    return reinterpret_cast<void**>(pp);
}
#define IID_PPV_ARGS(pp) \
    IidOf<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(), IidPpvArgsHelper(pp)

namespace platform {

// Implements IUnknown for an object exposing `Interfaces...` (the first one also answers IUnknown).
// Counts are atomic; the object deletes itself when the count reaches 0.
template <class... Interfaces>
class ComObject : public Interfaces... {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        } else {
            ((riid == Interfaces::kIID && *ppv == nullptr ? (*ppv = static_cast<Interfaces*>(this), 0) : 0),
             ...);
        }
        if (*ppv == nullptr) {
            void* extra = QueryExtraInterface(riid);
            if (extra == nullptr) return E_NOINTERFACE;
            *ppv = extra;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }
    ULONG RefCount() const { return refs_.load(); }

protected:
    ComObject() = default;
    ~ComObject() override = default;
    // Base interfaces of the listed ones (an IWbemServices derived interface, say) answer here.
    virtual void* QueryExtraInterface(REFIID) { return nullptr; }

private:
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
    std::atomic<ULONG> refs_{1};
};

// Owning pointer to a COM interface: AddRef on copy, Release on destruction.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.Get())) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(const ComPtr& o) {
        if (this != &o) ComPtr(o).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) {
            Reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    // Takes over a pointer that already carries a reference (an out parameter's result).
    static ComPtr Adopt(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    void Attach(T* p) {
        Reset();
        p_ = p;
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** GetAddressOf() { return &p_; }
    T** ReleaseAndGetAddressOf() {
        Reset();
        return &p_;
    }
    void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    template <class U>
    HRESULT As(ComPtr<U>* out) const {
        if (p_ == nullptr) return E_POINTER;
        return p_->QueryInterface(IidOf<U>(), reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

// Creates an object of a class for CoCreateInstance: fills *ppv with the interface `riid`.
using ClassCreator = std::function<HRESULT(REFIID riid, void** ppv)>;

// Classes known to the whole process (the platform's own, e.g. the WMI locator). Register them from
// the translation unit that defines the class's CLSID constant, so the linker keeps it.
bool RegisterBuiltinClass(const CLSID& clsid, ClassCreator creator);
// Classes registered on the current machine only (tests, simulated servers).
void RegisterMachineClass(const CLSID& clsid, ClassCreator creator);
void UnregisterMachineClass(const CLSID& clsid);

// Whether the calling thread may use COM: it initialised it, or it never did and the process has a
// multithreaded apartment, which such threads belong to implicitly (as on Windows).
bool IsComInitialized();

}  // namespace platform

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD EOAC_NONE = 0;

// Per thread: the first call S_OK, later calls for the same apartment S_FALSE (each needs its
// CoUninitialize), a call for the other apartment RPC_E_CHANGED_MODE.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();

// S_OK once per process of the machine (the host, each program or service process),
// RPC_E_TOO_LATE afterwards.
HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authServices, void* authServiceList,
                             void* reserved1, DWORD authnLevel, DWORD impLevel, void* authList,
                             DWORD capabilities, void* reserved3);

// Needs COM on the calling thread, explicitly or through the implicit multithreaded apartment
// (CO_E_NOTINITIALIZED otherwise); an unknown class gives
// REGDB_E_CLASSNOTREG, aggregation CLASS_E_NOAGGREGATION. Fails on request under the name
// "CoCreateInstance" with the CLSID's text as argument.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);

void* CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(void* p);
