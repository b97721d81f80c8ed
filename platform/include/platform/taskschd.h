// Task Scheduler 2.0: task folders, task definitions (registration info, principal, settings,
// triggers, exec actions) and the registered tasks, kept in the machine's state database.
//
// The machine runs a registered task when one of its triggers fires: boot
// (platform::taskschd::BootMachine), a user's logon (LogOnUser), or an entry written to an event
// log that the event trigger's subscription selects. An exec action starts the installed program
// image its path resolves to (platform/process.h) with its arguments, under the task's principal:
// LocalSystem for "S-1-5-18", else, for a group principal, once for every logged-on user who
// belongs to the group (a logon trigger: for the user who logged on).
#pragma once

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/security.h"
#include "platform/types.h"

enum TASK_TRIGGER_TYPE2 {
    TASK_TRIGGER_EVENT = 0,
    TASK_TRIGGER_TIME = 1,
    TASK_TRIGGER_DAILY = 2,
    TASK_TRIGGER_WEEKLY = 3,
    TASK_TRIGGER_MONTHLY = 4,
    TASK_TRIGGER_MONTHLYDOW = 5,
    TASK_TRIGGER_IDLE = 6,
    TASK_TRIGGER_REGISTRATION = 7,
    TASK_TRIGGER_BOOT = 8,
    TASK_TRIGGER_LOGON = 9,
    TASK_TRIGGER_SESSION_STATE_CHANGE = 11,
};

enum TASK_ACTION_TYPE {
    TASK_ACTION_EXEC = 0,
    TASK_ACTION_COM_HANDLER = 5,
    TASK_ACTION_SEND_EMAIL = 6,
    TASK_ACTION_SHOW_MESSAGE = 7,
};

enum TASK_INSTANCES_POLICY {
    TASK_INSTANCES_PARALLEL = 0,
    TASK_INSTANCES_QUEUE = 1,
    TASK_INSTANCES_IGNORE_NEW = 2,
    TASK_INSTANCES_STOP_EXISTING = 3,
};

enum TASK_LOGON_TYPE {
    TASK_LOGON_NONE = 0,
    TASK_LOGON_PASSWORD = 1,
    TASK_LOGON_S4U = 2,
    TASK_LOGON_INTERACTIVE_TOKEN = 3,
    TASK_LOGON_GROUP = 4,
    TASK_LOGON_SERVICE_ACCOUNT = 5,
    TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD = 6,
};

enum TASK_RUNLEVEL_TYPE { TASK_RUNLEVEL_LUA = 0, TASK_RUNLEVEL_HIGHEST = 1 };

enum TASK_CREATION {
    TASK_VALIDATE_ONLY = 0x1,
    TASK_CREATE = 0x2,
    TASK_UPDATE = 0x4,
    TASK_CREATE_OR_UPDATE = 0x6,
    TASK_DISABLE = 0x8,
};

enum TASK_ENUM_FLAGS { TASK_ENUM_HIDDEN = 0x1 };

// HRESULTs of this area.
inline constexpr HRESULT SCHED_E_MALFORMEDXML = static_cast<HRESULT>(0x8004131Au);
inline constexpr HRESULT SCHED_E_MISSINGNODE = static_cast<HRESULT>(0x80041319u);
inline constexpr HRESULT SCHED_E_INVALIDVALUE = static_cast<HRESULT>(0x80041318u);
// HRESULT_FROM_WIN32 of ERROR_FILE_NOT_FOUND, ERROR_ALREADY_EXISTS, ERROR_DIR_NOT_EMPTY,
// ERROR_ONLY_IF_CONNECTED, RPC_S_SERVER_UNAVAILABLE.
inline constexpr HRESULT kHrFileNotFound = static_cast<HRESULT>(0x80070002u);
inline constexpr HRESULT kHrAlreadyExists = static_cast<HRESULT>(0x800700B7u);
inline constexpr HRESULT kHrDirNotEmpty = static_cast<HRESULT>(0x80070091u);
inline constexpr HRESULT kHrOnlyIfConnected = static_cast<HRESULT>(0x800704E3u);
inline constexpr HRESULT kHrServerUnavailable = static_cast<HRESULT>(0x800706BAu);

