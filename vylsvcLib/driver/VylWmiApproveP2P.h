// The bus driver's class that approves a peer link. Written only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "persistence/ISerializable.h"
#include "platform/oleauto.h"

class VylWmiApproveP2P : public ISerializable {
public:
    static constexpr wchar_t kWmiClassName[] = L"VylWmiApproveP2P";
    static constexpr char kSerializerName[] = "WmiSerializer<class VylWmiApproveP2P>";

    // `route`: the peer's two route words, the first in the low 32 bits. Each identifier gives
    // exactly four bytes per word, least significant first: more than four words fail with
    // "Out of bound", fewer leave the rest of its 16 bytes 0.
    VylWmiApproveP2P(std::uint64_t route, const std::vector<std::uint32_t>& localUniqueId,
                     const std::vector<std::uint32_t>& remoteUniqueId, std::int32_t peerOS,
                     std::uint8_t localDepth);

    // "LocalRouteString", "LocalUniqueID", "RemoteUniqueID" (copies of the byte arrays),
    // "PeerOS" (VT_I4), "LocalDepth" (VT_UI1).
    SerializationMap GetValuesMap() override;
    // "InstanceName" (VT_BSTR).
    SerializationMap GetKeysMap() override;
    SerializationMap GetSerializationMap() override;
    std::wstring GetInstanceName() override { return InstanceName; }
    // Not supported: std::logic_error "The method or operation is not implemented."
    void LoadFromSerializationMap(const SerializationMap& map) override;

    std::wstring InstanceName;
    platform::SafeArrayPtr LocalRouteString;  // 8 bytes
    platform::SafeArrayPtr LocalUniqueID;     // 16 bytes
    platform::SafeArrayPtr RemoteUniqueID;    // 16 bytes
    std::uint8_t LocalDepth = 0;
    std::int32_t PeerOS = 0;
};
