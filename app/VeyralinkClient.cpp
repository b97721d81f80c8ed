#include "VeyralinkClient.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/oleauto.h"
#include "platform/strings.h"
#include "platform/wmi_codes.h"

namespace veyralink {
namespace {

using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

constexpr const wchar_t* kNamespace = L"root\\Kelvo\\Veyralink";

std::string Narrow(std::wstring_view s) {
    return platform::WideToUtf8(s);
}
std::wstring Widen(std::string_view s) {
    return platform::Utf8ToWide(s);
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string Text(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    if (FAILED(o->Get(name, 0, v.get(), nullptr, nullptr)) || v->vt != VT_BSTR || !v->bstrVal) return {};
    return Narrow(std::wstring_view(v->bstrVal, SysStringLen(v->bstrVal)));
}

std::uint32_t Number(IWbemClassObject* o, const wchar_t* name) {
    Variant v, n;
    if (FAILED(o->Get(name, 0, v.get(), nullptr, nullptr))) return 0;
    if (v->vt == VT_BOOL) return v->boolVal ? 1 : 0;
    if (FAILED(VariantChangeType(n.get(), v.get(), 0, VT_I8))) return 0;
    return static_cast<std::uint32_t>(n->llVal);
}

std::int32_t ReturnValue(IWbemClassObject* out) {
    if (!out) return -1;
    Variant v;
    if (FAILED(out->Get(L"ReturnValue", 0, v.get(), nullptr, nullptr)) || v->vt != VT_I4) return -1;
    return v->lVal;
}

std::string RequireId(const std::string& text, const char* what) {
    auto id = NormalizeId(text);
    if (!id) {
        throw AppError("malformed " + std::string(what) + " id '" + text +
                       "': expected words of up to 8 hexadecimal digits joined by ':'");
    }
    return *id;
}

DeviceInfo ReadDevice(IWbemClassObject* o) {
    DeviceInfo d;
    d.id = Text(o, L"UUID");
    d.controller = Text(o, L"ControllerId");
    d.vendor = Text(o, L"Vendor");
    d.model = Text(o, L"Model");
    d.computerName = Text(o, L"ComputerName");
    d.port = Number(o, L"PortNum");
    d.depth = Number(o, L"PositionInChain");
    d.approval = Number(o, L"DeviceState");
    d.power = Number(o, L"DevicePower");
    d.type = Number(o, L"DeviceType");
    d.errors = Number(o, L"Errors");
    d.warnings = Number(o, L"Warnings");
    d.userNotified = Number(o, L"UserNotified");
    d.tunneled = Number(o, L"IsTunneled") != 0;
    return d;
}

// Records the events of one subscription and hands them on.
class EventSink final : public platform::ComObject<IWbemObjectSink> {
public:
    explicit EventSink(std::function<void(const EventInfo&)> onEvent) : onEvent_(std::move(onEvent)) {}
    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        for (LONG i = 0; i < count; ++i) {
            EventInfo e{EventInfo::Kind::TopologyChange};
            const std::string cls = Text(objects[i], L"__CLASS");
            if (cls == "VylInstableTopology") {
                e.kind = EventInfo::Kind::InstableTopology;
                e.cause = Number(objects[i], L"InstabilityCause");
            } else if (cls == "VylControllersDown") {
                e.kind = EventInfo::Kind::ControllersDown;
            } else {
                e.controller = Text(objects[i], L"ContollderId");
                e.ports = Number(objects[i], L"PortsBitmap");
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (onEvent_) onEvent_(e);
        }
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        onEvent_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::function<void(const EventInfo&)> onEvent_;
};

class WmiSubscription final : public VeyralinkClient::Subscription {
public:
    WmiSubscription(ComPtr<IWbemServices> services, std::vector<ComPtr<EventSink>> sinks)
        : services_(std::move(services)), sinks_(std::move(sinks)) {}
    ~WmiSubscription() override {
        for (auto& sink : sinks_) {
            services_->CancelAsyncCall(sink.Get());
            sink->Stop();
        }
    }

private:
    ComPtr<IWbemServices> services_;
    std::vector<ComPtr<EventSink>> sinks_;
};

}  // namespace

std::optional<Decision> ParseDecision(std::string_view text) {
    if (text == "once") return Decision::Once;
    if (text == "always") return Decision::Always;
    if (text == "reject") return Decision::Reject;
    return std::nullopt;
}

const char* DecisionName(Decision d) {
    switch (d) {
        case Decision::Once:
            return "once";
        case Decision::Always:
            return "always";
        case Decision::Reject:
            return "reject";
    }
    return "?";
}

std::optional<std::string> NormalizeId(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find(':', start), text.size());
        const std::string_view word = text.substr(start, end - start);
        if (word.empty() || word.size() > 8) return std::nullopt;
        std::string digits;
        for (char c : word) {
            if (c >= '0' && c <= '9')
                digits += c;
            else if (c >= 'a' && c <= 'f')
                digits += c;
            else if (c >= 'A' && c <= 'F')
                digits += static_cast<char>(c - 'A' + 'a');
            else
                return std::nullopt;
        }
        if (!out.empty()) out += ':';
        out += std::string(8 - digits.size(), '0') + digits;
        if (end == text.size()) return out;
        start = end + 1;
    }
}

std::string DeviceInfo::Name() const {
    if (IsComputer()) return computerName;
    if (vendor.empty()) return model;
    return model.empty() ? vendor : vendor + " " + model;
}

std::string AclInfo::Name() const {
    if (!computerName.empty()) return computerName;
    if (vendor.empty()) return model;
    return model.empty() ? vendor : vendor + " " + model;
}

std::string Describe(const EventInfo& e) {
    switch (e.kind) {
        case EventInfo::Kind::TopologyChange: {
            std::string ports;
            for (unsigned p = 0; p < 32; ++p) {
                if (e.ports & (1u << p)) ports += (ports.empty() ? "" : ",") + std::to_string(p);
            }
            return "topology change: controller " + e.controller + ", port" +
                   (ports.find(',') == std::string::npos ? " " : "s ") + (ports.empty() ? "none" : ports);
        }
        case EventInfo::Kind::InstableTopology:
            return e.cause == 1 ? "instable topology: a controller is power-cycled"
                                : "instable topology: the system woke up";
        case EventInfo::Kind::ControllersDown:
            return "controllers down: the service stopped";
    }
    return {};
}

std::string WhyNoDecision(const DeviceInfo& d) {
    const std::string who = (d.IsComputer() ? "computer " : "device ") + d.Name() + " (" + d.id + ")";
    const std::string again = d.IsComputer() ? "when it connects next" : "when it is plugged in next";
    if (d.securityLevel == 0) {
        return who + " waits for no decision: controller " + d.controller +
               " is at security level 0, where the firmware alone decides";
    }
    switch (d.approval) {
        case 2:
            return who + " is approved always and waits for no decision; use 'veyralink acl remove " + d.id +
                   "' to forget it";
        case 1:
            return who + " is connected once and waits for no decision; it is asked about again " + again;
        default:
            break;
    }
    if (d.userNotified & 1u)
        return who + " was rejected and waits for no decision; it is asked about again " + again;
    return who + " is connected and waits for no decision";
}

std::string CallError(const std::string& what, HRESULT hr) {
    switch (hr) {
        case WBEM_E_ACCESS_DENIED:
            return what + ": access denied (an elevated administrator may do this)";
        case WBEM_E_INVALID_NAMESPACE:
            return what + ": the Veyralink service is not installed";
        case WBEM_E_PROVIDER_NOT_REGISTERED:
        case WBEM_E_PROVIDER_NOT_FOUND:
        case WBEM_E_PROVIDER_LOAD_FAILURE:
            return what + ": the Veyralink service is not running";
        case WBEM_E_INVALID_CLASS:
            return what + ": the service does not offer this";
        case WBEM_E_NOT_FOUND:
            return what + ": not found";
        default:
            return what + ": the service failed the call (" + Hex(hr) + ")";
    }
}

VeyralinkClient::VeyralinkClient() {
    ComPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(locator.GetAddressOf()));
    if (FAILED(hr)) throw AppError("cannot reach WMI (" + Hex(hr) + "); is COM initialised?");
    Bstr ns(kNamespace);
    hr = locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                services_.GetAddressOf());
    if (FAILED(hr)) throw AppError(CallError("cannot connect to root\\Kelvo\\Veyralink", hr));
    hr = CoSetProxyBlanket(services_.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) throw AppError("cannot let the service impersonate this user (" + Hex(hr) + ")");
}

