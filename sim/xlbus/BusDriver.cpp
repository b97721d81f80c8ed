/*
 * Simulates the bus driver as a WMI provider: it holds firmware objects by instance name and
 * passes traffic between them and WMI clients. Instances written by a client reach State::Write,
 * which checks them and calls the firmware; messages from the firmware come back through callbacks
 * and go out as WMI events. The provider object and the driver share one State, whose mutex guards
 * its lists and WMI pointers and is released before calls that could come back for it. Load must
 * succeed before controllers can be started; StopController or the destructor takes them down.
 */
#include "xlbus/BusDriver.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/devices.h"
#include "platform/eventlog.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/wmi.h"

extern const wchar_t kXlbusMof[];

namespace sim::xlbus {

using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

namespace {

constexpr const wchar_t* kNamespace = L"root\\wmi";
constexpr std::size_t kMaxName = 255;

// Adding and removing a device interface both build the link here, so the two name the same
// interface: instance A gives \\?\xlbus#A.
std::wstring InterfaceLink(const std::wstring& instanceName) {
    return L"\\\\?\\xlbus#" + instanceName;
}

Variant ByteArray(const Bytes& bytes) {
    platform::SafeArrayPtr a(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size())));
    void* data = nullptr;
    if (a && SUCCEEDED(SafeArrayAccessData(a.get(), &data))) {
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(a.get());
    }
    return Variant(std::move(a));
}

// Gives nothing for a value that is not a byte array, but an empty vector for an array without
// elements, so callers can tell missing from empty.
std::optional<Bytes> BytesOf(const VARIANT& v) {
    if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return std::nullopt;
    // The starting bounds describe an empty array. Both bounds are inclusive, hence the + 1 below:
    // 0 to 15 is 16 bytes.
    LONG lb = 0, ub = -1;
    SafeArrayGetLBound(v.parray, 1, &lb);
    SafeArrayGetUBound(v.parray, 1, &ub);
    Bytes out;
    if (ub >= lb) out.resize(static_cast<std::size_t>(ub - lb + 1));
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(v.parray, &data))) return std::nullopt;
    if (!out.empty()) std::memcpy(out.data(), data, out.size());
    SafeArrayUnaccessData(v.parray);
    return out;
}

// WMI hands integers over in variants of different types, so the value is converted to 64 bits
// first. A property that is absent or cannot be converted gives nothing.
std::optional<std::int64_t> IntegerOf(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    if (FAILED(o->Get(name, 0, v.get(), nullptr, nullptr))) return std::nullopt;
    Variant i;
    if (FAILED(VariantChangeType(i.get(), v.get(), 0, VT_I8))) return std::nullopt;
    return i->llVal;
}

std::wstring TextOf(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    if (FAILED(o->Get(name, 0, v.get(), nullptr, nullptr)) || v.vt() != VT_BSTR || v->bstrVal == nullptr)
        return {};
    return std::wstring(v->bstrVal, SysStringLen(v->bstrVal));
}

void Put(IWbemClassObject* o, const wchar_t* name, Variant v) {
    o->Put(name, 0, v.get(), 0);
}

// Reads a NUL-terminated UTF-16LE text at `at`; advances it past the terminator.
std::optional<std::wstring> ReadText(const Bytes& b, std::size_t& at, std::size_t maxChars) {
    std::u16string units;
    for (;;) {
        if (at + 2 > b.size()) return std::nullopt;
        char16_t u = static_cast<char16_t>(b[at] | (b[at + 1] << 8));
        at += 2;
        if (u == 0) break;
        // Tested after the terminator, so a text of exactly `maxChars` UTF-16 units passes. On
        // failure `at` has already moved, and the callers drop the whole payload.
        if (units.size() >= maxChars) return std::nullopt;
        units.push_back(u);
    }
    return platform::Utf16ToWide(units);
}

// Little-endian; the caller must have made sure that four bytes are there.
std::uint32_t ReadU32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

