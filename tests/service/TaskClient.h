// A Task Scheduler client for the tests: reads registered tasks back field by field, and registers
// tasks of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/taskschd.h"

namespace taskclient {

// Plain copy of the task settings that the tests compare, kept in the scheduler's own types, so a
// boolean is checked against VARIANT_TRUE or VARIANT_FALSE. It holds no COM pointers and outlives
// the connection it was read through.
struct TaskView {
    std::wstring author;
    VARIANT_BOOL startWhenAvailable = 0, disallowOnBatteries = 0, stopOnBatteries = 0, hidden = 0,
                 enabled = 0;
    TASK_INSTANCES_POLICY instances = TASK_INSTANCES_IGNORE_NEW;
    std::wstring timeLimit;
    std::wstring userId, groupId;
    TASK_LOGON_TYPE logonType = TASK_LOGON_NONE;
    // `type` has no initial value of its own, so a Trigger has to be created with braces, as Read
    // does. `subscription` stays empty unless the trigger is an event trigger.
    struct Trigger {
        TASK_TRIGGER_TYPE2 type;
        std::wstring id, subscription;
    };
    std::vector<Trigger> triggers;
    struct Action {
        std::wstring path, arguments, workingDirectory;
    };
    std::vector<Action> actions;
};

// Needs COM initialised on the calling thread. Returns null when either the creation or the
// connection fails, so callers test one pointer for both.
inline platform::ComPtr<ITaskService> Connect() {
    platform::ComPtr<ITaskService> service;
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(service.GetAddressOf()))))
        return nullptr;
    // Four empty variants mean the local machine and the caller's own account.
    if (FAILED(service->Connect(VARIANT{}, VARIANT{}, VARIANT{}, VARIANT{}))) return nullptr;
    return service;
}

// Takes ownership of `s`: the string is copied out and the BSTR is released on return, so the
// caller must not use or free it afterwards.
inline std::wstring Take(BSTR s) {
    platform::Bstr b = platform::Bstr::Adopt(s);
    return b.str();
}

// `path` is the full path from the root folder, such as \Kelvo\Veyralink\Other. The result is
// empty when the connection, the root folder or the task cannot be had, without telling which.
inline std::optional<TaskView> Read(const std::wstring& path) {
    auto service = Connect();
    if (!service) return std::nullopt;
    platform::ComPtr<ITaskFolder> root;
    if (FAILED(service->GetFolder(platform::Bstr(L"\\").get(), root.GetAddressOf()))) return std::nullopt;
    platform::ComPtr<IRegisteredTask> task;
    if (FAILED(root->GetTask(platform::Bstr(path).get(), task.GetAddressOf()))) return std::nullopt;
    platform::ComPtr<ITaskDefinition> d;
    task->get_Definition(d.GetAddressOf());
    TaskView v;
    // One variable serves all the string getters. Each getter must be followed by its Take before
    // the next one overwrites `s`, or the earlier string would leak.
    BSTR s = nullptr;
    platform::ComPtr<IRegistrationInfo> info;
    d->get_RegistrationInfo(info.GetAddressOf());
    info->get_Author(&s);
    v.author = Take(s);
    platform::ComPtr<ITaskSettings> settings;
    d->get_Settings(settings.GetAddressOf());
    settings->get_StartWhenAvailable(&v.startWhenAvailable);
    settings->get_DisallowStartIfOnBatteries(&v.disallowOnBatteries);
    settings->get_StopIfGoingOnBatteries(&v.stopOnBatteries);
    settings->get_Hidden(&v.hidden);
    settings->get_Enabled(&v.enabled);
    settings->get_MultipleInstances(&v.instances);
    settings->get_ExecutionTimeLimit(&s);
    v.timeLimit = Take(s);
    platform::ComPtr<IPrincipal> principal;
    d->get_Principal(principal.GetAddressOf());
    principal->get_UserId(&s);
    v.userId = Take(s);
    principal->get_GroupId(&s);
    v.groupId = Take(s);
    principal->get_LogonType(&v.logonType);
    platform::ComPtr<ITriggerCollection> triggers;
    d->get_Triggers(triggers.GetAddressOf());
    LONG count = 0;
    triggers->get_Count(&count);
    // Task Scheduler collections count from 1: with two triggers the indexes are 1 and 2, and 0 is
    // not valid.
    for (LONG i = 1; i <= count; ++i) {
        platform::ComPtr<ITrigger> t;
        triggers->get_Item(i, t.GetAddressOf());
        TaskView::Trigger out{};
        t->get_Type(&out.type);
        t->get_Id(&s);
        out.id = Take(s);
        platform::ComPtr<IEventTrigger> e;
        // Only event triggers offer this interface. For a boot or logon trigger the query fails
        // and the subscription stays empty, which is what the tests expect of them.
        if (SUCCEEDED(t.As(&e))) {
            e->get_Subscription(&s);
            out.subscription = Take(s);
        }
        v.triggers.push_back(out);
    }
    platform::ComPtr<IActionCollection> actions;
    d->get_Actions(actions.GetAddressOf());
    actions->get_Count(&count);
    for (LONG i = 1; i <= count; ++i) {
        platform::ComPtr<IAction> a;
        actions->get_Item(i, a.GetAddressOf());
        // Path, arguments and directory exist only on executable actions, so Read is meant for
        // tasks that have no other kind.
        platform::ComPtr<IExecAction> e;
        a.As(&e);
        TaskView::Action out;
        e->get_Path(&s);
        out.path = Take(s);
        e->get_Arguments(&s);
        out.arguments = Take(s);
        e->get_WorkingDirectory(&s);
        out.workingDirectory = Take(s);
        v.actions.push_back(out);
    }
    return v;
}

