// A record that the registry serializer and the bus driver's WMI serializer can store and rebuild.
#pragma once

#include <string>

#include "persistence/SerializationType.h"

class ISerializable {
public:
    virtual ~ISerializable() = default;
    virtual SerializationMap GetValuesMap() = 0;
    virtual SerializationMap GetKeysMap() = 0;
    virtual SerializationMap GetSerializationMap() = 0;
    virtual std::wstring GetInstanceName() = 0;
    virtual void LoadFromSerializationMap(const SerializationMap& map) = 0;
};
