#include "TaskSchedulerUtils.h"

#include <exception>
#include <stdexcept>

#include "Verbs.h"
#include "core/Trace.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "platform/sysinfo.h"

using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

namespace {

unsigned Hex(HRESULT hr) {
    return static_cast<unsigned>(hr);
}

const wchar_t* const kTaskNames[] = {kTaskServiceOnHardware, kTaskApplicationOnHardware, kTaskServiceOnBoot,
                                     kTaskApplicationOnLogon};

// The tasks that run as LocalSystem name their programs by absolute path: the service-control
// tool of the system directory, and this executable where it is installed.
std::wstring ServiceControlToolPath() {
    wchar_t directory[MAX_PATH];
    UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::AddVeyralinkTasks", __LINE__,
                           "Cannot get the system directory: %d", static_cast<int>(GetLastError()));
        throw std::exception();
    }
    return std::wstring(directory, length) + L"\\sc.exe";
}

std::wstring ServiceExecutablePath() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::AddVeyralinkTasks", __LINE__,
                           "Cannot get the service executable's path: %d", static_cast<int>(GetLastError()));
        throw std::exception();
    }
    return std::wstring(path, length);
}

#define TASK_FAIL(message, hr)                                                                               \
    do {                                                                                                     \
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::AddTask", __LINE__, message, Hex(hr)); \
        throw std::exception();                                                                              \
    } while (0)

}  // namespace

TaskSchedulerUtils::TaskSchedulerUtils() {
    HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr)) {
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::TaskSchedulerUtils", __LINE__,
                           "\nCoInitializeSecurity failed: %x", Hex(hr));
        throw std::exception();
    }
    hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                          reinterpret_cast<void**>(&service));
    if (FAILED(hr)) {
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::TaskSchedulerUtils", __LINE__,
                           "Failed to CoCreate an instance of the TaskService class: %x", Hex(hr));
        throw std::exception();
    }
    hr = service->Connect(VARIANT{}, VARIANT{}, VARIANT{}, VARIANT{});
    if (FAILED(hr)) {
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::TaskSchedulerUtils", __LINE__,
                           "ITaskService::Connect failed: %x", Hex(hr));
        service->Release();
        service = nullptr;
        throw std::exception();
    }
}

TaskSchedulerUtils::~TaskSchedulerUtils() {
    if (service != nullptr) service->Release();
}

void TaskSchedulerUtils::CreateFolder(ITaskFolder** folder) {
    *folder = nullptr;
    if (SUCCEEDED(service->GetFolder(Bstr(std::wstring(L"\\") + kTaskFolder).get(), folder))) return;
    ComPtr<ITaskFolder> root;
    HRESULT hr = service->GetFolder(Bstr(L"\\").get(), root.GetAddressOf());
    if (FAILED(hr)) {
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::CreateFolder", __LINE__,
                           "Failed getting root Folder pointer: %x", Hex(hr));
        throw std::exception();
    }
    Variant sddl(std::wstring_view(L""));
    hr = root->CreateFolder(Bstr(kTaskFolder).get(), *sddl.get(), folder);
    if (FAILED(hr)) throw std::runtime_error("Failed creating Kelvo\\Veyralink folder");
}

