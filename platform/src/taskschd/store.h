// The task scheduler's data: task definitions as plain records, their storage in the machine's
// state database, and the subscription queries the machine can evaluate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/taskschd.h"

namespace platform::taskschd {

struct TriggerData {
    TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_BOOT;
    std::wstring id;
    std::wstring executionTimeLimit;
    bool enabled = true;
    std::wstring subscription;  // event triggers
    std::wstring delay;         // boot and logon triggers
    std::wstring userId;        // logon triggers
};

struct ActionData {
    TASK_ACTION_TYPE type = TASK_ACTION_EXEC;
    std::wstring id;
    std::wstring path;
    std::wstring arguments;
    std::wstring workingDirectory;
};

// A new definition holds the Task Scheduler's defaults.
struct DefinitionData {
    std::wstring author;
    std::wstring description;
    std::wstring userId;
    std::wstring groupId;
    TASK_LOGON_TYPE logonType = TASK_LOGON_NONE;
    TASK_RUNLEVEL_TYPE runLevel = TASK_RUNLEVEL_LUA;
    bool startWhenAvailable = false;
    TASK_INSTANCES_POLICY multipleInstances = TASK_INSTANCES_IGNORE_NEW;
    bool disallowStartIfOnBatteries = true;
    bool stopIfGoingOnBatteries = true;
    std::wstring executionTimeLimit = L"PT72H";
    bool enabled = true;
    bool hidden = false;
    std::vector<TriggerData> triggers;
    std::vector<ActionData> actions;
};

std::vector<std::uint8_t> Serialize(const DefinitionData& d);
std::optional<DefinitionData> Deserialize(const std::vector<std::uint8_t>& bytes);

// The event selection of a subscription: channel, and optionally provider and event id.
struct EventSelection {
    std::wstring channel;
    std::wstring provider;  // empty: any
    std::optional<std::uint32_t> eventId;
};
// The QueryList form with one Query and one Select of "*[System[...]]" over Provider[@Name='x']
// and/or EventID=n; nullopt for anything else.
std::optional<EventSelection> ParseSubscription(const std::wstring& query);

// Folder paths are normalised: "\" for the root, else "\A\B" with no empty component.
namespace store {

struct TaskRecord {
    std::wstring folder;
    std::wstring name;
    DefinitionData definition;
};

bool FolderExists(const std::wstring& path);
// Display path of an existing folder (case as created), or nullopt.
std::optional<std::wstring> FolderDisplayPath(const std::wstring& path);
void CreateFolder(const std::wstring& path);  // with every missing parent
void DeleteFolder(const std::wstring& path);
std::vector<std::wstring> ChildFolders(const std::wstring& path);  // display paths
std::optional<TaskRecord> GetTask(const std::wstring& folder, const std::wstring& name);
std::vector<TaskRecord> Tasks(const std::wstring& folder);
std::vector<TaskRecord> AllTasks();
void PutTask(const TaskRecord& task);
bool DeleteTask(const std::wstring& folder, const std::wstring& name);

}  // namespace store

// Called by the event log after it committed an entry.
void OnEventLogged(const std::wstring& channel, const std::wstring& source, std::uint32_t eventId);

}  // namespace platform::taskschd