VeyralinkClient::~VeyralinkClient() = default;

std::vector<ComPtr<IWbemClassObject>> VeyralinkClient::Query(const std::wstring& wql) {
    std::vector<ComPtr<IWbemClassObject>> out;
    ComPtr<IEnumWbemClassObject> e;
    Bstr lang(L"WQL"), q(wql);
    HRESULT hr = services_->ExecQuery(lang.get(), q.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, e.GetAddressOf());
    if (FAILED(hr)) {
        // Named by the queried class: "SELECT * FROM Device WHERE ..." lists Device.
        const auto from = wql.find(L" FROM ");
        const std::wstring rest = from == std::wstring::npos ? wql : wql.substr(from + 6);
        throw AppError(CallError("cannot list " + Narrow(rest.substr(0, rest.find(L' '))), hr));
    }
    while (true) {
        ComPtr<IWbemClassObject> item;
        ULONG n = 0;
        hr = e->Next(WBEM_INFINITE, 1, item.GetAddressOf(), &n);
        if (FAILED(hr)) throw AppError(CallError("the list broke off", hr));
        if (n == 0) return out;
        out.push_back(item);
    }
}

ComPtr<IWbemClassObject> VeyralinkClient::CallMethod(const std::wstring& cls, const std::wstring& path,
                                                     const wchar_t* method,
                                                     const std::function<void(IWbemClassObject*)>& fill) {
    const std::string what = Narrow(method) + " on " + Narrow(path);
    ComPtr<IWbemClassObject> definition, signature, in, out;
    Bstr className(cls);
    HRESULT hr = services_->GetObject(className.get(), 0, nullptr, definition.GetAddressOf(), nullptr);
    if (FAILED(hr)) throw AppError(CallError(what, hr));
    hr = definition->GetMethod(method, 0, signature.GetAddressOf(), nullptr);
    if (FAILED(hr)) throw AppError(what + ": the service does not offer this method");
    // A method without inputs has no input signature.
    if (signature) {
        signature->SpawnInstance(0, in.GetAddressOf());
        fill(in.Get());
    }
    Bstr p(path), m(method);
    hr = services_->ExecMethod(p.get(), m.get(), 0, nullptr, in.Get(), out.GetAddressOf(), nullptr);
    if (FAILED(hr)) throw AppError(CallError(what, hr));
    return out;
}