struct ITaskFolder;
struct ITaskDefinition;
struct IRegisteredTask;

struct IRegistrationInfo : IUnknown {
    static constexpr IID kIID{0x416D8B73, 0xCB41, 0x4EA1, {0x80, 0x5C, 0x9B, 0xE9, 0xA5, 0xAC, 0x4A, 0x74}};
    virtual HRESULT get_Author(BSTR* author) = 0;
    virtual HRESULT put_Author(BSTR author) = 0;
    virtual HRESULT get_Description(BSTR* description) = 0;
    virtual HRESULT put_Description(BSTR description) = 0;
};

struct IPrincipal : IUnknown {
    static constexpr IID kIID{0xD98D51E5, 0xC9B4, 0x496A, {0xA9, 0xC1, 0x18, 0x98, 0x02, 0x61, 0xCF, 0x0F}};
    virtual HRESULT get_UserId(BSTR* user) = 0;
    virtual HRESULT put_UserId(BSTR user) = 0;
    virtual HRESULT get_GroupId(BSTR* group) = 0;
    virtual HRESULT put_GroupId(BSTR group) = 0;
    virtual HRESULT get_LogonType(TASK_LOGON_TYPE* logon) = 0;
    virtual HRESULT put_LogonType(TASK_LOGON_TYPE logon) = 0;
    virtual HRESULT get_RunLevel(TASK_RUNLEVEL_TYPE* level) = 0;
    virtual HRESULT put_RunLevel(TASK_RUNLEVEL_TYPE level) = 0;
};