void TaskSchedulerUtils::AddTask(ITaskFolder* folder, const std::wstring& taskName,
                                 const std::vector<TriggerRecord>& triggers,
                                 const std::vector<ExecActionRecord>& actions,
                                 const std::wstring& principal) {
    ComPtr<ITaskFolder> taskFolder = ComPtr<ITaskFolder>::Adopt(folder);  // the reference handed over
    Bstr name(taskName);
    taskFolder->DeleteTask(name.get(), 0);

    ComPtr<ITaskDefinition> definition;
    HRESULT hr = service->NewTask(0, definition.GetAddressOf());
    if (FAILED(hr)) TASK_FAIL("Failed to create an instance of the task: %x", hr);

    ComPtr<IRegistrationInfo> registration;
    hr = definition->get_RegistrationInfo(registration.GetAddressOf());
    if (FAILED(hr)) TASK_FAIL("Cannot get identification pointer: %x", hr);
    hr = registration->put_Author(Bstr(L"Kelvo(R)").get());
    if (FAILED(hr)) TASK_FAIL("Cannot put identification info: %x", hr);

    ComPtr<ITaskSettings> settings;
    hr = definition->get_Settings(settings.GetAddressOf());
    if (FAILED(hr)) TASK_FAIL("Cannot get settings pointer: %x", hr);
    hr = settings->put_StartWhenAvailable(VARIANT_TRUE);
    if (FAILED(hr)) TASK_FAIL("Cannot put setting info (start when available): %x", hr);
    hr = settings->put_MultipleInstances(TASK_INSTANCES_PARALLEL);
    if (FAILED(hr)) TASK_FAIL("Cannot put setting info: %x (allow parallel task execution)", hr);
    hr = settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE);
    if (FAILED(hr))
        TASK_FAIL("Cannot put setting info: %x (allow task start even if the computer runs on batteries)",
                  hr);

    ComPtr<ITriggerCollection> triggerCollection;
    hr = definition->get_Triggers(triggerCollection.GetAddressOf());
    if (FAILED(hr)) TASK_FAIL("Cannot get trigger collection: %x", hr);
    for (const TriggerRecord& record : triggers) {
        ComPtr<ITrigger> trigger;
        hr = triggerCollection->Create(static_cast<TASK_TRIGGER_TYPE2>(record.triggerType),
                                       trigger.GetAddressOf());
        if (FAILED(hr)) TASK_FAIL("Cannot create the trigger: %x", hr);
        auto putId = [](ITrigger* t) {
            HRESULT idResult = t->put_Id(Bstr(L"Trigger1").get());
            if (FAILED(idResult))
                WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::AddTask", __LINE__,
                                   "Cannot put the trigger ID: %x", Hex(idResult));
        };
        switch (record.triggerType) {
            case TASK_TRIGGER_EVENT: {
                ComPtr<IEventTrigger> eventTrigger;
                hr = trigger.As(&eventTrigger);
                if (FAILED(hr)) TASK_FAIL("QueryInterface call on IEventTrigger failed: %x", hr);
                putId(eventTrigger.Get());
                HRESULT subscription = eventTrigger->put_Subscription(Bstr(record.eventQuery).get());
                eventTrigger->put_ExecutionTimeLimit(nullptr);
                if (FAILED(subscription)) TASK_FAIL("\nCannot put the event query: %x", subscription);
                break;
            }
            case TASK_TRIGGER_BOOT: {
                ComPtr<IBootTrigger> bootTrigger;
                hr = trigger.As(&bootTrigger);
                if (FAILED(hr)) TASK_FAIL("QueryInterface call on IBootTrigger failed: %x", hr);
                putId(bootTrigger.Get());
                break;
            }
            case TASK_TRIGGER_LOGON: {
                ComPtr<ILogonTrigger> logonTrigger;
                hr = trigger.As(&logonTrigger);
                if (FAILED(hr)) TASK_FAIL("QueryInterface call on ILogonTrigger failed: %x", hr);
                putId(logonTrigger.Get());
                break;
            }
            default:
                break;  // left with its defaults
        }
    }

    ComPtr<IActionCollection> actionCollection;
    hr = definition->get_Actions(actionCollection.GetAddressOf());
    if (FAILED(hr)) TASK_FAIL("Cannot get Task collection pointer: %x", hr);
    for (const ExecActionRecord& record : actions) {
        ComPtr<IAction> action;
        hr = actionCollection->Create(TASK_ACTION_EXEC, action.GetAddressOf());
        if (FAILED(hr)) TASK_FAIL("Cannot create the action: %x", hr);
        ComPtr<IExecAction> execAction;
        hr = action.As(&execAction);
        if (FAILED(hr)) TASK_FAIL("QueryInterface call failed on IExecAction: %x", hr);
        hr = execAction->put_Path(Bstr(record.executablePath).get());
        if (FAILED(hr)) TASK_FAIL("Cannot add path for executable action: %x", hr);
        if (!record.arguments.empty()) {
            hr = execAction->put_Arguments(Bstr(record.arguments).get());
            if (FAILED(hr)) TASK_FAIL("Cannot add arguments for an action: %x", hr);
        }
        if (!record.workingDirectory.empty()) {
            hr = execAction->put_WorkingDirectory(Bstr(record.workingDirectory).get());
            if (FAILED(hr)) TASK_FAIL("Cannot add working directory for an action: %x", hr);
        }
    }

    Variant user{std::wstring_view(principal)};
    Variant sddl{std::wstring_view(L"")};
    ComPtr<IRegisteredTask> registered;
    hr = taskFolder->RegisterTaskDefinition(name.get(), definition.Get(), TASK_CREATE_OR_UPDATE, *user.get(),
                                            VARIANT{}, TASK_LOGON_GROUP, *sddl.get(),
                                            registered.GetAddressOf());
    if (FAILED(hr)) TASK_FAIL("Error saving the Task : %x", hr);
}

