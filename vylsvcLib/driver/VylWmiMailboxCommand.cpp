#include "driver/VylWmiMailboxCommand.h"

#include <stdexcept>

#include "core/MapUtils.h"
#include "core/Trace.h"
#include "driver/VylWmiRecordValues.h"

SerializationMap VylWmiMailboxCommand::GetValuesMap() {
    SerializationMap map;
    map.emplace(L"Command", SerializationType(static_cast<std::int32_t>(Command)));
    return map;
}

SerializationMap VylWmiMailboxCommand::GetKeysMap() {
    SerializationMap map;
    map.emplace(L"InstanceName", SerializationType(std::wstring_view(InstanceName)));
    return map;
}

SerializationMap VylWmiMailboxCommand::GetSerializationMap() {
    return JoinKeysAndValues(GetKeysMap(), GetValuesMap());
}

void VylWmiMailboxCommand::LoadFromSerializationMap(const SerializationMap& map) {
    try {
        std::wstring name = RecordText(*AtOrThrow(map, std::wstring(L"InstanceName")));
        auto command =
            static_cast<std::uint32_t>(RecordInteger(*AtOrThrow(map, std::wstring(L"Command"))) & 0xFF);
        InstanceName = std::move(name);
        Command = command;
    } catch (const std::out_of_range& e) {
        WppTraceEntryError("VylWmiMailboxCommand", "VylWmiMailboxCommand::LoadFromSerializationMap", __LINE__,
                           "Trying to access an unknown property : %s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError("VylWmiMailboxCommand", "VylWmiMailboxCommand::LoadFromSerializationMap", __LINE__,
                           "Unknown error");
        throw;
    }
}