// The payload is a zero-terminated UTF-16LE instance name, then entries up to its end: a
// zero-terminated name, a 32-bit type, a 32-bit length in bytes and the data. A REG_DWORD entry
// named A takes 4 + 8 + 4 = 16 bytes. The first error ends the parse with a text in `error`; a
// payload without entries is accepted.
std::optional<EndpointInformation> ParseEndpointInformation(const Bytes& payload, std::string& error) {
    EndpointInformation info;
    std::size_t at = 0;
    auto key = ReadText(payload, at, 2 * kMaxName);
    if (!key) {
        error = "instance name not terminated inside the payload";
        return std::nullopt;
    }
    auto slash = key->find(L'\\');
    std::wstring folder = slash == std::wstring::npos ? L"" : key->substr(0, slash);
    std::wstring leaf = slash == std::wstring::npos ? L"" : key->substr(slash + 1);
    // The folder is compared with its case. The name later becomes a registry path, so a second
    // backslash is refused: it would put the key one level deeper.
    if ((folder != L"Devices" && folder != L"Computers") || leaf.empty() || leaf.size() > kMaxName ||
        leaf.find(L'\\') != std::wstring::npos) {
        error = "instance name is not Devices\\<id> or Computers\\<id>";
        return std::nullopt;
    }
    info.key = *key;
    while (at < payload.size()) {
        EndpointEntry e;
        auto name = ReadText(payload, at, kMaxName);
        if (!name || name->empty()) {
            error = "entry name not terminated or empty";
            return std::nullopt;
        }
        if (at + 8 > payload.size()) {
            error = "entry header past the end";
            return std::nullopt;
        }
        e.name = *name;
        e.type = ReadU32(payload, at);
        std::uint32_t length = ReadU32(payload, at + 4);
        at += 8;
        // `at` is no larger than the payload here, so the subtraction cannot wrap, whereas adding
        // a huge length to `at` could where size_t has 32 bits.
        if (length > payload.size() - at) {
            error = "entry data past the end";
            return std::nullopt;
        }
        if ((e.type != REG_SZ && e.type != REG_BINARY && e.type != REG_DWORD) ||
            (e.type == REG_DWORD && length != 4) || (e.type == REG_SZ && length % 2 != 0)) {
            error = "entry type or length";
            return std::nullopt;
        }
        e.data.assign(payload.begin() + static_cast<std::ptrdiff_t>(at),
                      payload.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        info.entries.push_back(std::move(e));
    }
    return info;
}

// Shared by the driver and the provider, so it lives until the last of them lets go. `controllers`
// owns the firmware. The mutex guards everything but `info`, which Load sets before the state is
// shared.
struct BusDriver::State {
    DriverInfo info;
    mutable std::mutex mutex;
    std::vector<std::pair<std::wstring, std::unique_ptr<Firmware>>> controllers;
    ComPtr<IWbemServices> ns;
    ComPtr<IWbemObjectSink> events;
    // An empty class name matches every class; `count` is how many more matching writes are to
    // fail.
    struct FailRule {
        HRESULT hr;
        int count;
        std::wstring className;
    };
    std::vector<FailRule> fails;
    std::vector<std::string> violations;
    std::vector<PeerApproval> approvals;
    std::vector<EndpointInformation> writes;

    // Takes the mutex itself, and std::mutex is not recursive, so this must not be called with it
    // held.
    void Violation(std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        violations.push_back(std::move(what));
    }

    // Copies the namespace pointer under the lock and calls WMI without it, since WMI may call
    // back into the provider, which takes the same lock. The result is null before the provider is
    // initialized or when the class cannot be fetched, and callers test for that.
    ComPtr<IWbemClassObject> Spawn(const wchar_t* className) {
        ComPtr<IWbemServices> services;
        {
            std::lock_guard<std::mutex> lock(mutex);
            services = ns;
        }
        ComPtr<IWbemClassObject> cls, inst;
        if (!services) return inst;
        Bstr name(className);
        if (FAILED(services->GetObject(name.get(), 0, nullptr, cls.GetAddressOf(), nullptr))) return inst;
        cls->SpawnInstance(0, inst.GetAddressOf());
        return inst;
    }

    // Raises one event; without a consumer the event is lost, as on a real system.
    void Raise(ComPtr<IWbemClassObject> event) {
        // The sink is called unlocked: a consumer may answer the event with a write, and Write
        // takes this mutex.
        ComPtr<IWbemObjectSink> sink;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sink = events;
        }
        if (!sink || !event) return;
        IWbemClassObject* items[] = {event.Get()};
        sink->Indicate(1, items);
    }

    void RaiseMessage(const std::wstring& instanceName, const WireMessage& m) {
        auto e = Spawn(L"VylWmiMessageFromFW");
        if (!e) return;
        Put(e.Get(), L"InstanceName", Variant(std::wstring_view(instanceName)));
        Put(e.Get(), L"Active", Variant(true));
        Put(e.Get(), L"PDF", Variant(static_cast<std::int32_t>(m.pdf)));
        Put(e.Get(), L"Message", ByteArray(m.wire));
        Raise(e);
    }

    void RaiseControllerDown(const std::wstring& instanceName) {
        auto e = Spawn(L"VylWmiControllerDown");
        if (!e) return;
        Put(e.Get(), L"InstanceName", Variant(std::wstring_view(instanceName)));
        Put(e.Get(), L"Active", Variant(true));
        Raise(e);
    }

    // Rules are tried in the order they were added, and the first match is used up by one: a count
    // of 2 fails two writes and then the rule goes. The result code is copied first because erase
    // invalidates `it`.
    std::optional<HRESULT> TakeFailure(const std::wstring& className) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = fails.begin(); it != fails.end(); ++it) {
            if (!it->className.empty() && !platform::EqualsNoCase(it->className, className)) continue;
            HRESULT hr = it->hr;
            if (--it->count <= 0) fails.erase(it);
            return hr;
        }
        return std::nullopt;
    }

    ComPtr<IWbemClassObject> InstanceOf(const std::wstring& className, const std::wstring& instanceName,
                                        const Firmware& fw) {
        auto inst = Spawn(className.c_str());
        if (!inst) return inst;
        Put(inst.Get(), L"InstanceName", Variant(std::wstring_view(instanceName)));
        Put(inst.Get(), L"Active", Variant(true));
        if (platform::EqualsNoCase(className, L"VylWmiQueryInformation")) {
            FirmwareSettings s = fw.Settings();
            Put(inst.Get(), L"DriverMajorVersion", Variant(info.majorVersion));
            Put(inst.Get(), L"DriverMinorVersion", Variant(info.minorVersion));
            Put(inst.Get(), L"DriverBuildVersion", Variant(info.buildVersion));
            Put(inst.Get(), L"DriverFixVersion", Variant(info.fixVersion));
            Put(inst.Get(), L"NvmVersionOffset", Variant(static_cast<std::int32_t>(info.nvmVersionOffset)));
            Put(inst.Get(), L"NumPorts", Variant(static_cast<std::uint8_t>(s.ports)));
            Put(inst.Get(), L"DmaPort", Variant(static_cast<std::uint8_t>(s.dmaPort)));
        } else if (platform::EqualsNoCase(className, L"VylWmiMailboxCommand")) {
            Put(inst.Get(), L"Command", Variant(std::int32_t(0)));
        } else if (platform::EqualsNoCase(className, L"VylWmiMessageToFW")) {
            Put(inst.Get(), L"PDF", Variant(std::int32_t(0)));
            Put(inst.Get(), L"MessageLength", Variant(std::int32_t(0)));
        }
        return inst;
    }

    HRESULT Write(IWbemClassObject* inst);
    void StoreEndpointInformation(const std::wstring& instanceName, const Bytes& payload);
};