// Registers a task in `folder` (created when missing) that runs `program` at boot.
inline HRESULT Register(const std::wstring& folder, const std::wstring& name, const std::wstring& program,
                        bool hidden = false) {
    auto service = Connect();
    if (!service) return E_FAIL;
    platform::ComPtr<ITaskFolder> root, target;
    service->GetFolder(platform::Bstr(L"\\").get(), root.GetAddressOf());
    // The root is used as it is. Another folder is first looked up and created only when that
    // fails, so tasks already in it stay.
    if (folder == L"\\") {
        target = root;
    } else if (FAILED(service->GetFolder(platform::Bstr(folder).get(), target.GetAddressOf()))) {
        platform::Variant sddl(std::wstring_view(L""));
        if (HRESULT hr = root->CreateFolder(platform::Bstr(folder).get(), *sddl.get(), target.GetAddressOf());
            FAILED(hr))
            return hr;
    }
    platform::ComPtr<ITaskDefinition> d;
    service->NewTask(0, d.GetAddressOf());
    platform::ComPtr<ITaskSettings> settings;
    d->get_Settings(settings.GetAddressOf());
    // The flag lets a test place a task that an enumeration leaves out unless it asks for hidden
    // tasks too.
    settings->put_Hidden(hidden ? VARIANT_TRUE : VARIANT_FALSE);
    platform::ComPtr<ITriggerCollection> triggers;
    d->get_Triggers(triggers.GetAddressOf());
    platform::ComPtr<ITrigger> t;
    triggers->Create(TASK_TRIGGER_BOOT, t.GetAddressOf());
    platform::ComPtr<IActionCollection> actions;
    d->get_Actions(actions.GetAddressOf());
    platform::ComPtr<IAction> a;
    actions->Create(TASK_ACTION_EXEC, a.GetAddressOf());
    platform::ComPtr<IExecAction> e;
    a.As(&e);
    e->put_Path(platform::Bstr(program).get());
    // The SID of the LocalSystem account. It logs on as a service account, so the password variant
    // below stays empty.
    platform::Variant user(std::wstring_view(L"S-1-5-18"));
    // With the create-or-update flag a second registration under the same name replaces the first
    // instead of failing.
    return target->RegisterTaskDefinition(platform::Bstr(name).get(), d.Get(), TASK_CREATE_OR_UPDATE,
                                          *user.get(), VARIANT{}, TASK_LOGON_SERVICE_ACCOUNT, VARIANT{},
                                          nullptr);
}

inline bool FolderExists(const std::wstring& path) {
    auto service = Connect();
    platform::ComPtr<ITaskFolder> folder;
    // The connection is tested first, so a failed one gives false and the null pointer is not
    // used.
    return service && SUCCEEDED(service->GetFolder(platform::Bstr(path).get(), folder.GetAddressOf()));
}

}  // namespace taskclient
