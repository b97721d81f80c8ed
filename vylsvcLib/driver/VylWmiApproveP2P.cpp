#include "driver/VylWmiApproveP2P.h"

#include <array>
#include <stdexcept>

#include "persistence/SerializationType.h"
#include "core/Utils.h"
#include "driver/VylWmiRecordValues.h"

namespace {

std::array<BYTE, 4> LittleEndian(std::uint32_t word) {
    return {static_cast<BYTE>(word), static_cast<BYTE>(word >> 8), static_cast<BYTE>(word >> 16),
            static_cast<BYTE>(word >> 24)};
}

platform::SafeArrayPtr WordsToArray(const std::vector<std::uint32_t>& words, ULONG length) {
    platform::SafeArrayPtr array = InitSafeArray(length);
    LONG position = 0;
    for (std::uint32_t word : words) {
        auto bytes = LittleEndian(word);
        position = ByteArrayToSafeArray(array.get(), bytes.data(), bytes.size(), position);
    }
    return array;
}

}  // namespace

VylWmiApproveP2P::VylWmiApproveP2P(std::uint64_t route, const std::vector<std::uint32_t>& localUniqueId,
                                   const std::vector<std::uint32_t>& remoteUniqueId, std::int32_t peerOS,
                                   std::uint8_t localDepth)
    : LocalRouteString(
          WordsToArray({static_cast<std::uint32_t>(route), static_cast<std::uint32_t>(route >> 32)}, 8)),
      LocalUniqueID(WordsToArray(localUniqueId, 16)),
      RemoteUniqueID(WordsToArray(remoteUniqueId, 16)),
      LocalDepth(localDepth),
      PeerOS(peerOS) {}

SerializationMap VylWmiApproveP2P::GetValuesMap() {
    SerializationMap map;
    map.emplace(L"LocalRouteString", SerializationType(ByteArrayValue(LocalRouteString.get())));
    map.emplace(L"LocalUniqueID", SerializationType(ByteArrayValue(LocalUniqueID.get())));
    map.emplace(L"RemoteUniqueID", SerializationType(ByteArrayValue(RemoteUniqueID.get())));
    map.emplace(L"PeerOS", SerializationType(PeerOS));
    map.emplace(L"LocalDepth", SerializationType(LocalDepth));
    return map;
}

SerializationMap VylWmiApproveP2P::GetKeysMap() {
    SerializationMap map;
    map.emplace(L"InstanceName", SerializationType(std::wstring_view(InstanceName)));
    return map;
}

SerializationMap VylWmiApproveP2P::GetSerializationMap() {
    return JoinKeysAndValues(GetKeysMap(), GetValuesMap());
}

void VylWmiApproveP2P::LoadFromSerializationMap(const SerializationMap&) {
    throw std::logic_error("The method or operation is not implemented.");
}