namespace {

// WMI class names are case-insensitive, so the comparison is too. The event classes are left out,
// as they are raised here and not read or written by clients.
bool IsDriverClass(const std::wstring& c) {
    for (const wchar_t* k : {L"VylWmiMessageToFW", L"VylWmiMailboxCommand", L"VylWmiQueryInformation",
                             L"VylWmiApproveP2P", L"VylWmiEndpointInformation"})
        if (platform::EqualsNoCase(c, k)) return true;
    return false;
}

}  // namespace

// The return value becomes the status of the client's put. An injected failure is taken first, so
// such a write reaches no firmware and records nothing, whatever its contents or instance name.
HRESULT BusDriver::State::Write(IWbemClassObject* inst) {
    std::wstring cls = TextOf(inst, L"__CLASS");
    std::wstring name = TextOf(inst, L"InstanceName");
    if (auto hr = TakeFailure(cls)) return *hr;
    Firmware* fw = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [n, f] : controllers)
            if (n == name) fw = f.get();
    }
    if (fw == nullptr) return WBEM_E_NOT_FOUND;
    std::string where = platform::WideToUtf8(cls) + " of " + platform::WideToUtf8(name);
    if (platform::EqualsNoCase(cls, L"VylWmiMessageToFW")) {
        Variant message;
        inst->Get(L"Message", 0, message.get(), nullptr, nullptr);
        auto bytes = BytesOf(*message);
        auto pdf = IntegerOf(inst, L"PDF");
        auto length = IntegerOf(inst, L"MessageLength");
        if (!bytes || !pdf || !length) {
            Violation(where + ": PDF, MessageLength or Message missing");
            return WBEM_E_INVALID_PARAMETER;
        }
        // A wrong length is recorded, but the message still goes through with the bytes the array
        // holds.
        if (*length != static_cast<std::int64_t>(bytes->size()))
            Violation(where + ": MessageLength " + std::to_string(*length) + " for " +
                      std::to_string(bytes->size()) + " bytes");
        // The cast back to 32 bits undoes any sign extension: 0xFFFFFFFF read as -1 comes out as
        // 0xFFFFFFFF again.
        fw->Receive(static_cast<std::uint32_t>(*pdf), *bytes);
        return WBEM_S_NO_ERROR;
    }
    if (platform::EqualsNoCase(cls, L"VylWmiMailboxCommand")) {
        auto command = IntegerOf(inst, L"Command");
        if (!command) {
            Violation(where + ": Command missing");
            return WBEM_E_INVALID_PARAMETER;
        }
        fw->Mailbox(static_cast<std::uint32_t>(*command));
        return WBEM_S_NO_ERROR;
    }
    if (platform::EqualsNoCase(cls, L"VylWmiApproveP2P")) {
        PeerApproval a;
        a.instanceName = name;
        Variant route, local, remote;
        inst->Get(L"LocalRouteString", 0, route.get(), nullptr, nullptr);
        inst->Get(L"LocalUniqueID", 0, local.get(), nullptr, nullptr);
        inst->Get(L"RemoteUniqueID", 0, remote.get(), nullptr, nullptr);
        auto r = BytesOf(*route), l = BytesOf(*local), m = BytesOf(*remote);
        auto depth = IntegerOf(inst, L"LocalDepth");
        auto peerOs = IntegerOf(inst, L"PeerOS");
        if (!r || !l || !m || r->size() != 8 || l->size() != 16 || m->size() != 16 || !depth || !peerOs ||
            (*peerOs != 0 && *peerOs != 1)) {
            Violation(where + ": malformed peer approval");
            return WBEM_E_INVALID_PARAMETER;
        }
        a.localRoute = *r, a.localUniqueId = *l, a.remoteUniqueId = *m;
        a.localDepth = static_cast<std::uint8_t>(*depth);
        a.peerOs = static_cast<std::int32_t>(*peerOs);
        auto word = [](const Bytes& b, std::size_t at) {
            return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
                   static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
        };
        // The low half of the route comes first: bytes 01 00 00 00 00 00 00 80 give the words 1
        // and 0x80000000, and so the route 0x8000000000000001.
        const std::uint64_t peerRoute = static_cast<std::uint64_t>(word(*r, 4)) << 32 | word(*r, 0);
        const UniqueId localId{word(*l, 0), word(*l, 4), word(*l, 8), word(*l, 12)};
        const UniqueId remoteId{word(*m, 0), word(*m, 4), word(*m, 8), word(*m, 12)};
        // The written controller first, then the others: the peer's own controller answers.
        std::vector<Firmware*> order{fw};
        {
            // The approval is recorded whether or not a peer answers. The firmware pointers are
            // collected here so that ApprovePeer runs without the lock.
            std::lock_guard<std::mutex> lock(mutex);
            approvals.push_back(std::move(a));
            for (auto& [n, f] : controllers)
                if (f.get() != fw) order.push_back(f.get());
        }
        bool answered = false, hadPeers = false;
        for (Firmware* f : order) {
            hadPeers = hadPeers || f->HadPeerLinks();
            if (f->ApprovePeer(peerRoute, localId, remoteId)) {
                answered = true;
                break;
            }
        }
        // A bare write with no peer link ever made is only recorded (tests of the class's bytes).
        if (!answered && hadPeers)
            Violation(where + ": peer approval for no connected peer on route " + std::to_string(peerRoute));
        return WBEM_S_NO_ERROR;
    }
    if (platform::EqualsNoCase(cls, L"VylWmiEndpointInformation")) {
        Variant information;
        inst->Get(L"Information", 0, information.get(), nullptr, nullptr);
        auto bytes = BytesOf(*information);
        auto length = IntegerOf(inst, L"InformationLength");
        if (!bytes || !length || *length != static_cast<std::int64_t>(bytes->size())) {
            Violation(where + ": InformationLength does not match Information");
            return WBEM_E_INVALID_PARAMETER;
        }
        // A payload that does not parse is recorded as a violation in there, and the client still
        // gets success.
        StoreEndpointInformation(name, *bytes);
        return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_SUPPORTED;  // VylWmiQueryInformation is read-only
}