void TaskSchedulerUtils::AddVeyralinkTasks() {
    try {
        TaskSchedulerUtils utils;
        utils.RemoveOldVeyralinkTasks();
        ComPtr<ITaskFolder> folder;
        utils.CreateFolder(folder.GetAddressOf());

        struct TaskEntry {
            const wchar_t* name;
            std::wstring path;
            const wchar_t* arguments;
            DWORD trigger;
            const wchar_t* principal;
        };
        const TaskEntry tasks[] = {
            {kTaskServiceOnHardware, ServiceControlToolPath(), L"start VeyralinkService", TASK_TRIGGER_EVENT,
             kLocalSystemPrincipal},
            {kTaskApplicationOnHardware, kApplicationExecutable, L"RUN_YOURSELF", TASK_TRIGGER_EVENT,
             kUsersPrincipal},
            {kTaskServiceOnBoot, ServiceExecutablePath(), L"ConditionalServiceStart", TASK_TRIGGER_BOOT,
             kLocalSystemPrincipal},
            {kTaskApplicationOnLogon, kApplicationExecutable, L"IF_SERVICE", TASK_TRIGGER_LOGON,
             kUsersPrincipal},
        };
        for (const TaskEntry& task : tasks) {
            ExecActionRecord action(task.arguments, kProgramDirectory);
            action.executablePath = task.path;
            TriggerRecord trigger{task.trigger,
                                  task.trigger == TASK_TRIGGER_EVENT ? kHardwareEventQuery : L""};
            folder->AddRef();  // AddTask takes over one reference per call
            utils.AddTask(folder.Get(), task.name, {trigger}, {action}, task.principal);
        }
        WppTraceEntryInfo("TaskSchedulerUtils", "TaskSchedulerUtils::AddVeyralinkTasks", __LINE__,
                          " Success! Tasks successfully registered. ");
    } catch (...) {
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::AddVeyralinkTasks", __LINE__,
                           "Failed adding Veyralink to the Task Scheduler!");
        throw;
    }
}

void TaskSchedulerUtils::RemoveOldVeyralinkTasks() {
    ComPtr<ITaskFolder> root;
    HRESULT hr = service->GetFolder(Bstr(L"\\").get(), root.GetAddressOf());
    if (FAILED(hr)) {
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::RemoveOldVeyralinkTasks", __LINE__,
                           "Failed getting root Folder pointer: %x", Hex(hr));
        throw std::exception();
    }
    for (const wchar_t* name : kTaskNames) {
        hr = root->DeleteTask(Bstr(name).get(), 0);
        if (FAILED(hr))
            WppTraceEntryWarning("TaskSchedulerUtils", "TaskSchedulerUtils::RemoveOldVeyralinkTasks",
                                 __LINE__, "Failed removing tasks from the Veyralink Folder: %x", Hex(hr));
    }
}

void TaskSchedulerUtils::RemoveVeyralinkTasks() {
    WppTraceEntryInfo("TaskSchedulerUtils", "TaskSchedulerUtils::RemoveVeyralinkTasks", __LINE__,
                      "Removing tasks from task scheduler");
    TaskSchedulerUtils utils;
    utils.RemoveVeyarlinkFolder();
    WppTraceEntryInfo("TaskSchedulerUtils", "TaskSchedulerUtils::RemoveVeyralinkTasks", __LINE__,
                      "Tasks were successfully removed");
}

