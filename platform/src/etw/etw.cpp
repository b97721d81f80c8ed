#include "platform/etw.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <shared_mutex>

#include <sys/syscall.h>
#include <unistd.h>

#include "../core/filetime.h"
#include "platform/errors.h"
#include "platform/machine.h"

namespace platform::etw {
namespace {

// Level for messages traced by this thread. MessageLevelScope restores the former value, so scopes
// nest; TraceMessageSlots copies it into the record. Outside any scope it is 0.
thread_local UCHAR t_messageLevel = 0;

class SessionImpl;

struct Provider {
    GUID controlGuid;
    WMIDPREQUEST callback;
    PVOID context;
};

// The shared pointer keeps the session alive while the enablement is registered, even if the
// caller has dropped its own.
struct Enablement {
    GUID controlGuid;
    UCHAR level;
    ULONG flags;
    std::shared_ptr<SessionImpl> session;
};

// Process-wide: outlives every machine, and is never destroyed, so that providers can unregister
// from exit handlers.
struct Registry {
    // Serialises registration, enabling and disabling, and the control callbacks they make.
    std::recursive_mutex control;
    // Guards the two maps below; TraceMessage and the enable queries only read them.
    std::shared_mutex data;
    std::map<TRACEHANDLE, Provider> providers;      // by registration handle
    std::map<TRACEHANDLE, Enablement> enablements;  // by logger handle
    std::atomic<TRACEHANDLE> nextHandle{0x1000};

    TRACEHANDLE NewHandle() { return nextHandle.fetch_add(1); }

    // Calls the callbacks of every provider registered for `guid`; `control` is held.
    void Notify(const GUID& guid, WMIDPREQUESTCODE code, TRACEHANDLE loggerHandle) {
        // Copied so that the data lock is free before any callback runs. A callback may itself
        // register or unregister, which needs the same mutex exclusively and would block on a
        // shared lock held by this thread.
        std::vector<Provider> targets;
        {
            std::shared_lock<std::shared_mutex> lock(data);
            for (auto& [handle, p] : providers)
                if (p.controlGuid == guid) targets.push_back(p);
        }
        for (auto& p : targets) Call(p, code, loggerHandle);
    }

    // The header lives in this stack frame, so a callback may use it only until it returns.
    // GetTraceLoggerHandle reads the logger handle back from HistoricalContext.
    static void Call(const Provider& p, WMIDPREQUESTCODE code, TRACEHANDLE loggerHandle) {
        WNODE_HEADER header{};
        header.BufferSize = sizeof(header);
        header.HistoricalContext = loggerHandle;
        header.Guid = p.controlGuid;
        ULONG size = sizeof(header);
        p.callback(code, p.context, &size, &header);
    }
};

Registry& Reg() {
    static Registry* registry = new Registry;
    return *registry;
}

std::uint64_t FileTimeNow(Machine& machine) {
    return static_cast<std::uint64_t>(platform::detail::ToFileTime(machine.clock().WallNow()));
}

class SessionImpl : public Session, public std::enable_shared_from_this<SessionImpl> {
public:
    SessionImpl(Machine& machine, std::wstring name) : machine_(machine), name_(std::move(name)) {}

    const std::wstring& Name() const override { return name_; }

    void EnableProvider(const GUID& controlGuid, UCHAR level, ULONG flags) override {
        Registry& reg = Reg();
        std::lock_guard<std::recursive_mutex> control(reg.control);
        if (stopped_.load()) return;
        TRACEHANDLE handle = 0;
        auto it =
            std::find_if(enabled_.begin(), enabled_.end(), [&](auto& e) { return e.first == controlGuid; });
        if (it != enabled_.end()) {
            handle = it->second;
        } else {
            handle = reg.NewHandle();
            enabled_.emplace_back(controlGuid, handle);
        }
        {
            std::unique_lock<std::shared_mutex> lock(reg.data);
            reg.enablements[handle] = Enablement{controlGuid, level, flags, shared_from_this()};
        }
        reg.Notify(controlGuid, WMI_ENABLE_EVENTS, handle);
    }

