#include "driver/VylWmiQueryInformation.h"

#include <stdexcept>

#include "core/MapUtils.h"
#include "core/Trace.h"
#include "driver/VylWmiRecordValues.h"

SerializationMap VylWmiQueryInformation::GetKeysMap() {
    SerializationMap map;
    map.emplace(L"InstanceName", SerializationType(std::wstring_view(InstanceName)));
    map.emplace(L"Active", SerializationType(Active));
    map.emplace(L"DriverMajorVersion", SerializationType(DriverMajorVersion));
    map.emplace(L"DriverMinorVersion", SerializationType(DriverMinorVersion));
    map.emplace(L"DriverBuildVersion", SerializationType(DriverBuildVersion));
    map.emplace(L"DriverFixVersion", SerializationType(DriverFixVersion));
    map.emplace(L"NvmVersionOffset", SerializationType(static_cast<std::int16_t>(NvmVersionOffset)));
    map.emplace(L"NumPorts", SerializationType(NumPorts));
    map.emplace(L"DmaPort", SerializationType(DmaPort));
    return map;
}

SerializationMap VylWmiQueryInformation::GetSerializationMap() {
    return JoinKeysAndValues(GetKeysMap(), GetValuesMap());
}

namespace {

const VARIANT& Value(const SerializationMap& map, const wchar_t* name) {
    return *AtOrThrow(map, std::wstring(name));
}

std::uint8_t Low8(const SerializationMap& map, const wchar_t* name) {
    return static_cast<std::uint8_t>(RecordInteger(Value(map, name)) & 0xFF);
}

}  // namespace

void VylWmiQueryInformation::LoadFromSerializationMap(const SerializationMap& map) {
    try {
        VylWmiQueryInformation read;
        read.InstanceName = RecordText(Value(map, L"InstanceName"));
        read.Active = RecordBool(Value(map, L"Active"));
        read.DriverMajorVersion = Low8(map, L"DriverMajorVersion");
        read.DriverMinorVersion = Low8(map, L"DriverMinorVersion");
        read.DriverBuildVersion = Low8(map, L"DriverBuildVersion");
        read.DriverFixVersion = Low8(map, L"DriverFixVersion");
        read.NvmVersionOffset =
            static_cast<std::uint16_t>(RecordInteger(Value(map, L"NvmVersionOffset")) & 0xFFFF);
        read.NumPorts = Low8(map, L"NumPorts");
        read.DmaPort = Low8(map, L"DmaPort");
        *this = std::move(read);
    } catch (const std::out_of_range& e) {
        WppTraceEntryError("VylWmiQueryInformation", "VylWmiQueryInformation::LoadFromSerializationMap",
                           __LINE__, "Trying to access an unknown property : %s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError("VylWmiQueryInformation", "VylWmiQueryInformation::LoadFromSerializationMap",
                           __LINE__, "Unknown error");
        throw;
    }
}
