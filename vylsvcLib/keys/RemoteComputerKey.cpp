#include "keys/RemoteComputerKey.h"

#include "core/MapUtils.h"
#include "core/ServiceConstants.h"

SerializationMap RemoteComputerKey::GetValuesMap() {
    SerializationMap map;
    map.emplace(kKeyProperty, SerializationType::FromBytes(key_));
    return map;
}

void RemoteComputerKey::LoadFromSerializationMap(const SerializationMap& map) {
    key_ = AtOrThrow(map, std::wstring(kKeyProperty)).ToBytes();
}
