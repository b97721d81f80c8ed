#include "driver/VylWmiEndpointInformation.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include "keys/AclDevice.h"
#include "keys/RemoteComputerKey.h"
#include "persistence/SerializationType.h"
#include "core/Trace.h"
#include "core/Utils.h"
#include "driver/VylWmiRecordValues.h"
#include "platform/strings.h"

namespace {

constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;

// Text with its terminating 0 character.
std::vector<BYTE> TerminatedText(std::wstring_view text) {
    std::vector<BYTE> bytes = platform::WideToUtf16LE(text);
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::array<BYTE, 4> Dword(std::uint32_t value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

// One registry value of a payload, encoded but for its data.
struct Entry {
    std::vector<BYTE> name;
    std::uint32_t type;
    std::vector<BYTE> data;
    size_t size() const { return name.size() + 8 + data.size(); }
};

Entry TextEntry(std::wstring_view name, std::wstring_view value) {
    return {TerminatedText(name), kRegSz, platform::WideToUtf16LE(value)};
}

// The "Key" value, shared by both payloads.
Entry KeyEntry(const std::vector<BYTE>& protectedKey) {
    return {TerminatedText(L"Key"), kRegBinary, protectedKey};
}

// Lays the key path and the entries into a new array, piece by piece from offset 0.
void WritePayload(VylWmiEndpointInformation& record, const std::vector<BYTE>& path,
                  const std::vector<Entry>& entries) {
    size_t total = path.size();
    for (const Entry& e : entries) total += e.size();
    if (total > static_cast<size_t>(std::numeric_limits<std::int32_t>::max())) {
        WppTraceEntryError("VylWmiEndpointInformation", "WritePayload", __LINE__,
                           "Endpoint information of %zu bytes is too long", total);
        throw std::length_error("Endpoint information is too long");
    }
    platform::SafeArrayPtr array = InitSafeArray(static_cast<ULONG>(total));
    LONG position = ByteArrayToSafeArray(array.get(), path.data(), path.size(), 0);
    for (const Entry& e : entries) {
        position = ByteArrayToSafeArray(array.get(), e.name.data(), e.name.size(), position);
        auto type = Dword(e.type);
        position = ByteArrayToSafeArray(array.get(), type.data(), type.size(), position);
        auto length = Dword(static_cast<std::uint32_t>(e.data.size()));
        position = ByteArrayToSafeArray(array.get(), length.data(), length.size(), position);
        if (!e.data.empty())
            position = ByteArrayToSafeArray(array.get(), e.data.data(), e.data.size(), position);
    }
    record.InformationLength = static_cast<std::int32_t>(total);
    record.Information = std::move(array);
}

}  // namespace

void VylWmiEndpointInformation::BuildAclPayload(const AclDevice& record) {
    AclDevice copy = record;  // the record's interface is not const
    auto level = Dword(copy.GetApprovedSecurityLevel());
    WritePayload(
        *this, TerminatedText(copy.GetInstanceName()),
        {TextEntry(L"ModelName", copy.GetModelName()), TextEntry(L"VendorName", copy.GetVendorName()),
         TextEntry(L"ComputerName", copy.GetComputerName()),
         Entry{TerminatedText(L"ApprovedSecurityLevel"), kRegDword, {level.begin(), level.end()}},
         KeyEntry(copy.GetKey().GetProtectedKey())});
}

void VylWmiEndpointInformation::BuildRemoteComputerKeyPayload(const RemoteComputerKey& record) {
    RemoteComputerKey copy = record;
    WritePayload(*this, TerminatedText(L"Computers\\" + copy.GetInstanceName()), {KeyEntry(copy.GetKey())});
}

SerializationMap VylWmiEndpointInformation::GetValuesMap() {
    SerializationMap map;
    map.emplace(L"InformationLength", SerializationType(InformationLength));
    map.emplace(L"Information", SerializationType(ByteArrayValue(Information.get())));
    return map;
}

SerializationMap VylWmiEndpointInformation::GetKeysMap() {
    SerializationMap map;
    map.emplace(L"InstanceName", SerializationType(std::wstring_view(InstanceName)));
    return map;
}

SerializationMap VylWmiEndpointInformation::GetSerializationMap() {
    return JoinKeysAndValues(GetKeysMap(), GetValuesMap());
}
