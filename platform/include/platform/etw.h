// Event tracing: providers register a control GUID with a control callback; trace sessions enable
// providers at a level and flags and hand the records (TraceMessage) to their consumers.
//
// Provider registrations are process-wide: a provider registers in a static initialiser, before
// main and before any machine exists, and stays registered across platform::ResetMachine.
// Sessions belong to the machine that started them: when the machine goes away its sessions stop
// and every provider they enabled gets a disable request. A provider that registers while a
// session already enables its GUID gets the enable request during RegisterTraceGuidsW.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/types.h"

// ---- provider side (Win32 names) -------------------------------------------------------------

enum WMIDPREQUESTCODE : int {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
};

using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE requestCode, PVOID requestContext, ULONG* bufferSize,
                               PVOID buffer);

struct TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
};

// The header the control callback receives; HistoricalContext holds the session's logger handle.
struct WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    ULONG64 HistoricalContext;
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
};

inline constexpr ULONG TRACE_MESSAGE_SEQUENCE = 0x01;
inline constexpr ULONG TRACE_MESSAGE_GUID = 0x02;
inline constexpr ULONG TRACE_MESSAGE_COMPONENTID = 0x04;
inline constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 0x08;
inline constexpr ULONG TRACE_MESSAGE_PERFORMANCE_TIMESTAMP = 0x10;
inline constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 0x20;

inline constexpr TRACEHANDLE INVALID_PROCESSTRACE_HANDLE = ~0ull;

ULONG RegisterTraceGuidsW(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid,
                          ULONG guidCount, TRACE_GUID_REGISTRATION* traceGuidReg, LPCWSTR mofImagePath,
                          LPCWSTR mofResourceName, TRACEHANDLE* registrationHandle);
ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle);

// Inside the control callback: the logger handle of the enabling session, and the level and flags
// it enables the provider with. An unknown handle gives 0 with ERROR_INVALID_HANDLE as last error.
TRACEHANDLE GetTraceLoggerHandle(PVOID buffer);
UCHAR GetTraceEnableLevel(TRACEHANDLE loggerHandle);
ULONG GetTraceEnableFlags(TRACEHANDLE loggerHandle);

namespace platform::etw::detail {
struct ArgumentSlot {
    const void* pointer;
    size_t length;
    bool isPointer;
};
template <class T>
ArgumentSlot Slot(T value) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
        return {static_cast<const void*>(value), 0, true};
    else
        return {nullptr, static_cast<size_t>(value), false};
}
ULONG TraceMessageSlots(TRACEHANDLE loggerHandle, ULONG messageFlags, LPCGUID messageGuid,
                        USHORT messageNumber, const ArgumentSlot* slots, size_t count);
}  // namespace platform::etw::detail

// The variable part is a list of (const void* data, size_t length) pairs ended by a null pointer.
// A template rather than a C variadic function: va_start after a USHORT parameter is undefined.
template <class... Args>
ULONG TraceMessage(TRACEHANDLE loggerHandle, ULONG messageFlags, LPCGUID messageGuid, USHORT messageNumber,
                   Args... args) {
    const platform::etw::detail::ArgumentSlot slots[] = {platform::etw::detail::Slot(args)...,
                                                         {nullptr, 0, true}};
    return platform::etw::detail::TraceMessageSlots(loggerHandle, messageFlags, messageGuid, messageNumber,
                                                    slots, sizeof...(Args) + 1);
}

namespace platform::etw {

// A trace message carries no level of its own; a trace-format description gives each message its
// level. A provider that emits one message number at several levels declares the level of the
// message it is about to write with this scope, and consumers see it as TraceRecord::level.
class MessageLevelScope {
public:
    explicit MessageLevelScope(UCHAR level);
    ~MessageLevelScope();
    MessageLevelScope(const MessageLevelScope&) = delete;
    MessageLevelScope& operator=(const MessageLevelScope&) = delete;

private:
    UCHAR previous_;
};

// ---- sessions and consumers ------------------------------------------------------------------

struct TraceRecord {
    GUID messageGuid{};  // GUID_NULL unless TRACE_MESSAGE_GUID was given
    USHORT messageNumber = 0;
    ULONG messageFlags = 0;
    ULONG sequence = 0;           // per session, from 1; 0 unless TRACE_MESSAGE_SEQUENCE
    std::uint64_t timestamp = 0;  // machine wall time, 100 ns since 1601; 0 unless a timestamp flag
    DWORD processId = 0;          // 0 unless TRACE_MESSAGE_SYSTEMINFO
    DWORD threadId = 0;
    UCHAR level = 0;  // from MessageLevelScope, 0 when undeclared
    std::vector<std::vector<BYTE>> arguments;

    // Argument i as text (without its terminating NUL) or as a little-endian integer of its size.
    std::string Text(size_t i) const;
    std::uint64_t Integer(size_t i) const;
};

class Consumer {
public:
    virtual ~Consumer() = default;
    // Called on the thread that wrote the message, one record at a time per session. A consumer
    // must not write trace messages itself.
    virtual void OnRecord(const TraceRecord& record) = 0;
};

// Keeps every record it receives.
class RecordingConsumer : public Consumer {
public:
    void OnRecord(const TraceRecord& record) override;
    std::vector<TraceRecord> Records() const;
    size_t Count() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<TraceRecord> records_;
};

// How a text consumer renders one message: the format is printf-like, each conversion takes the
// next argument: %s text, %u / %d / %x integers of the argument's size, %% a percent sign.
struct MessageFormat {
    GUID messageGuid;
    USHORT messageNumber;
    std::string format;
};

// Renders each record as one line: "<level> <formatted message>", or the raw arguments for
// messages it has no format for.
class TextConsumer : public Consumer {
public:
    using Sink = std::function<void(const std::string& line)>;
    TextConsumer(Sink sink, std::vector<MessageFormat> formats);
    // Writes to a stream, one line per record.
    TextConsumer(std::ostream& out, std::vector<MessageFormat> formats);

    void OnRecord(const TraceRecord& record) override;
    std::string Render(const TraceRecord& record) const;

private:
    Sink sink_;
    std::vector<MessageFormat> formats_;
};

class Session {
public:
    virtual ~Session() = default;
    virtual const std::wstring& Name() const = 0;
    // Enables the provider with this control GUID (now or when it registers); a second call
    // replaces level and flags and enables again.
    virtual void EnableProvider(const GUID& controlGuid, UCHAR level, ULONG flags) = 0;
    virtual void DisableProvider(const GUID& controlGuid) = 0;
    virtual void AddConsumer(std::shared_ptr<Consumer> consumer) = 0;
    // Disables every provider it enabled; no record reaches its consumers once Stop returns.
    virtual void Stop() = 0;
    virtual bool Stopped() const = 0;
    // Records written to the session so far.
    virtual std::uint64_t RecordCount() const = 0;
};

// Starts a session on the current machine. The machine stops it when it goes away.
std::shared_ptr<Session> StartSession(std::wstring name);

// Providers currently registered with this control GUID (tests).
size_t RegisteredProviderCount(const GUID& controlGuid);

}  // namespace platform::etw