std::vector<DeviceInfo> VeyralinkClient::Devices() {
    return DevicesOf(Query(L"SELECT * FROM Device"));
}

std::vector<DeviceInfo> VeyralinkClient::WaitingDevices() {
    // Not approved, not tunneled, and bit 0 (the user's decision) clear; the bitmap's other bit in
    // use is this application's kToldUser.
    auto waiting =
        DevicesOf(Query(L"SELECT * FROM Device WHERE DeviceState = 0 AND IsTunneled = FALSE AND "
                        L"(UserNotified = 0 OR UserNotified = 2)"));
    // A controller at level 0 asks nobody.
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [](const DeviceInfo& d) { return !d.WaitsForDecision(); }),
                  waiting.end());
    return waiting;
}

std::vector<DeviceInfo> VeyralinkClient::DevicesOf(const std::vector<ComPtr<IWbemClassObject>>& objects) {
    std::vector<DeviceInfo> out;
    for (const auto& o : objects) out.push_back(ReadDevice(o.Get()));
    if (!out.empty()) {
        const auto controllers = Controllers();
        for (auto& d : out) {
            for (const auto& c : controllers) {
                if (c.id == d.controller) d.securityLevel = c.securityLevel;
            }
        }
    }
    return out;
}

std::optional<DeviceInfo> VeyralinkClient::FindDevice(const std::string& id) {
    const std::string wanted = RequireId(id, "device");
    auto object = ObjectAt(L"Device.UUID=\"" + Widen(wanted) + L"\"", "the device " + wanted);
    if (!object) return std::nullopt;
    DeviceInfo d = ReadDevice(object.Get());
    if (auto controller = ObjectAt(L"VylControllerDetails.InstanceName=\"" + Widen(d.controller) + L"\"",
                                   "the controller")) {
        d.securityLevel = Number(controller.Get(), L"SecurityLevel");
    }
    return d;
}

ComPtr<IWbemClassObject> VeyralinkClient::ObjectAt(const std::wstring& path, const std::string& what) {
    ComPtr<IWbemClassObject> object;
    Bstr p(path);
    const HRESULT hr = services_->GetObject(p.get(), 0, nullptr, object.GetAddressOf(), nullptr);
    if (hr == WBEM_E_NOT_FOUND) return {};
    if (FAILED(hr)) throw AppError(CallError("cannot read " + what, hr));
    return object;
}

void VeyralinkClient::Decide(const std::string& id, Decision decision) {
    auto device = FindDevice(id);
    if (!device) throw AppError("no device with id " + *NormalizeId(id) + " is connected");
    if (!device->WaitsForDecision()) throw AppError(WhyNoDecision(*device));
    auto out = CallMethod(L"Device", L"Device.UUID=\"" + Widen(device->id) + L"\"", L"UserDecision",
                          [&](IWbemClassObject* in) {
                              Variant v(static_cast<std::int32_t>(decision));
                              in->Put(L"UserDecision", 0, v.get(), 0);
                          });
    if (ReturnValue(out.Get()) != 0) throw AppError("the service refused the decision for " + device->id);
}