// Parses the whole payload before it touches the registry, so a malformed one changes nothing. A
// key that exists already is opened, and values the payload does not name stay as they were.
void BusDriver::State::StoreEndpointInformation(const std::wstring& instanceName, const Bytes& payload) {
    std::string error;
    auto parsed = ParseEndpointInformation(payload, error);
    if (!parsed) {
        Violation("VylWmiEndpointInformation of " + platform::WideToUtf8(instanceName) + ": " + error);
        return;
    }
    std::wstring path = std::wstring(kParametersKey) + L"\\" + parsed->key;
    HKEY key = nullptr;
    if (RegCreateKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        Violation("cannot create " + platform::WideToUtf8(path));
        return;
    }
    for (const auto& e : parsed->entries) {
        std::vector<BYTE> data;
        if (e.type == REG_SZ) {
            // The payload carries UTF-16LE whatever the size of wchar_t is here, so the text is
            // converted and gets a terminator: two characters become (2 + 1) * sizeof(wchar_t)
            // bytes, the last wchar_t left zero by the resize.
            std::wstring text = platform::Utf16LEToWide(e.data.data(), e.data.size());
            data.resize((text.size() + 1) * sizeof(wchar_t), 0);
            std::memcpy(data.data(), text.c_str(), text.size() * sizeof(wchar_t));
        } else {
            data.assign(e.data.begin(), e.data.end());
        }
        RegSetValueExW(key, e.name.c_str(), 0, e.type, data.data(), static_cast<DWORD>(data.size()));
    }
    RegCloseKey(key);
    // Locked only now, as the Violation calls above take the same mutex. `writes` therefore holds
    // just the payloads that parsed and whose key could be opened.
    std::lock_guard<std::mutex> lock(mutex);
    writes.push_back(std::move(*parsed));
}