    void DisableProvider(const GUID& controlGuid) override {
        Registry& reg = Reg();
        std::lock_guard<std::recursive_mutex> control(reg.control);
        auto it =
            std::find_if(enabled_.begin(), enabled_.end(), [&](auto& e) { return e.first == controlGuid; });
        if (it == enabled_.end()) return;
        TRACEHANDLE handle = it->second;
        enabled_.erase(it);
        {
            std::unique_lock<std::shared_mutex> lock(reg.data);
            reg.enablements.erase(handle);
        }
        reg.Notify(controlGuid, WMI_DISABLE_EVENTS, handle);
    }

    void AddConsumer(std::shared_ptr<Consumer> consumer) override {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        if (!stopped_.load() && consumer) consumers_.push_back(std::move(consumer));
    }

    // stopped_ is set before the control mutex is released, so an EnableProvider waiting on
    // another thread adds nothing afterwards. That mutex is released before the delivery lock is
    // taken, so waiting for a slow consumer does not hold up registration.
    void Stop() override {
        {
            Registry& reg = Reg();
            std::lock_guard<std::recursive_mutex> control(reg.control);
            while (!enabled_.empty()) DisableProvider(enabled_.front().first);
            stopped_.store(true);
        }
        // Waits for a delivery under way; none starts afterwards.
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        consumers_.clear();
    }

    bool Stopped() const override { return stopped_.load(); }
    std::uint64_t RecordCount() const override { return count_.load(); }

