// The scheduled tasks that start the service and the application: registration and removal.
#pragma once

#include <string>
#include <vector>

#include "ServiceHost.h"
#include "platform/taskschd.h"

// One executable action of a task.
struct ExecActionRecord {
    ExecActionRecord(std::wstring args, std::wstring workingDir)
        : workingDirectory(std::move(workingDir)), arguments(std::move(args)) {}
    std::wstring workingDirectory;
    std::wstring arguments;
    std::wstring executablePath;
};

// One trigger: its TASK_TRIGGER_TYPE2 and, for an event trigger, its subscription query.
struct TriggerRecord {
    DWORD triggerType;
    std::wstring eventQuery;
};

inline constexpr wchar_t kTaskFolder[] = L"Kelvo\\Veyralink";
inline constexpr wchar_t kTaskServiceOnHardware[] = L"Start Veyralink service when hardware is detected";
inline constexpr wchar_t kTaskApplicationOnHardware[] =
    L"Start Veyralink application when hardware is detected";
inline constexpr wchar_t kTaskServiceOnBoot[] = L"Start Veyralink service on boot if driver is up";
inline constexpr wchar_t kTaskApplicationOnLogon[] = L"Start Veyralink application on login if service is up";
inline constexpr wchar_t kHardwareEventQuery[] =
    L"<QueryList><Query Id=\"0\" Path=\"System\" ><Select Path=\"System\">*[System[Provider[@Name='xlbus'] "
    L"and "
    L"(EventID=1)]]</Select></Query></QueryList>";
inline constexpr wchar_t kLocalSystemPrincipal[] = L"S-1-5-18";
inline constexpr wchar_t kUsersPrincipal[] = L"S-1-5-32-545";
inline constexpr wchar_t kApplicationExecutable[] = L"Veyralink.exe";

class TaskSchedulerUtils {
public:
    TaskSchedulerUtils();
    ~TaskSchedulerUtils();
    TaskSchedulerUtils(const TaskSchedulerUtils&) = delete;
    TaskSchedulerUtils& operator=(const TaskSchedulerUtils&) = delete;

    void CreateFolder(ITaskFolder** folder);
    // Registers one task in `folder`, replacing one of the same name; takes over one reference of
    // the folder and releases it.
    void AddTask(ITaskFolder* folder, const std::wstring& taskName,
                 const std::vector<TriggerRecord>& triggers, const std::vector<ExecActionRecord>& actions,
                 const std::wstring& principal);

    static void AddVeyralinkTasks();     // "ScheduleTasks"
    static void RemoveVeyralinkTasks();  // "UnScheduleTasks"

    void RemoveVeyarlinkFolder();
    void RemoveKelvoFolderIfNeeded();
    void RemoveOldVeyralinkTasks();

private:
    ComInitializeGuard comGuard;
    ITaskService* service = nullptr;
};