void TaskSchedulerUtils::RemoveVeyarlinkFolder() {
    ComPtr<ITaskFolder> kelvo;
    HRESULT hr = service->GetFolder(Bstr(L"\\Kelvo").get(), kelvo.GetAddressOf());
    if (FAILED(hr)) {
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::RemoveVeyarlinkFolder", __LINE__,
                           "Failed getting Kelvo Folder pointer: %x", Hex(hr));
        return;
    }
    ComPtr<ITaskFolder> veyralink;
    hr = kelvo->GetFolder(Bstr(L"Veyralink").get(), veyralink.GetAddressOf());
    if (FAILED(hr)) {
        WppTraceEntryError("TaskSchedulerUtils", "TaskSchedulerUtils::RemoveVeyarlinkFolder", __LINE__,
                           "Failed getting Veyralink Folder pointer: %x", Hex(hr));
    } else {
        for (const wchar_t* name : kTaskNames) {
            hr = veyralink->DeleteTask(Bstr(name).get(), 0);
            if (FAILED(hr))
                WppTraceEntryWarning("TaskSchedulerUtils", "TaskSchedulerUtils::RemoveVeyarlinkFolder",
                                     __LINE__, "Failed removing tasks from the Veyralink Folder: %x",
                                     Hex(hr));
        }
        veyralink = nullptr;
        hr = kelvo->DeleteFolder(Bstr(L"Veyralink").get(), 0);
        if (FAILED(hr))
            WppTraceEntryWarning("TaskSchedulerUtils", "TaskSchedulerUtils::RemoveVeyarlinkFolder", __LINE__,
                                 "Failed deleting Veyralink Folder : %x", Hex(hr));
    }
    kelvo = nullptr;
    RemoveKelvoFolderIfNeeded();
}

void TaskSchedulerUtils::RemoveKelvoFolderIfNeeded() {
    const char* const fn = "TaskSchedulerUtils::RemoveKelvoFolderIfNeeded";
    ComPtr<ITaskFolder> root;
    HRESULT hr = service->GetFolder(Bstr(L"\\").get(), root.GetAddressOf());
    if (FAILED(hr)) {
        WppTraceEntryWarning("TaskSchedulerUtils", fn, __LINE__, "Failed getting root Folder : %x", Hex(hr));
        return;
    }
    ComPtr<ITaskFolder> kelvo;
    hr = root->GetFolder(Bstr(L"Kelvo").get(), kelvo.GetAddressOf());
    if (FAILED(hr)) {
        WppTraceEntryWarning("TaskSchedulerUtils", fn, __LINE__, "Failed getting Kelvo Folder : %x", Hex(hr));
        return;
    }
    ComPtr<IRegisteredTaskCollection> tasks;
    hr = kelvo->GetTasks(TASK_ENUM_HIDDEN, tasks.GetAddressOf());
    if (FAILED(hr)) {
        WppTraceEntryWarning("TaskSchedulerUtils", fn, __LINE__,
                             "Failed getting a collection of Kelvo tasks: %x", Hex(hr));
        return;
    }
    LONG taskCount = 0;
    hr = tasks->get_Count(&taskCount);
    if (FAILED(hr)) {
        WppTraceEntryWarning("TaskSchedulerUtils", fn, __LINE__, "Failed enumerating kelvo tasks: %x",
                             Hex(hr));
        return;
    }
    ComPtr<ITaskFolderCollection> folders;
    hr = kelvo->GetFolders(0, folders.GetAddressOf());
    if (FAILED(hr)) {
        WppTraceEntryWarning("TaskSchedulerUtils", fn, __LINE__,
                             "Failed getting a collection of kelvo sub folders: %x", Hex(hr));
        return;
    }
    LONG folderCount = 0;
    hr = folders->get_Count(&folderCount);
    if (FAILED(hr)) {
        WppTraceEntryWarning("TaskSchedulerUtils", fn, __LINE__, "Failed enumerating kelvo sub folders: %x",
                             Hex(hr));
        return;
    }
    if (taskCount != 0 || folderCount != 0) return;
    hr = root->DeleteFolder(Bstr(L"Kelvo").get(), 0);
    if (FAILED(hr))
        WppTraceEntryWarning("TaskSchedulerUtils", fn, __LINE__, "Failed deleting Kelvo Folder: %x", Hex(hr));
}