    // One lock spans stamping and delivery, so consumers get records one at a time and in sequence
    // order. It is not recursive: OnRecord must not trace to this session, add a consumer to it or
    // stop it.
    void Deliver(TraceRecord& record) {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        if (stopped_.load()) return;
        // Advances with or without the sequence flag. If only the first and third records ask for
        // a number, they carry 1 and 3.
        ++sequence_;
        count_.fetch_add(1);
        if (record.messageFlags & TRACE_MESSAGE_SEQUENCE) record.sequence = sequence_;
        if (record.messageFlags & (TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_PERFORMANCE_TIMESTAMP))
            record.timestamp = FileTimeNow(machine_);
        for (auto& c : consumers_) c->OnRecord(record);
    }

private:
    Machine& machine_;
    std::wstring name_;
    std::atomic<bool> stopped_{false};
    // Guarded by the registry's control mutex.
    std::vector<std::pair<GUID, TRACEHANDLE>> enabled_;
    std::mutex deliveryMutex_;
    std::vector<std::shared_ptr<Consumer>> consumers_;
    ULONG sequence_ = 0;
    std::atomic<std::uint64_t> count_{0};
};

// The sessions of one machine; stopped with it.
struct EtwSessions {
    explicit EtwSessions(Machine& m) : machine(m) {}
    ~EtwSessions() {
        std::vector<std::shared_ptr<SessionImpl>> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all.swap(sessions);
        }
        for (auto& s : all) s->Stop();
    }
    Machine& machine;
    std::mutex mutex;
    std::vector<std::shared_ptr<SessionImpl>> sessions;
};

std::shared_ptr<SessionImpl> FindSession(TRACEHANDLE loggerHandle) {
    Registry& reg = Reg();
    std::shared_lock<std::shared_mutex> lock(reg.data);
    auto it = reg.enablements.find(loggerHandle);
    if (it == reg.enablements.end()) return nullptr;
    return it->second.session;
}

DWORD CurrentThreadId() {
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

}  // namespace

MessageLevelScope::MessageLevelScope(UCHAR level) : previous_(t_messageLevel) {
    t_messageLevel = level;
}
MessageLevelScope::~MessageLevelScope() {
    t_messageLevel = previous_;
}

std::string TraceRecord::Text(size_t i) const {
    if (i >= arguments.size()) return {};
    const auto& a = arguments[i];
    auto end = std::find(a.begin(), a.end(), BYTE{0});
    return std::string(a.begin(), end);
}

std::uint64_t TraceRecord::Integer(size_t i) const {
    if (i >= arguments.size()) return 0;
    const auto& a = arguments[i];
    std::uint64_t v = 0;
    // Builds the value from the low byte up, so bytes 34 12 give 0x1234. Bytes past the eighth are
    // ignored, and short values are not sign-extended.
    for (size_t b = 0; b < a.size() && b < 8; ++b) v |= static_cast<std::uint64_t>(a[b]) << (8 * b);
    return v;
}

void RecordingConsumer::OnRecord(const TraceRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
}

std::vector<TraceRecord> RecordingConsumer::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

size_t RecordingConsumer::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

void RecordingConsumer::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

TextConsumer::TextConsumer(Sink sink, std::vector<MessageFormat> formats)
    : sink_(std::move(sink)), formats_(std::move(formats)) {}

TextConsumer::TextConsumer(std::ostream& out, std::vector<MessageFormat> formats)
    : TextConsumer([&out](const std::string& line) { out << line << '\n'
                                                         << std::flush; },
                   std::move(formats)) {}

void TextConsumer::OnRecord(const TraceRecord& record) {
    sink_(Render(record));
}

std::string TextConsumer::Render(const TraceRecord& record) const {
    static const char* const kLevels[] = {"", "CRITICAL", "ERROR", "WARNING", "INFO", "VERBOSE"};
    std::string line;
    if (record.level > 0 && record.level < 6) {
        line += kLevels[record.level];
        line += ' ';
    }
    auto fmt = std::find_if(formats_.begin(), formats_.end(), [&](const MessageFormat& f) {
        return f.messageGuid == record.messageGuid && f.messageNumber == record.messageNumber;
    });
    if (fmt == formats_.end()) {
        line += "message " + std::to_string(record.messageNumber) + ":";
        static const char kHex[] = "0123456789abcdef";
        for (auto& a : record.arguments) {
            line += ' ';
            for (BYTE b : a) {
                line += kHex[b >> 4];
                line += kHex[b & 15];
            }
        }
        return line;
    }
    size_t arg = 0;
    const std::string& f = fmt->format;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%' || i + 1 == f.size()) {
            line += f[i];
            continue;
        }
        char c = f[++i];
        switch (c) {
            case '%':
                line += '%';
                break;
            case 's':
                line += record.Text(arg++);
                break;
            case 'u':
                line += std::to_string(record.Integer(arg++));
                break;
            case 'd': {
                size_t size = arg < record.arguments.size() ? record.arguments[arg].size() : 0;
                std::uint64_t v = record.Integer(arg++);
                if (size > 0 && size < 8 && (v >> (8 * size - 1)) & 1) v |= ~0ull << (8 * size);
                line += std::to_string(static_cast<long long>(v));
                break;
            }
            case 'x': {
                char buf[20];
                std::snprintf(buf, sizeof buf, "%llx",
                              static_cast<unsigned long long>(record.Integer(arg++)));
                line += buf;
                break;
            }
            default:
                line += '%';
                line += c;
        }
    }
    return line;
}

std::shared_ptr<Session> StartSession(std::wstring name) {
    auto& sessions = CurrentMachine().Get<EtwSessions>();
    auto session = std::make_shared<SessionImpl>(sessions.machine, std::move(name));
    std::lock_guard<std::mutex> lock(sessions.mutex);
    // The list shares ownership, so a session runs on after its caller drops it. Stopped ones are
    // removed here, when the next session starts.
    std::erase_if(sessions.sessions, [](const std::shared_ptr<SessionImpl>& s) { return s->Stopped(); });
    sessions.sessions.push_back(session);
    return session;
}

size_t RegisteredProviderCount(const GUID& controlGuid) {
    Registry& reg = Reg();
    std::shared_lock<std::shared_mutex> lock(reg.data);
    return static_cast<size_t>(std::count_if(reg.providers.begin(), reg.providers.end(),
                                             [&](auto& p) { return p.second.controlGuid == controlGuid; }));
}

}  // namespace platform::etw

using platform::etw::Reg;

