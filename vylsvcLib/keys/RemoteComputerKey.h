// The key the bus driver keeps for a peer computer, below its "Computers" key.
#pragma once

#include <string>
#include <vector>

#include "persistence/ISerializable.h"
#include "core/UniqueID.h"

class RemoteComputerKey : public ISerializable {
public:
    RemoteComputerKey() = default;
    RemoteComputerKey(UniqueID id, std::vector<BYTE> key) : id_(std::move(id)), key_(std::move(key)) {}

    // The single value "Key" (byte array).
    SerializationMap GetValuesMap() override;
    SerializationMap GetKeysMap() override { return {}; }
    SerializationMap GetSerializationMap() override { return GetValuesMap(); }
    std::wstring GetInstanceName() override { return id_.ToString(); }
    // Reads "Key"; a missing value is std::out_of_range("invalid map<K, T> key").
    void LoadFromSerializationMap(const SerializationMap& map) override;

    std::vector<BYTE> GetKey() const { return key_; }
    const UniqueID& GetUniqueID() const { return id_; }

private:
    UniqueID id_;
    std::vector<BYTE> key_;
};