namespace {

// The driver's provider object, as WMI sees it.
class Provider final
    : public platform::ComObject<platform::wmi::ProviderServices, IWbemProviderInit, IWbemEventProvider> {
public:
    explicit Provider(std::shared_ptr<BusDriver::State> state) : state_(std::move(state)) {}

    HRESULT Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* pNamespace, IWbemContext*,
                       IWbemProviderInitSink* pInitSink) override {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            // Kept for Spawn, which needs the namespace to make instances; the smart pointer holds
            // a reference beyond this call.
            state_->ns = pNamespace;
        }
        return pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
    }

    HRESULT ProvideEvents(IWbemObjectSink* pSink, LONG) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->events = pSink;
        return WBEM_S_NO_ERROR;
    }

    // The outcome goes through the sink: one Indicate per instance and a closing SetStatus, which
    // is also sent when the class is unknown.
    HRESULT CreateInstanceEnumAsync(const BSTR strFilter, LONG, IWbemContext*,
                                    IWbemObjectSink* sink) override {
        std::wstring cls = strFilter ? std::wstring(strFilter) : L"";
        if (!IsDriverClass(cls))
            return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_INVALID_CLASS, nullptr, nullptr);
        for (auto& inst : Instances(cls, nullptr)) {
            IWbemClassObject* items[] = {inst.Get()};
            sink->Indicate(1, items);
        }
        return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    }

    // The core filters the enumeration by the query.
    HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_PROVIDER_NOT_CAPABLE;
    }

    // Expects a path of the form Class.Key="value" and takes what stands between the first and the
    // last quote. The name of the key is not compared.
    HRESULT GetObjectAsync(const BSTR strObjectPath, LONG, IWbemContext*, IWbemObjectSink* sink) override {
        std::wstring path = strObjectPath ? std::wstring(strObjectPath) : L"";
        auto dot = path.find(L'.');
        auto q1 = path.find(L'"');
        auto q2 = path.rfind(L'"');
        if (dot == std::wstring::npos || q1 == std::wstring::npos || q2 <= q1)
            return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_INVALID_OBJECT_PATH, nullptr, nullptr);
        std::wstring cls = path.substr(0, dot);
        std::wstring name;
        // Undoes the escaping of a WMI object path, where a backslash stands before a backslash or
        // a quote: A\\B becomes A\B.
        for (std::size_t i = q1 + 1; i < q2; ++i) {
            if (path[i] == L'\\' && i + 1 < q2) ++i;
            name.push_back(path[i]);
        }
        auto found = Instances(cls, &name);
        if (found.empty()) return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_NOT_FOUND, nullptr, nullptr);
        IWbemClassObject* items[] = {found.front().Get()};
        sink->Indicate(1, items);
        return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    }

    HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG, IWbemContext*, IWbemObjectSink* sink) override {
        HRESULT hr = pInst ? state_->Write(pInst) : WBEM_E_INVALID_PARAMETER;
        return sink->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
    }

