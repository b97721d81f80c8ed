#include "platform/taskschd.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "store.h"

namespace platform::taskschd {
namespace {

constexpr const wchar_t* kLocalSystemSid = L"S-1-5-18";

HRESULT Faulted(const char* function, std::wstring_view argument = {}) {
    if (auto err = InjectedFault(function, argument)) return static_cast<HRESULT>(*err);
    return S_OK;
}

HRESULT PutText(BSTR* out, const std::wstring& text) {
    if (out == nullptr) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
}

std::wstring Text(BSTR s) {
    return s == nullptr ? std::wstring() : std::wstring(s, SysStringLen(s));
}

HRESULT PutBool(VARIANT_BOOL* out, bool value) {
    if (out == nullptr) return E_POINTER;
    *out = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

template <class T>
HRESULT Hand(T* object, T** out) {
    if (out == nullptr) {
        object->Release();
        return E_POINTER;
    }
    *out = object;
    return S_OK;
}

// Writers of the task store: LocalSystem or an enabled administrator.
bool CallerMayWrite() {
    TokenPtr token = EffectiveToken();
    return token && (token->user == Sid::WellKnown(WinLocalSystemSid) ||
                     token->HasSid(Sid::WellKnown(WinBuiltinAdministratorsSid)));
}

// "\A\B" from `base` and `path` (absolute when it starts with "\"); nullopt for an invalid path.
std::optional<std::wstring> ResolveFolder(const std::wstring& base, const std::wstring& path) {
    std::wstring joined = (!path.empty() && path[0] == L'\\') ? path : base + L"\\" + path;
    std::wstring out;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find(L'\\', start);
        if (end == std::wstring::npos) end = joined.size();
        std::wstring part = joined.substr(start, end - start);
        if (part == L"." || part == L"..") return std::nullopt;
        if (part.find_first_of(L"/:*?\"<>|") != std::wstring::npos) return std::nullopt;
        if (!part.empty()) out += L"\\" + part;
        start = end + 1;
    }
    return out.empty() ? std::wstring(L"\\") : out;
}

// A task path splits into its folder and its name.
std::optional<std::pair<std::wstring, std::wstring>> ResolveTask(const std::wstring& base,
                                                                 const std::wstring& path) {
    auto full = ResolveFolder(base, path);
    if (!full || *full == L"\\") return std::nullopt;
    size_t slash = full->find_last_of(L'\\');
    std::wstring folder = slash == 0 ? std::wstring(L"\\") : full->substr(0, slash);
    return std::make_pair(folder, full->substr(slash + 1));
}

std::wstring FolderName(const std::wstring& path) {
    return path == L"\\" ? path : path.substr(path.find_last_of(L'\\') + 1);
}

std::wstring TaskPath(const std::wstring& folder, const std::wstring& name) {
    return (folder == L"\\" ? std::wstring() : folder) + L"\\" + name;
}

using Definition = std::shared_ptr<DefinitionData>;

// ---- Definition parts ----------------------------------------------------------------------------

class RegistrationInfo : public ComObject<IRegistrationInfo> {
public:
    explicit RegistrationInfo(Definition d) : d_(std::move(d)) {}
    HRESULT get_Author(BSTR* v) override { return PutText(v, d_->author); }
    HRESULT put_Author(BSTR v) override {
        if (HRESULT hr = Faulted("IRegistrationInfo::put_Author")) return hr;
        d_->author = Text(v);
        return S_OK;
    }
    HRESULT get_Description(BSTR* v) override { return PutText(v, d_->description); }
    HRESULT put_Description(BSTR v) override {
        d_->description = Text(v);
        return S_OK;
    }

private:
    Definition d_;
};

class Principal : public ComObject<IPrincipal> {
public:
    explicit Principal(Definition d) : d_(std::move(d)) {}
    HRESULT get_UserId(BSTR* v) override { return PutText(v, d_->userId); }
    HRESULT put_UserId(BSTR v) override {
        d_->userId = Text(v);
        return S_OK;
    }
    HRESULT get_GroupId(BSTR* v) override { return PutText(v, d_->groupId); }
    HRESULT put_GroupId(BSTR v) override {
        d_->groupId = Text(v);
        return S_OK;
    }
    HRESULT get_LogonType(TASK_LOGON_TYPE* v) override {
        if (v == nullptr) return E_POINTER;
        *v = d_->logonType;
        return S_OK;
    }
    HRESULT put_LogonType(TASK_LOGON_TYPE v) override {
        if (v < TASK_LOGON_NONE || v > TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD) return E_INVALIDARG;
        d_->logonType = v;
        return S_OK;
    }
    HRESULT get_RunLevel(TASK_RUNLEVEL_TYPE* v) override {
        if (v == nullptr) return E_POINTER;
        *v = d_->runLevel;
        return S_OK;
    }
    HRESULT put_RunLevel(TASK_RUNLEVEL_TYPE v) override {
        if (v != TASK_RUNLEVEL_LUA && v != TASK_RUNLEVEL_HIGHEST) return E_INVALIDARG;
        d_->runLevel = v;
        return S_OK;
    }

private:
    Definition d_;
};

class Settings : public ComObject<ITaskSettings> {
public:
    explicit Settings(Definition d) : d_(std::move(d)) {}
    HRESULT get_StartWhenAvailable(VARIANT_BOOL* v) override { return PutBool(v, d_->startWhenAvailable); }
    HRESULT put_StartWhenAvailable(VARIANT_BOOL v) override {
        if (HRESULT hr = Faulted("ITaskSettings::put_StartWhenAvailable")) return hr;
        d_->startWhenAvailable = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_MultipleInstances(TASK_INSTANCES_POLICY* v) override {
        if (v == nullptr) return E_POINTER;
        *v = d_->multipleInstances;
        return S_OK;
    }
    HRESULT put_MultipleInstances(TASK_INSTANCES_POLICY v) override {
        if (HRESULT hr = Faulted("ITaskSettings::put_MultipleInstances")) return hr;
        if (v < TASK_INSTANCES_PARALLEL || v > TASK_INSTANCES_STOP_EXISTING) return E_INVALIDARG;
        d_->multipleInstances = v;
        return S_OK;
    }
    HRESULT get_DisallowStartIfOnBatteries(VARIANT_BOOL* v) override {
        return PutBool(v, d_->disallowStartIfOnBatteries);
    }
    HRESULT put_DisallowStartIfOnBatteries(VARIANT_BOOL v) override {
        if (HRESULT hr = Faulted("ITaskSettings::put_DisallowStartIfOnBatteries")) return hr;
        d_->disallowStartIfOnBatteries = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_StopIfGoingOnBatteries(VARIANT_BOOL* v) override {
        return PutBool(v, d_->stopIfGoingOnBatteries);
    }
    HRESULT put_StopIfGoingOnBatteries(VARIANT_BOOL v) override {
        d_->stopIfGoingOnBatteries = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_ExecutionTimeLimit(BSTR* v) override { return PutText(v, d_->executionTimeLimit); }
    HRESULT put_ExecutionTimeLimit(BSTR v) override {
        d_->executionTimeLimit = Text(v);
        return S_OK;
    }
    HRESULT get_Enabled(VARIANT_BOOL* v) override { return PutBool(v, d_->enabled); }
    HRESULT put_Enabled(VARIANT_BOOL v) override {
        d_->enabled = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Hidden(VARIANT_BOOL* v) override { return PutBool(v, d_->hidden); }
    HRESULT put_Hidden(VARIANT_BOOL v) override {
        d_->hidden = v != VARIANT_FALSE;
        return S_OK;
    }

private:
    Definition d_;
};

// Triggers: one object class per trigger interface, all over the definition's trigger record.
template <class I>
class TriggerBase : public ComObject<I> {
public:
    TriggerBase(Definition d, size_t index) : d_(std::move(d)), index_(index) {}
    HRESULT get_Type(TASK_TRIGGER_TYPE2* v) override {
        if (v == nullptr) return E_POINTER;
        *v = T().type;
        return S_OK;
    }
    HRESULT get_Id(BSTR* v) override { return PutText(v, T().id); }
    HRESULT put_Id(BSTR v) override {
        if (HRESULT hr = Faulted("ITrigger::put_Id")) return hr;
        T().id = Text(v);
        return S_OK;
    }
    HRESULT get_ExecutionTimeLimit(BSTR* v) override { return PutText(v, T().executionTimeLimit); }
    HRESULT put_ExecutionTimeLimit(BSTR v) override {
        T().executionTimeLimit = Text(v);
        return S_OK;
    }
    HRESULT get_Enabled(VARIANT_BOOL* v) override { return PutBool(v, T().enabled); }
    HRESULT put_Enabled(VARIANT_BOOL v) override {
        T().enabled = v != VARIANT_FALSE;
        return S_OK;
    }

protected:
    TriggerData& T() { return d_->triggers[index_]; }
    void* QueryExtraInterface(REFIID riid) override {
        return riid == ITrigger::kIID ? static_cast<ITrigger*>(this) : nullptr;
    }

private:
    Definition d_;
    size_t index_;
};

class PlainTrigger : public TriggerBase<ITrigger> {
    using TriggerBase::TriggerBase;
};

class EventTrigger : public TriggerBase<IEventTrigger> {
public:
    using TriggerBase::TriggerBase;
    HRESULT get_Subscription(BSTR* v) override { return PutText(v, T().subscription); }
    HRESULT put_Subscription(BSTR v) override {
        if (HRESULT hr = Faulted("IEventTrigger::put_Subscription")) return hr;
        T().subscription = Text(v);
        return S_OK;
    }
};

class BootTrigger : public TriggerBase<IBootTrigger> {
public:
    using TriggerBase::TriggerBase;
    HRESULT get_Delay(BSTR* v) override { return PutText(v, T().delay); }
    HRESULT put_Delay(BSTR v) override {
        T().delay = Text(v);
        return S_OK;
    }
};

class LogonTrigger : public TriggerBase<ILogonTrigger> {
public:
    using TriggerBase::TriggerBase;
    HRESULT get_UserId(BSTR* v) override { return PutText(v, T().userId); }
    HRESULT put_UserId(BSTR v) override {
        T().userId = Text(v);
        return S_OK;
    }
    HRESULT get_Delay(BSTR* v) override { return PutText(v, T().delay); }
    HRESULT put_Delay(BSTR v) override {
        T().delay = Text(v);
        return S_OK;
    }
};

ITrigger* MakeTrigger(const Definition& d, size_t index) {
    switch (d->triggers[index].type) {
        case TASK_TRIGGER_EVENT:
            return new EventTrigger(d, index);
        case TASK_TRIGGER_BOOT:
            return new BootTrigger(d, index);
        case TASK_TRIGGER_LOGON:
            return new LogonTrigger(d, index);
        default:
            return new PlainTrigger(d, index);
    }
}

class TriggerCollection : public ComObject<ITriggerCollection> {
public:
    explicit TriggerCollection(Definition d) : d_(std::move(d)) {}
    HRESULT get_Count(LONG* v) override {
        if (v == nullptr) return E_POINTER;
        *v = static_cast<LONG>(d_->triggers.size());
        return S_OK;
    }
    HRESULT get_Item(LONG index, ITrigger** out) override {
        if (index < 1 || static_cast<size_t>(index) > d_->triggers.size()) return E_INVALIDARG;
        return Hand(MakeTrigger(d_, static_cast<size_t>(index - 1)), out);
    }
    HRESULT Create(TASK_TRIGGER_TYPE2 type, ITrigger** out) override {
        if (HRESULT hr = Faulted("ITriggerCollection::Create")) return hr;
        if (out == nullptr) return E_POINTER;
        if (type < TASK_TRIGGER_EVENT || type > TASK_TRIGGER_SESSION_STATE_CHANGE || type == 10)
            return E_INVALIDARG;
        TriggerData t;
        t.type = type;
        d_->triggers.push_back(t);
        *out = MakeTrigger(d_, d_->triggers.size() - 1);
        return S_OK;
    }

private:
    Definition d_;
};

class ExecAction : public ComObject<IExecAction> {
public:
    ExecAction(Definition d, size_t index) : d_(std::move(d)), index_(index) {}
    HRESULT get_Id(BSTR* v) override { return PutText(v, A().id); }
    HRESULT put_Id(BSTR v) override {
        A().id = Text(v);
        return S_OK;
    }
    HRESULT get_Type(TASK_ACTION_TYPE* v) override {
        if (v == nullptr) return E_POINTER;
        *v = A().type;
        return S_OK;
    }
    HRESULT get_Path(BSTR* v) override { return PutText(v, A().path); }
    HRESULT put_Path(BSTR v) override {
        if (HRESULT hr = Faulted("IExecAction::put_Path")) return hr;
        A().path = Text(v);
        return S_OK;
    }
    HRESULT get_Arguments(BSTR* v) override { return PutText(v, A().arguments); }
    HRESULT put_Arguments(BSTR v) override {
        if (HRESULT hr = Faulted("IExecAction::put_Arguments")) return hr;
        A().arguments = Text(v);
        return S_OK;
    }
    HRESULT get_WorkingDirectory(BSTR* v) override { return PutText(v, A().workingDirectory); }
    HRESULT put_WorkingDirectory(BSTR v) override {
        if (HRESULT hr = Faulted("IExecAction::put_WorkingDirectory")) return hr;
        A().workingDirectory = Text(v);
        return S_OK;
    }

protected:
    void* QueryExtraInterface(REFIID riid) override {
        return riid == IAction::kIID ? static_cast<IAction*>(this) : nullptr;
    }

private:
    ActionData& A() { return d_->actions[index_]; }
    Definition d_;
    size_t index_;
};

class ActionCollection : public ComObject<IActionCollection> {
public:
    explicit ActionCollection(Definition d) : d_(std::move(d)) {}
    HRESULT get_Count(LONG* v) override {
        if (v == nullptr) return E_POINTER;
        *v = static_cast<LONG>(d_->actions.size());
        return S_OK;
    }
    HRESULT get_Item(LONG index, IAction** out) override {
        if (index < 1 || static_cast<size_t>(index) > d_->actions.size()) return E_INVALIDARG;
        return Hand<IAction>(new ExecAction(d_, static_cast<size_t>(index - 1)), out);
    }
    HRESULT Create(TASK_ACTION_TYPE type, IAction** out) override {
        if (HRESULT hr = Faulted("IActionCollection::Create")) return hr;
        if (out == nullptr) return E_POINTER;
        if (type != TASK_ACTION_EXEC) return E_NOTIMPL;  // only exec actions run here
        d_->actions.push_back(ActionData{});
        *out = new ExecAction(d_, d_->actions.size() - 1);
        return S_OK;
    }

private:
    Definition d_;
};

class TaskDefinition : public ComObject<ITaskDefinition> {
public:
    explicit TaskDefinition(Definition d) : d_(std::move(d)) {}
    HRESULT get_RegistrationInfo(IRegistrationInfo** out) override {
        if (HRESULT hr = Faulted("ITaskDefinition::get_RegistrationInfo")) return hr;
        return Hand<IRegistrationInfo>(new RegistrationInfo(d_), out);
    }
    HRESULT get_Triggers(ITriggerCollection** out) override {
        if (HRESULT hr = Faulted("ITaskDefinition::get_Triggers")) return hr;
        return Hand<ITriggerCollection>(new TriggerCollection(d_), out);
    }
    HRESULT get_Settings(ITaskSettings** out) override {
        if (HRESULT hr = Faulted("ITaskDefinition::get_Settings")) return hr;
        return Hand<ITaskSettings>(new Settings(d_), out);
    }
    HRESULT get_Principal(IPrincipal** out) override { return Hand<IPrincipal>(new Principal(d_), out); }
    HRESULT get_Actions(IActionCollection** out) override {
        if (HRESULT hr = Faulted("ITaskDefinition::get_Actions")) return hr;
        return Hand<IActionCollection>(new ActionCollection(d_), out);
    }
    const Definition& Data() const { return d_; }

private:
    Definition d_;
};

// ---- Registered tasks and folders ----------------------------------------------------------------

class RegisteredTask : public ComObject<IRegisteredTask> {
public:
    explicit RegisteredTask(store::TaskRecord record) : record_(std::move(record)) {}
    HRESULT get_Name(BSTR* v) override { return PutText(v, record_.name); }
    HRESULT get_Path(BSTR* v) override { return PutText(v, TaskPath(record_.folder, record_.name)); }
    HRESULT get_Definition(ITaskDefinition** out) override {
        return Hand<ITaskDefinition>(new TaskDefinition(std::make_shared<DefinitionData>(record_.definition)),
                                     out);
    }

private:
    store::TaskRecord record_;
};

class TaskCollection : public ComObject<IRegisteredTaskCollection> {
public:
    explicit TaskCollection(std::vector<store::TaskRecord> tasks) : tasks_(std::move(tasks)) {}
    HRESULT get_Count(LONG* v) override {
        if (HRESULT hr = Faulted("IRegisteredTaskCollection::get_Count")) return hr;
        if (v == nullptr) return E_POINTER;
        *v = static_cast<LONG>(tasks_.size());
        return S_OK;
    }
    HRESULT get_Item(VARIANT index, IRegisteredTask** out) override {
        if (index.vt == VT_BSTR) {
            for (const auto& t : tasks_)
                if (EqualsNoCase(t.name, Text(index.bstrVal)))
                    return Hand<IRegisteredTask>(new RegisteredTask(t), out);
            return kHrFileNotFound;
        }
        Variant i;
        if (FAILED(VariantChangeType(i.get(), &index, 0, VT_I4))) return E_INVALIDARG;
        LONG n = i.get()->lVal;
        if (n < 1 || static_cast<size_t>(n) > tasks_.size()) return E_INVALIDARG;
        return Hand<IRegisteredTask>(new RegisteredTask(tasks_[static_cast<size_t>(n - 1)]), out);
    }

private:
    std::vector<store::TaskRecord> tasks_;
};

ITaskFolder* MakeFolder(std::wstring path);

class FolderCollection : public ComObject<ITaskFolderCollection> {
public:
    explicit FolderCollection(std::vector<std::wstring> paths) : paths_(std::move(paths)) {}
    HRESULT get_Count(LONG* v) override {
        if (HRESULT hr = Faulted("ITaskFolderCollection::get_Count")) return hr;
        if (v == nullptr) return E_POINTER;
        *v = static_cast<LONG>(paths_.size());
        return S_OK;
    }
    HRESULT get_Item(VARIANT index, ITaskFolder** out) override {
        if (index.vt == VT_BSTR) {
            for (const auto& p : paths_)
                if (EqualsNoCase(FolderName(p), Text(index.bstrVal))) return Hand(MakeFolder(p), out);
            return kHrFileNotFound;
        }
        Variant i;
        if (FAILED(VariantChangeType(i.get(), &index, 0, VT_I4))) return E_INVALIDARG;
        LONG n = i.get()->lVal;
        if (n < 1 || static_cast<size_t>(n) > paths_.size()) return E_INVALIDARG;
        return Hand(MakeFolder(paths_[static_cast<size_t>(n - 1)]), out);
    }

private:
    std::vector<std::wstring> paths_;
};

// The principal a registration names: a SID text or an account name the platform knows.
std::optional<std::wstring> PrincipalSid(const VARIANT& user) {
    if (user.vt == VT_EMPTY || user.vt == VT_NULL) {
        TokenPtr token = EffectiveToken();
        return token ? std::optional<std::wstring>(token->user.ToString()) : std::nullopt;
    }
    if (user.vt != VT_BSTR) return std::nullopt;
    std::wstring text = Text(user.bstrVal);
    if (auto sid = Sid::FromString(text)) return sid->ToString();
    if (EqualsNoCase(text, L"SYSTEM") || EqualsNoCase(text, L"NT AUTHORITY\\SYSTEM"))
        return std::wstring(kLocalSystemSid);
    if (EqualsNoCase(text, L"Users") || EqualsNoCase(text, L"BUILTIN\\Users"))
        return std::wstring(L"S-1-5-32-545");
    return std::nullopt;
}

HRESULT Validate(const DefinitionData& d) {
    if (d.actions.empty()) return SCHED_E_MISSINGNODE;
    for (const auto& a : d.actions)
        if (a.path.empty()) return SCHED_E_MISSINGNODE;
    for (const auto& t : d.triggers)
        if (t.type == TASK_TRIGGER_EVENT && !ParseSubscription(t.subscription)) return SCHED_E_MALFORMEDXML;
    return S_OK;
}

class Folder : public ComObject<ITaskFolder> {
public:
    explicit Folder(std::wstring path) : path_(std::move(path)) {}

    HRESULT get_Name(BSTR* v) override { return PutText(v, FolderName(path_)); }
    HRESULT get_Path(BSTR* v) override { return PutText(v, path_); }

    HRESULT GetFolder(BSTR path, ITaskFolder** out) override {
        if (HRESULT hr = Faulted("ITaskFolder::GetFolder", Text(path))) return hr;
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        auto full = ResolveFolder(path_, Text(path));
        if (!full) return E_INVALIDARG;
        auto display = store::FolderDisplayPath(*full);
        if (!display) return kHrFileNotFound;
        *out = MakeFolder(*display);
        return S_OK;
    }

    HRESULT GetFolders(LONG flags, ITaskFolderCollection** out) override {
        if (HRESULT hr = Faulted("ITaskFolder::GetFolders", path_)) return hr;
        if (out == nullptr) return E_POINTER;
        if (flags != 0) return E_INVALIDARG;
        if (!store::FolderExists(path_)) return kHrFileNotFound;
        *out = new FolderCollection(store::ChildFolders(path_));
        return S_OK;
    }

    HRESULT CreateFolder(BSTR subFolderName, VARIANT, ITaskFolder** out) override {
        if (HRESULT hr = Faulted("ITaskFolder::CreateFolder", Text(subFolderName))) return hr;
        if (out != nullptr) *out = nullptr;
        auto full = ResolveFolder(path_, Text(subFolderName));
        if (!full || *full == L"\\" || Text(subFolderName).empty()) return E_INVALIDARG;
        if (!CallerMayWrite()) return E_ACCESSDENIED;
        if (!store::FolderExists(path_)) return kHrFileNotFound;
        if (store::FolderExists(*full)) return kHrAlreadyExists;
        store::CreateFolder(*full);
        if (out != nullptr) *out = MakeFolder(*store::FolderDisplayPath(*full));
        return S_OK;
    }

    HRESULT DeleteFolder(BSTR subFolderName, LONG) override {
        if (HRESULT hr = Faulted("ITaskFolder::DeleteFolder", Text(subFolderName))) return hr;
        auto full = ResolveFolder(path_, Text(subFolderName));
        if (!full || *full == L"\\" || Text(subFolderName).empty()) return E_INVALIDARG;
        if (!CallerMayWrite()) return E_ACCESSDENIED;
        if (!store::FolderExists(*full)) return kHrFileNotFound;
        if (!store::Tasks(*full).empty() || !store::ChildFolders(*full).empty()) return kHrDirNotEmpty;
        store::DeleteFolder(*full);
        return S_OK;
    }

    HRESULT GetTask(BSTR path, IRegisteredTask** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        auto where = ResolveTask(path_, Text(path));
        if (!where) return E_INVALIDARG;
        auto task = store::GetTask(where->first, where->second);
        if (!task) return kHrFileNotFound;
        *out = new RegisteredTask(std::move(*task));
        return S_OK;
    }

    HRESULT GetTasks(LONG flags, IRegisteredTaskCollection** out) override {
        if (HRESULT hr = Faulted("ITaskFolder::GetTasks", path_)) return hr;
        if (out == nullptr) return E_POINTER;
        if ((flags & ~TASK_ENUM_HIDDEN) != 0) return E_INVALIDARG;
        if (!store::FolderExists(path_)) return kHrFileNotFound;
        std::vector<store::TaskRecord> tasks;
        for (auto& t : store::Tasks(path_))
            if ((flags & TASK_ENUM_HIDDEN) != 0 || !t.definition.hidden) tasks.push_back(std::move(t));
        *out = new TaskCollection(std::move(tasks));
        return S_OK;
    }

    HRESULT DeleteTask(BSTR name, LONG) override {
        if (HRESULT hr = Faulted("ITaskFolder::DeleteTask", Text(name))) return hr;
        auto where = ResolveTask(path_, Text(name));
        if (!where) return E_INVALIDARG;
        if (!CallerMayWrite()) return E_ACCESSDENIED;
        return store::DeleteTask(where->first, where->second) ? S_OK : kHrFileNotFound;
    }

    HRESULT RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags, VARIANT userId,
                                   VARIANT, TASK_LOGON_TYPE logonType, VARIANT,
                                   IRegisteredTask** out) override {
        if (HRESULT hr = Faulted("ITaskFolder::RegisterTaskDefinition", Text(path))) return hr;
        if (out != nullptr) *out = nullptr;
        auto* ours = dynamic_cast<TaskDefinition*>(definition);
        if (ours == nullptr) return E_INVALIDARG;
        auto where = ResolveTask(path_, Text(path));
        if (!where) return E_INVALIDARG;
        const LONG create = flags & TASK_CREATE_OR_UPDATE;
        if (create == 0 && (flags & TASK_VALIDATE_ONLY) == 0) return E_INVALIDARG;
        if (logonType < TASK_LOGON_NONE || logonType > TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD)
            return E_INVALIDARG;

        DefinitionData data = *ours->Data();
        if (HRESULT hr = Validate(data); FAILED(hr)) return hr;
        auto principal = PrincipalSid(userId);
        if (!principal) return HRESULT_FROM_WIN32(1332);  // ERROR_NONE_MAPPED
        // The password is never kept: tasks here run from a token, not from a stored logon.
        data.logonType = logonType;
        if (logonType == TASK_LOGON_GROUP) {
            data.groupId = *principal;
            data.userId.clear();
        } else {
            data.userId = *principal;
            data.groupId.clear();
        }
        if ((flags & TASK_VALIDATE_ONLY) != 0) return S_OK;
        if (!CallerMayWrite()) return E_ACCESSDENIED;
        if (!store::FolderExists(where->first)) return kHrFileNotFound;
        bool exists = store::GetTask(where->first, where->second).has_value();
        if (exists && create == TASK_CREATE) return kHrAlreadyExists;
        if (!exists && create == TASK_UPDATE) return kHrFileNotFound;
        if ((flags & TASK_DISABLE) != 0) data.enabled = false;
        store::TaskRecord record{*store::FolderDisplayPath(where->first), where->second, std::move(data)};
        store::PutTask(record);
        if (out != nullptr) *out = new RegisteredTask(std::move(record));
        return S_OK;
    }

private:
    std::wstring path_;
};

ITaskFolder* MakeFolder(std::wstring path) {
    return new Folder(std::move(path));
}

class TaskService : public ComObject<ITaskService> {
public:
    HRESULT GetFolder(BSTR path, ITaskFolder** out) override {
        if (HRESULT hr = Faulted("ITaskService::GetFolder", Text(path))) return hr;
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (!connected_) return kHrOnlyIfConnected;
        auto full = ResolveFolder(L"", Text(path).empty() ? std::wstring(L"\\") : Text(path));
        if (!full) return E_INVALIDARG;
        auto display = store::FolderDisplayPath(*full);
        if (!display) return kHrFileNotFound;
        *out = MakeFolder(*display);
        return S_OK;
    }
    HRESULT NewTask(DWORD flags, ITaskDefinition** out) override {
        if (HRESULT hr = Faulted("ITaskService::NewTask")) return hr;
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (!connected_) return kHrOnlyIfConnected;
        if (flags != 0) return E_INVALIDARG;
        *out = new TaskDefinition(std::make_shared<DefinitionData>());
        return S_OK;
    }
    HRESULT Connect(VARIANT server, VARIANT user, VARIANT domain, VARIANT password) override {
        if (HRESULT hr = Faulted("ITaskService::Connect")) return hr;
        if (server.vt == VT_BSTR && SysStringLen(server.bstrVal) != 0) {
            std::wstring name = Text(server.bstrVal);
            while (!name.empty() && name.front() == L'\\') name.erase(0, 1);
            if (!EqualsNoCase(name, CurrentMachine().ComputerName())) return kHrServerUnavailable;
        }
        // Other credentials than the caller's own are not supported on this machine.
        for (const VARIANT* v : {&user, &domain, &password})
            if (v->vt == VT_BSTR && SysStringLen(v->bstrVal) != 0) return E_ACCESSDENIED;
        connected_ = true;
        return S_OK;
    }
    HRESULT get_Connected(VARIANT_BOOL* v) override { return PutBool(v, connected_); }

private:
    bool connected_ = false;
};

[[maybe_unused]] const bool registered =
    RegisterBuiltinClass(CLSID_TaskScheduler, [](REFIID riid, void** ppv) {
        auto* service = new TaskService;
        HRESULT hr = service->QueryInterface(riid, ppv);
        service->Release();
        return hr;
    });

// ---- The machine running its tasks -------------------------------------------------------------

struct RunnerState {
    std::mutex mutex;
    bool running = true;
    std::map<Sid, TokenPtr> loggedOn;
    std::vector<TaskRun> runs;
};

RunnerState& Runner() {
    return CurrentMachine().Get<RunnerState>();
}

// Who a task runs as for one firing: LocalSystem, or the logged-on users its principal covers
// (`only`: the one user a logon trigger fired for).
std::vector<TokenPtr> Identities(const DefinitionData& d, const TokenPtr& only) {
    const std::wstring principal = d.groupId.empty() ? d.userId : d.groupId;
    if (principal == kLocalSystemSid) return {MakeLocalSystemToken()};
    auto sid = Sid::FromString(principal);
    if (!sid) return {};
    std::vector<TokenPtr> candidates;
    if (only) {
        candidates.push_back(only);
    } else {
        auto& r = Runner();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& [user, token] : r.loggedOn) candidates.push_back(token);
    }
    std::vector<TokenPtr> out;
    for (auto& token : candidates)
        if (d.groupId.empty() ? token->user == *sid : token->HasSid(*sid)) out.push_back(token);
    return out;
}

void Run(const store::TaskRecord& task, TASK_TRIGGER_TYPE2 trigger, const TokenPtr& only) {
    if (!task.definition.enabled) return;
    for (const TokenPtr& identity : Identities(task.definition, only)) {
        for (const ActionData& action : task.definition.actions) {
            TaskRun run{TaskPath(task.folder, task.name), trigger, 0, action.path};
            if (auto image = process::ResolveProgramPath(action.path, action.workingDirectory)) {
                run.program = *image;
                run.pid = process::StartProgram(*image, process::SplitCommandLine(action.arguments), identity,
                                                action.workingDirectory);
            }
            auto& r = Runner();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.runs.push_back(std::move(run));
        }
    }
}

template <class Match>
void RunMatching(TASK_TRIGGER_TYPE2 type, const TokenPtr& only, Match match) {
    for (const auto& task : store::AllTasks()) {
        for (const auto& t : task.definition.triggers) {
            if (t.type == type && t.enabled && match(t)) {
                Run(task, type, only);
                break;
            }
        }
    }
}

}  // namespace

void StopScheduler() {
    auto& r = Runner();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.running = false;
}

void BootMachine() {
    {
        auto& r = Runner();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.running = true;
    }
    RunMatching(TASK_TRIGGER_BOOT, nullptr, [](const TriggerData&) { return true; });
}

void LogOnUser(TokenPtr user) {
    if (!user) return;
    {
        auto& r = Runner();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.loggedOn[user->user] = user;
    }
    const std::wstring sid = user->user.ToString();
    RunMatching(TASK_TRIGGER_LOGON, user,
                [&](const TriggerData& t) { return t.userId.empty() || EqualsNoCase(t.userId, sid); });
}

void LogOffUser(const Sid& user) {
    auto& r = Runner();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.loggedOn.erase(user);
}

std::vector<TaskRun> TaskRuns() {
    auto& r = Runner();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.runs;
}

bool WaitForTaskPrograms(DWORD timeoutMs) {
    return process::WaitForAllPrograms(timeoutMs);
}

void OnEventLogged(const std::wstring& channel, const std::wstring& source, std::uint32_t eventId) {
    {
        auto& r = Runner();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.running) return;
    }
    RunMatching(TASK_TRIGGER_EVENT, nullptr, [&](const TriggerData& t) {
        auto selection = ParseSubscription(t.subscription);
        return selection && EqualsNoCase(selection->channel, channel) &&
               (selection->provider.empty() || EqualsNoCase(selection->provider, source)) &&
               (!selection->eventId || *selection->eventId == eventId);
    });
}

}  // namespace platform::taskschd