void VeyralinkClient::SetUserNotified(const std::string& id, std::uint32_t bitmap) {
    const std::string wanted = RequireId(id, "device");
    CallMethod(L"Device", L"Device.UUID=\"" + Widen(wanted) + L"\"", L"SetUserNotified",
               [&](IWbemClassObject* in) {
                   Variant v(static_cast<std::int32_t>(bitmap));
                   in->Put(L"UserNotifiedBitmap", 0, v.get(), 0);
               });
}

std::vector<AclInfo> VeyralinkClient::Acl() {
    std::vector<AclInfo> out;
    for (auto& o : Query(L"SELECT * FROM AclEntry")) {
        AclInfo a;
        a.id = Text(o.Get(), L"UUID");
        a.vendor = Text(o.Get(), L"Vendor");
        a.model = Text(o.Get(), L"Model");
        a.computerName = Text(o.Get(), L"ComputerName");
        a.securityLevel = Number(o.Get(), L"SecurityLevel");
        out.push_back(std::move(a));
    }
    return out;
}

void VeyralinkClient::RemoveAcl(const std::string& id) {
    const std::string wanted = RequireId(id, "device");
    bool found = false;
    for (auto& a : Acl()) found = found || NormalizeId(a.id) == wanted;
    if (!found) throw AppError("no ACL entry has the id " + wanted);
    Bstr path(L"AclEntry.UUID=\"" + Widen(wanted) + L"\"");
    HRESULT hr = services_->DeleteInstance(path.get(), 0, nullptr, nullptr);
    if (FAILED(hr)) throw AppError(CallError("cannot remove the ACL entry " + wanted, hr));
    for (auto& a : Acl()) {
        if (NormalizeId(a.id) == wanted) {
            throw AppError("the service kept the ACL entry " + wanted +
                           " (its registry key could not be removed)");
        }
    }
}

std::vector<ControllerInfo> VeyralinkClient::Controllers() {
    std::vector<ControllerInfo> out;
    for (auto& o : Query(L"SELECT * FROM VylControllerDetails")) {
        ControllerInfo c;
        c.id = Text(o.Get(), L"InstanceName");
        c.firmwareVersion = Text(o.Get(), L"FWVersion");
        c.driverVersion = Text(o.Get(), L"DriverVersion");
        c.securityLevel = Number(o.Get(), L"SecurityLevel");
        out.push_back(std::move(c));
    }
    return out;
}

SettingsInfo VeyralinkClient::Settings() {
    auto all = Query(L"SELECT * FROM VylSettings");
    if (all.empty()) throw AppError("the service serves no settings");
    return {Number(all[0].Get(), L"CertifiedOnly") != 0, Number(all[0].Get(), L"OverrideFirstDepth") != 0};
}

SettingsInfo VeyralinkClient::ChangeSettings(std::optional<bool> certifiedOnly,
                                             std::optional<bool> overrideFirstDepth) {
    SettingsInfo next = Settings();
    if (certifiedOnly) next.certifiedOnly = *certifiedOnly;
    if (overrideFirstDepth) next.overrideFirstDepth = *overrideFirstDepth;
    ComPtr<IWbemClassObject> cls, inst;
    Bstr className(L"VylSettings");
    HRESULT hr = services_->GetObject(className.get(), 0, nullptr, cls.GetAddressOf(), nullptr);
    if (FAILED(hr)) throw AppError(CallError("cannot change the settings", hr));
    cls->SpawnInstance(0, inst.GetAddressOf());
    Variant name(L"Default"), a(next.certifiedOnly), b(next.overrideFirstDepth);
    inst->Put(L"InstanceName", 0, name.get(), 0);
    inst->Put(L"CertifiedOnly", 0, a.get(), 0);
    inst->Put(L"OverrideFirstDepth", 0, b.get(), 0);
    hr = services_->PutInstance(inst.Get(), 0, nullptr, nullptr);
    if (FAILED(hr)) throw AppError(CallError("cannot change the settings", hr));
    return next;
}

std::string VeyralinkClient::PickController(const std::string& id) {
    auto all = Controllers();
    if (all.empty()) throw AppError("no controller is known to the service");
    if (id.empty()) return all.front().id;
    for (auto& c : all) {
        if (c.id == id) return id;
    }
    throw AppError("no controller named '" + id + "'");
}