private:
    // InstanceOf takes the mutex through Spawn, so the controllers are listed under the lock and
    // the instances built after it is released. `only` limits the result to one exact instance
    // name; null means all of them.
    std::vector<ComPtr<IWbemClassObject>> Instances(const std::wstring& cls, const std::wstring* only) {
        std::vector<std::pair<std::wstring, Firmware*>> controllers;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            for (auto& [n, f] : state_->controllers) controllers.emplace_back(n, f.get());
        }
        std::vector<ComPtr<IWbemClassObject>> out;
        if (!IsDriverClass(cls)) return out;
        for (auto& [name, fw] : controllers) {
            if (only && *only != name) continue;
            if (auto inst = state_->InstanceOf(cls, name, *fw)) out.push_back(inst);
        }
        return out;
    }

    std::shared_ptr<BusDriver::State> state_;
};

}  // namespace

// Gives null when the classes cannot be compiled or the provider cannot be registered. The classes
// come first because the provider serves them as soon as it is registered.
std::unique_ptr<BusDriver> BusDriver::Load(DriverInfo info) {
    platform::wmi::MofResult result;
    if (FAILED(platform::wmi::CompileMof(kXlbusMof, &result, kNamespace))) return nullptr;
    for (const wchar_t* sub : {L"\\Devices", L"\\Computers"}) {
        HKEY key = nullptr;
        std::wstring path = std::wstring(kParametersKey) + sub;
        if (RegCreateKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) == ERROR_SUCCESS)
            RegCloseKey(key);
    }
    auto state = std::make_shared<State>();
    state->info = info;
    std::unique_ptr<BusDriver> driver(new BusDriver(state));
    ComPtr<IWbemDecoupledRegistrar> registrar;
    if (FAILED(CoCreateInstance(CLSID_WbemDecoupledRegistrar, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(registrar.GetAddressOf()))))
        return nullptr;
    auto* provider = new Provider(state);
    HRESULT hr = registrar->Register(0, nullptr, nullptr, nullptr, kNamespace, L"xlbus",
                                     static_cast<IWbemServices*>(provider));
    provider->Release();
    if (FAILED(hr)) return nullptr;
    // Stored only after a successful registration: when the load fails earlier, the destructor
    // finds no registrar and skips UnRegister.
    driver->registrar_ = registrar;
    return driver;
}

BusDriver::BusDriver(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Device interfaces go first, then the firmware with its threads, then the provider's
// registration, and last the WMI pointers. The list is swapped out so that the threads are joined
// without the lock; a firmware callback waiting for the mutex could otherwise never finish. The
// provider may keep the state alive for longer, so its WMI pointers are released by hand.
BusDriver::~BusDriver() {
    std::vector<std::pair<std::wstring, std::unique_ptr<Firmware>>> controllers;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        controllers.swap(state_->controllers);
    }
    for (auto& [name, fw] : controllers)
        platform::devices::RemoveDeviceInterface(kBusInterfaceClass, InterfaceLink(name));
    controllers.clear();  // joins the firmware threads
    if (registrar_) registrar_->UnRegister();
    registrar_.Reset();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->events.Reset();
    state_->ns.Reset();
}

