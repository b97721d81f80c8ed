#include "driver/VylWmiMessageToFW.h"

#include <cstring>
#include <stdexcept>

#include "core/MapUtils.h"
#include "core/Trace.h"
#include "core/Utils.h"
#include "driver/VylWmiRecordValues.h"

namespace {

// Releases a message array that was not handed over, wiping it first.
struct PendingArray {
    platform::SafeArrayPtr array;
    ~PendingArray() { WipeByteArray(array.get()); }
};

}  // namespace

VylWmiMessageToFW::~VylWmiMessageToFW() {
    WipeByteArray(Message.get());
}

VylWmiMessageToFW::VylWmiMessageToFW(VylWmiMessageToFW&& other) noexcept
    : InstanceName(std::move(other.InstanceName)),
      PDF(other.PDF),
      MessageLength(other.MessageLength),
      Message(std::move(other.Message)) {}

VylWmiMessageToFW& VylWmiMessageToFW::operator=(VylWmiMessageToFW&& other) noexcept {
    if (this != &other) {
        WipeByteArray(Message.get());
        InstanceName = std::move(other.InstanceName);
        PDF = other.PDF;
        MessageLength = other.MessageLength;
        Message = std::move(other.Message);
    }
    return *this;
}

void VylWmiMessageToFW::SetMessage(const BYTE* buffer, int length) {
    if (length % 4 != 0) {
        // Same failure as the byte-order step would report.
        ArrayDwordSwap(nullptr, length);
    }
    if (length < 8 || buffer == nullptr) {
        WppTraceEntryError("VylWmiMessageToFW", "VylWmiMessageToFW::SetMessage", __LINE__,
                           "Message of %d bytes is too short", length);
        throw std::invalid_argument("Message is too short");
    }
    const int payload = length - 4;
    PendingArray pending{InitSafeArray(static_cast<ULONG>(length))};
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(pending.array.get(), &data))) {
        WppTraceEntryError("VylWmiMessageToFW", "VylWmiMessageToFW::SetMessage", __LINE__,
                           "Unable to insert elements into the safe array");
        throw std::runtime_error("Unable to insert elements into the safe array");
    }
    // The wire form is written straight into the array: the caller's buffer is never changed.
    auto* wire = static_cast<BYTE*>(data);
    std::memcpy(wire, buffer, static_cast<size_t>(payload));
    ArrayDwordSwap(wire, payload);
    std::uint32_t crc = Crc32c(wire, static_cast<size_t>(payload));
    wire[payload] = static_cast<BYTE>(crc >> 24);
    wire[payload + 1] = static_cast<BYTE>(crc >> 16);
    wire[payload + 2] = static_cast<BYTE>(crc >> 8);
    wire[payload + 3] = static_cast<BYTE>(crc);
    SafeArrayUnaccessData(pending.array.get());

    WipeByteArray(Message.get());
    Message = std::move(pending.array);
    MessageLength = length;
}

SerializationMap VylWmiMessageToFW::GetValuesMap() {
    SerializationMap map;
    map.emplace(L"PDF", SerializationType(std::int32_t{PDF}));
    map.emplace(L"MessageLength", SerializationType(std::int32_t{MessageLength}));
    map.emplace(L"Message", SerializationType(ByteArrayValue(Message.get())));
    return map;
}

SerializationMap VylWmiMessageToFW::GetKeysMap() {
    SerializationMap map;
    map.emplace(L"InstanceName", SerializationType(std::wstring_view(InstanceName)));
    return map;
}

SerializationMap VylWmiMessageToFW::GetSerializationMap() {
    return JoinKeysAndValues(GetKeysMap(), GetValuesMap());
}

void VylWmiMessageToFW::LoadFromSerializationMap(const SerializationMap& map) {
    try {
        std::wstring name = RecordText(*AtOrThrow(map, std::wstring(L"InstanceName")));
        auto pdf = static_cast<LONG>(
            static_cast<std::uint32_t>(RecordInteger(*AtOrThrow(map, std::wstring(L"PDF")))));
        auto length = static_cast<LONG>(
            static_cast<std::uint32_t>(RecordInteger(*AtOrThrow(map, std::wstring(L"MessageLength")))));
        const SerializationType& message = AtOrThrow(map, std::wstring(L"Message"));
        PendingArray copy{message.IsNullOrEmpty() ? InitSafeArray(0) : CopyByteArray(*message)};

        InstanceName = std::move(name);
        PDF = pdf;
        MessageLength = length;
        WipeByteArray(Message.get());
        Message = std::move(copy.array);
    } catch (const std::out_of_range&) {
        WppTraceEntryError("VylWmiMessageToFW", "VylWmiMessageToFW::LoadFromSerializationMap", __LINE__,
                           "Exception - Unable to load from serialization map!");
        throw std::runtime_error("Unable to load from serialization map!");
    } catch (...) {
        WppTraceEntryError("VylWmiMessageToFW", "VylWmiMessageToFW::LoadFromSerializationMap", __LINE__,
                           "Unknown error - Unable to load from serialization map!");
        throw std::runtime_error("Unknown error - Unable to load from serialization map!");
    }
}