std::uint32_t VeyralinkClient::FirmwareVersion(const std::string& controller) {
    auto out =
        CallMethod(L"SdkVylController", L"SdkVylController.ControllerId=\"" + Widen(controller) + L"\"",
                   L"GetCurrentNvmVersion", [](IWbemClassObject*) {});
    if (ReturnValue(out.Get()) != 0)
        throw AppError("the firmware version of " + controller + " could not be read");
    return Number(out.Get(), L"NvmVersion");
}

std::vector<std::uint8_t> VeyralinkClient::ReadFirmware(const std::string& controller, std::uint32_t offset,
                                                        std::uint32_t count) {
    std::vector<std::uint8_t> bytes;
    const std::wstring path = L"SdkVylController.ControllerId=\"" + Widen(controller) + L"\"";
    // Each call answers the 4-byte word that holds the byte at its offset.
    std::uint32_t at = offset;
    while (bytes.size() < count) {
        auto out = CallMethod(L"SdkVylController", path, L"ReadFirmware", [&](IWbemClassObject* in) {
            Variant o(static_cast<std::int32_t>(at)), l(static_cast<std::int32_t>(4));
            in->Put(L"offset", 0, o.get(), 0);
            in->Put(L"length", 0, l.get(), 0);
        });
        if (ReturnValue(out.Get()) != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "the firmware of %s could not be read at 0x%x",
                          controller.c_str(), at);
            throw AppError(text);
        }
        Variant data;
        out->Get(L"data", 0, data.get(), nullptr, nullptr);
        if (data->vt != (VT_ARRAY | VT_UI1) || !data->parray) throw AppError("the service answered no data");
        void* raw = nullptr;
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(data->parray, 1, &lo);
        SafeArrayGetUBound(data->parray, 1, &hi);
        SafeArrayAccessData(data->parray, &raw);
        const auto* word = static_cast<const std::uint8_t*>(raw);
        const std::size_t n = hi >= lo ? static_cast<std::size_t>(hi - lo + 1) : 0;
        for (std::size_t i = at % 4; i < n && bytes.size() < count; ++i) bytes.push_back(word[i]);
        SafeArrayUnaccessData(data->parray);
        if (n == 0) throw AppError("the service answered no data");
        at = (at / 4 + 1) * 4;
    }
    return bytes;
}

void VeyralinkClient::UpdateFirmware(const std::string& controller, const std::vector<std::uint8_t>& image) {
    platform::SafeArrayPtr array(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(image.size())));
    void* raw = nullptr;
    SafeArrayAccessData(array.get(), &raw);
    if (!image.empty()) std::copy(image.begin(), image.end(), static_cast<std::uint8_t*>(raw));
    SafeArrayUnaccessData(array.get());
    Variant buffer(std::move(array));
    auto out =
        CallMethod(L"SdkVylController", L"SdkVylController.ControllerId=\"" + Widen(controller) + L"\"",
                   L"UpdateFirmware", [&](IWbemClassObject* in) {
                       Variant size(static_cast<std::int32_t>(image.size()));
                       in->Put(L"Buffer", 0, buffer.get(), 0);
                       in->Put(L"BufferSize", 0, size.get(), 0);
                   });
    switch (ReturnValue(out.Get())) {
        case 0:
            return;
        case 2:
            throw AppError("the firmware refused the image (wrong size or failed authentication)");
        default:
            throw AppError(
                "the firmware update failed (driver not up, no answer in time, or a firmware error)");
    }
}

std::unique_ptr<VeyralinkClient::Subscription> VeyralinkClient::Watch(
    std::function<void(const EventInfo&)> onEvent) {
    auto shared = std::make_shared<std::function<void(const EventInfo&)>>(std::move(onEvent));
    std::vector<ComPtr<EventSink>> sinks;
    for (const wchar_t* cls : {L"VylTopologyChange", L"VylInstableTopology", L"VylControllersDown"}) {
        auto sink = ComPtr<EventSink>::Adopt(new EventSink([shared](const EventInfo& e) { (*shared)(e); }));
        Bstr lang(L"WQL"), q(std::wstring(L"SELECT * FROM ") + cls);
        HRESULT hr = services_->ExecNotificationQueryAsync(lang.get(), q.get(), 0, nullptr, sink.Get());
        if (FAILED(hr)) {
            for (auto& s : sinks) {
                services_->CancelAsyncCall(s.Get());
                s->Stop();
            }
            throw AppError(CallError("cannot subscribe to the service's events", hr));
        }
        sinks.push_back(sink);
    }
    return std::make_unique<WmiSubscription>(services_, std::move(sinks));
}

}  // namespace veyralink