// The driver owns the firmware; the reference is good until the controller is stopped or the
// driver is destroyed.
Firmware& BusDriver::StartController(const std::wstring& instanceName, FirmwareSettings settings) {
    // The firmware keeps its version where the driver tells the service to read it.
    settings.versionOffset = state_->info.nvmVersionOffset;
    // The state owns the firmware and the firmware owns these callbacks, so a shared pointer here
    // would form a cycle that is never freed. Once the state is gone the callbacks do nothing.
    std::weak_ptr<State> weak = state_;
    auto fw = std::make_unique<Firmware>(
        instanceName, settings,
        [weak, instanceName](const WireMessage& m) {
            if (auto s = weak.lock()) s->RaiseMessage(instanceName, m);
        },
        [weak, instanceName] {
            if (auto s = weak.lock()) s->RaiseControllerDown(instanceName);
        });
    Firmware& ref = *fw;
    {
        // The controller is listed before its interface is announced and before it starts, so a
        // client that reacts at once finds it in Write.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->controllers.emplace_back(instanceName, std::move(fw));
    }
    platform::devices::AddDeviceInterface(kBusInterfaceClass, InterfaceLink(instanceName));
    ref.Start();
    // The driver reports the hardware it found in the System log (what the scheduled tasks watch).
    platform::eventlog::ReportSystemEvent(kHardwareEventProvider, EVENTLOG_INFORMATION_TYPE,
                                          kHardwareDetectedEventId, {instanceName});
    return ref;
}

void BusDriver::StopController(const std::wstring& instanceName) {
    std::unique_ptr<Firmware> gone;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = std::find_if(state_->controllers.begin(), state_->controllers.end(),
                               [&](const auto& c) { return c.first == instanceName; });
        if (it == state_->controllers.end()) return;
        // Once out of the list, the firmware is not found by new writes, and it can be waited for
        // and destroyed without holding the lock its callbacks need.
        gone = std::move(it->second);
        state_->controllers.erase(it);
    }
    gone->WaitIdle();
    // Copied into the state because BusDriver::Violations asks only the controllers that are still
    // listed.
    for (const auto& v : gone->Violations()) state_->Violation(platform::WideToUtf8(instanceName) + ": " + v);
    gone.reset();
    state_->RaiseControllerDown(instanceName);
    platform::devices::RemoveDeviceInterface(kBusInterfaceClass, InterfaceLink(instanceName));
}

// Null for an unknown name. The driver keeps ownership, so the pointer must not be used after
// StopController for that name.
Firmware* BusDriver::Controller(const std::wstring& instanceName) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& [n, f] : state_->controllers)
        if (n == instanceName) return f.get();
    return nullptr;
}

void BusDriver::FailPuts(HRESULT hr, int count, std::wstring className) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->fails.push_back(State::FailRule{hr, count, std::move(className)});
}

void BusDriver::WaitIdle() {
    // Work goes back and forth: the firmware raises an event, its consumer writes, and the
    // firmware has work again. Three rounds cover short exchanges but do not prove that a longer
    // one has ended; WaitUntil repeats the wait until its condition holds.
    for (int round = 0; round < 3; ++round) {
        std::vector<Firmware*> all;
        {
            // Only the pointers are collected under the lock, as callbacks need it to finish the
            // work being waited for.
            std::lock_guard<std::mutex> lock(state_->mutex);
            for (auto& [n, f] : state_->controllers) all.push_back(f.get());
        }
        for (auto* f : all) f->WaitIdle();
        platform::wmi::WaitForIdle();
    }
}

// The condition is tested before the deadline, so it is tested at least once even with a timeout
// of zero. WaitIdle is not cut short, so the call can take longer than `timeout`.
bool BusDriver::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        WaitIdle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::string> BusDriver::Violations() const {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(state_->mutex);
    out = state_->violations;
    // Adds what the running controllers have recorded, each with its instance name in front. The
    // firmware is asked with the mutex held, so its Violations must not call back into the state.
    for (auto& [n, f] : state_->controllers)
        for (auto& v : f->Violations()) out.push_back(platform::WideToUtf8(n) + ": " + v);
    return out;
}

std::vector<PeerApproval> BusDriver::PeerApprovals() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->approvals;
}

// Returns a copy made under the lock, so the caller can go through it while more writes arrive.
std::vector<EndpointInformation> BusDriver::EndpointWrites() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->writes;
}

bool BusDriver::HasEventSink() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<bool>(state_->events);
}

}  // namespace sim::xlbus