ULONG RegisterTraceGuidsW(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid,
                          ULONG guidCount, TRACE_GUID_REGISTRATION* traceGuidReg, LPCWSTR, LPCWSTR,
                          TRACEHANDLE* registrationHandle) {
    if (requestAddress == nullptr || controlGuid == nullptr || registrationHandle == nullptr ||
        (guidCount > 0 && traceGuidReg == nullptr))
        return ERROR_INVALID_PARAMETER;
    auto& reg = Reg();
    std::lock_guard<std::recursive_mutex> control(reg.control);
    TRACEHANDLE handle = reg.NewHandle();
    platform::etw::Provider provider{*controlGuid, requestAddress, requestContext};
    std::vector<TRACEHANDLE> enabledBy;
    {
        std::unique_lock<std::shared_mutex> lock(reg.data);
        reg.providers.emplace(handle, provider);
        for (auto& [logger, e] : reg.enablements)
            if (e.controlGuid == *controlGuid) enabledBy.push_back(logger);
    }
    for (ULONG i = 0; i < guidCount; ++i) traceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(handle);
    *registrationHandle = handle;
    for (TRACEHANDLE logger : enabledBy) platform::etw::Registry::Call(provider, WMI_ENABLE_EVENTS, logger);
    return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
    auto& reg = Reg();
    // Waits for callbacks running on other threads, so they are done with the context when this
    // returns. No disable callback is made.
    std::lock_guard<std::recursive_mutex> control(reg.control);
    std::unique_lock<std::shared_mutex> lock(reg.data);
    return reg.providers.erase(registrationHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

TRACEHANDLE GetTraceLoggerHandle(PVOID buffer) {
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_PROCESSTRACE_HANDLE;
    }
    WNODE_HEADER header;
    std::memcpy(&header, buffer, sizeof header);
    return header.HistoricalContext;
}

namespace {
// A field of the enablement a logger handle names; 0 with ERROR_INVALID_HANDLE for an unknown one.
template <class Field>
auto EnablementField(TRACEHANDLE loggerHandle, Field field) {
    auto& reg = Reg();
    std::shared_lock<std::shared_mutex> lock(reg.data);
    auto it = reg.enablements.find(loggerHandle);
    if (it == reg.enablements.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return decltype(field(it->second)){0};
    }
    // Lets a caller tell a stored 0 from an unknown handle.
    SetLastError(ERROR_SUCCESS);
    return field(it->second);
}
}  // namespace

UCHAR GetTraceEnableLevel(TRACEHANDLE loggerHandle) {
    return EnablementField(loggerHandle, [](const auto& e) -> UCHAR { return e.level; });
}

ULONG GetTraceEnableFlags(TRACEHANDLE loggerHandle) {
    return EnablementField(loggerHandle, [](const auto& e) -> ULONG { return e.flags; });
}

namespace platform::etw::detail {

ULONG TraceMessageSlots(TRACEHANDLE loggerHandle, ULONG messageFlags, LPCGUID messageGuid,
                        USHORT messageNumber, const ArgumentSlot* slots, size_t count) {
    auto session = FindSession(loggerHandle);
    if (!session) return ERROR_INVALID_HANDLE;
    // The whole message must fit an event buffer.
    constexpr size_t kMaxArguments = 64 * 1024;
    TraceRecord record;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!slots[i].isPointer) return ERROR_INVALID_PARAMETER;
        if (slots[i].pointer == nullptr) break;
        if (i + 1 == count || slots[i + 1].isPointer) return ERROR_INVALID_PARAMETER;
        size_t length = slots[++i].length;
        total += length;
        if (total > kMaxArguments) return ERROR_INVALID_PARAMETER;
        const BYTE* bytes = static_cast<const BYTE*>(slots[i - 1].pointer);
        record.arguments.emplace_back(bytes, bytes + length);
    }
    if ((messageFlags & TRACE_MESSAGE_GUID) && messageGuid != nullptr) record.messageGuid = *messageGuid;
    record.messageNumber = messageNumber;
    record.messageFlags = messageFlags;
    record.level = t_messageLevel;
    if (messageFlags & TRACE_MESSAGE_SYSTEMINFO) {
        record.processId = static_cast<DWORD>(::getpid());
        record.threadId = CurrentThreadId();
    }
    session->Deliver(record);
    return ERROR_SUCCESS;
}

}  // namespace platform::etw::detail