struct ITaskSettings : IUnknown {
    static constexpr IID kIID{0x8FD4711D, 0x2D02, 0x4C8C, {0x87, 0xE3, 0xEF, 0xF6, 0x99, 0xDE, 0x12, 0x7E}};
    virtual HRESULT get_StartWhenAvailable(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_StartWhenAvailable(VARIANT_BOOL value) = 0;
    virtual HRESULT get_MultipleInstances(TASK_INSTANCES_POLICY* policy) = 0;
    virtual HRESULT put_MultipleInstances(TASK_INSTANCES_POLICY policy) = 0;
    virtual HRESULT get_DisallowStartIfOnBatteries(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_DisallowStartIfOnBatteries(VARIANT_BOOL value) = 0;
    virtual HRESULT get_StopIfGoingOnBatteries(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_StopIfGoingOnBatteries(VARIANT_BOOL value) = 0;
    virtual HRESULT get_ExecutionTimeLimit(BSTR* limit) = 0;
    virtual HRESULT put_ExecutionTimeLimit(BSTR limit) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL value) = 0;
    virtual HRESULT get_Hidden(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Hidden(VARIANT_BOOL value) = 0;
};

struct ITrigger : IUnknown {
    static constexpr IID kIID{0x09941815, 0xEA89, 0x4B5B, {0x89, 0xE0, 0x2A, 0x77, 0x38, 0x01, 0xFA, 0xC3}};
    virtual HRESULT get_Type(TASK_TRIGGER_TYPE2* type) = 0;
    virtual HRESULT get_Id(BSTR* id) = 0;
    virtual HRESULT put_Id(BSTR id) = 0;
    virtual HRESULT get_ExecutionTimeLimit(BSTR* limit) = 0;
    virtual HRESULT put_ExecutionTimeLimit(BSTR limit) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL value) = 0;
};

struct IEventTrigger : ITrigger {
    static constexpr IID kIID{0xD45B0167, 0x9653, 0x4EEF, {0xB9, 0x4F, 0x07, 0x32, 0xCA, 0x7A, 0xF2, 0x51}};
    virtual HRESULT get_Subscription(BSTR* query) = 0;
    virtual HRESULT put_Subscription(BSTR query) = 0;
};

struct IBootTrigger : ITrigger {
    static constexpr IID kIID{0x2A9C35DA, 0xD357, 0x41F4, {0xBB, 0xC1, 0x20, 0x7A, 0xC1, 0xB1, 0xF3, 0xCB}};
    virtual HRESULT get_Delay(BSTR* delay) = 0;
    virtual HRESULT put_Delay(BSTR delay) = 0;
};

struct ILogonTrigger : ITrigger {
    static constexpr IID kIID{0x72DADE38, 0xFAE4, 0x4B3E, {0xBA, 0xF4, 0x5D, 0x00, 0x9A, 0xF0, 0x2B, 0x1C}};
    virtual HRESULT get_UserId(BSTR* user) = 0;
    virtual HRESULT put_UserId(BSTR user) = 0;
    virtual HRESULT get_Delay(BSTR* delay) = 0;
    virtual HRESULT put_Delay(BSTR delay) = 0;
};

// Items are numbered from 1.
struct ITriggerCollection : IUnknown {
    static constexpr IID kIID{0x85DF5081, 0x1B24, 0x4F32, {0x87, 0x8A, 0xD9, 0xD1, 0x4D, 0xF4, 0xCB, 0x77}};
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT get_Item(LONG index, ITrigger** trigger) = 0;
    virtual HRESULT Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) = 0;
};

struct IAction : IUnknown {
    static constexpr IID kIID{0xBAE54997, 0x48B1, 0x4CBE, {0x99, 0x65, 0xD6, 0xBE, 0x26, 0x3E, 0xBE, 0xA4}};
    virtual HRESULT get_Id(BSTR* id) = 0;
    virtual HRESULT put_Id(BSTR id) = 0;
    virtual HRESULT get_Type(TASK_ACTION_TYPE* type) = 0;
};

struct IExecAction : IAction {
    static constexpr IID kIID{0x4C3D624D, 0xFD6B, 0x49A3, {0xB9, 0xB7, 0x09, 0xCB, 0x3C, 0xD3, 0xF0, 0x47}};
    virtual HRESULT get_Path(BSTR* path) = 0;
    virtual HRESULT put_Path(BSTR path) = 0;
    virtual HRESULT get_Arguments(BSTR* arguments) = 0;
    virtual HRESULT put_Arguments(BSTR arguments) = 0;
    virtual HRESULT get_WorkingDirectory(BSTR* directory) = 0;
    virtual HRESULT put_WorkingDirectory(BSTR directory) = 0;
};

// Items are numbered from 1.
struct IActionCollection : IUnknown {
    static constexpr IID kIID{0x02820E19, 0x7B98, 0x4ED2, {0xB2, 0xE8, 0xFD, 0xCC, 0xCE, 0xFF, 0x61, 0x9B}};
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT get_Item(LONG index, IAction** action) = 0;
    virtual HRESULT Create(TASK_ACTION_TYPE type, IAction** action) = 0;
};

struct ITaskDefinition : IUnknown {
    static constexpr IID kIID{0xF5BC8FC5, 0x536D, 0x4F77, {0xB8, 0x52, 0xFB, 0xC1, 0x35, 0x6F, 0xDE, 0xBB}};
    virtual HRESULT get_RegistrationInfo(IRegistrationInfo** info) = 0;
    virtual HRESULT get_Triggers(ITriggerCollection** triggers) = 0;
    virtual HRESULT get_Settings(ITaskSettings** settings) = 0;
    virtual HRESULT get_Principal(IPrincipal** principal) = 0;
    virtual HRESULT get_Actions(IActionCollection** actions) = 0;
};

struct IRegisteredTask : IUnknown {
    static constexpr IID kIID{0x9C86F320, 0xDEE3, 0x4DD1, {0xB9, 0x72, 0xA3, 0x03, 0xF2, 0x6B, 0x06, 0x1E}};
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_Path(BSTR* path) = 0;
    // A copy of the registered definition.
    virtual HRESULT get_Definition(ITaskDefinition** definition) = 0;
};

// Items are numbered from 1 (a VT_I4 index) or named (a VT_BSTR).
struct IRegisteredTaskCollection : IUnknown {
    static constexpr IID kIID{0x86627EB4, 0x42A7, 0x41E4, {0xA4, 0xD9, 0xAC, 0x33, 0xA7, 0x2F, 0x2D, 0x52}};
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT get_Item(VARIANT index, IRegisteredTask** task) = 0;
};

struct ITaskFolderCollection : IUnknown {
    static constexpr IID kIID{0x79184A66, 0x8664, 0x423F, {0x97, 0xF1, 0x63, 0x73, 0x56, 0xA5, 0xD8, 0x12}};
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT get_Item(VARIANT index, ITaskFolder** folder) = 0;
};

// Paths: "\" is the root; "\A\B" from the root, "A\B" relative to the folder asked.
struct ITaskFolder : IUnknown {
    static constexpr IID kIID{0x8CFAC062, 0xA080, 0x4C15, {0x9A, 0x88, 0xAA, 0x7C, 0x2A, 0xF8, 0x0D, 0xFC}};
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_Path(BSTR* path) = 0;
    virtual HRESULT GetFolder(BSTR path, ITaskFolder** folder) = 0;
    virtual HRESULT GetFolders(LONG flags, ITaskFolderCollection** folders) = 0;
    // Creates every missing level; the last one must not exist yet.
    virtual HRESULT CreateFolder(BSTR subFolderName, VARIANT sddl, ITaskFolder** folder) = 0;
    // Only an empty folder (no task, hidden ones included, no sub-folder) is deleted.
    virtual HRESULT DeleteFolder(BSTR subFolderName, LONG flags) = 0;
    virtual HRESULT GetTask(BSTR path, IRegisteredTask** task) = 0;
    // TASK_ENUM_HIDDEN includes hidden tasks.
    virtual HRESULT GetTasks(LONG flags, IRegisteredTaskCollection** tasks) = 0;
    virtual HRESULT DeleteTask(BSTR name, LONG flags) = 0;
    virtual HRESULT RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags, VARIANT userId,
                                           VARIANT password, TASK_LOGON_TYPE logonType, VARIANT sddl,
                                           IRegisteredTask** task) = 0;
};

struct ITaskService : IUnknown {
    static constexpr IID kIID{0x2FABA4C7, 0x4DA9, 0x4013, {0x96, 0x97, 0x20, 0xCC, 0x3F, 0xD4, 0x0F, 0x85}};
    virtual HRESULT GetFolder(BSTR path, ITaskFolder** folder) = 0;
    virtual HRESULT NewTask(DWORD flags, ITaskDefinition** definition) = 0;
    // Empty VARIANTs: the local computer as the calling user.
    virtual HRESULT Connect(VARIANT serverName, VARIANT user, VARIANT domain, VARIANT password) = 0;
    virtual HRESULT get_Connected(VARIANT_BOOL* connected) = 0;
};

inline constexpr CLSID CLSID_TaskScheduler{
    0x0F87369F, 0xA4E5, 0x4CFC, {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};
inline constexpr IID IID_ITaskService = ITaskService::kIID;
inline constexpr IID IID_IEventTrigger = IEventTrigger::kIID;
inline constexpr IID IID_IBootTrigger = IBootTrigger::kIID;
inline constexpr IID IID_ILogonTrigger = ILogonTrigger::kIID;
inline constexpr IID IID_IExecAction = IExecAction::kIID;

namespace platform::taskschd {

// A machine's Task Scheduler runs from the machine's creation. StopScheduler models the time before
// a boot (the machine is starting, or down): event-log entries written meanwhile fire nothing.
// BootMachine starts the scheduler again and runs every enabled task with a boot trigger.
void StopScheduler();
void BootMachine();
// A user logs on interactively: tasks with a logon trigger for any user (or this one) run for
// them, and group tasks that later triggers start run for them too while they stay logged on.
void LogOnUser(TokenPtr user);
void LogOffUser(const Sid& user);

// One run of a task's action, as the machine started it.
struct TaskRun {
    std::wstring taskPath;  // "\Folder\Name"
    TASK_TRIGGER_TYPE2 trigger;
    DWORD pid = 0;         // 0: the program could not be started
    std::wstring program;  // the resolved image path, or the action's path when none resolved
};
std::vector<TaskRun> TaskRuns();

// Waits until every process a task started has ended.
bool WaitForTaskPrograms(DWORD timeoutMs);

}  // namespace platform::taskschd
