#include "platform/taskschd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/eventlog.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/testing.h"

namespace {

using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

const std::wstring kQuery =
    L"<QueryList><Query Id=\"0\" Path=\"System\" ><Select Path=\"System\">*[System[Provider[@Name='xlbus'] "
    L"and "
    L"(EventID=1)]]</Select></Query></QueryList>";

class TaskSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        service = Connect();
        ASSERT_TRUE(service);
        ASSERT_EQ(service->GetFolder(Bstr(L"\\").get(), root.GetAddressOf()), S_OK);
        platform::process::InstallProgramImage(L"C:\\Tools\\probe.exe", [this](int argc, wchar_t** argv) {
            std::lock_guard<std::mutex> lock(mutex);
            std::wstring line;
            for (int i = 1; i < argc; ++i) line += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
            started.push_back(line + L"@" + platform::EffectiveToken()->user.ToString());
            return 0;
        });
    }
    void TearDown() override {
        platform::process::WaitForAllPrograms(60000);
        root = nullptr;
        service = nullptr;
        CoUninitialize();
        platform::testing::FreshMachine();
    }
    static ComPtr<ITaskService> Connect() {
        ComPtr<ITaskService> s;
        if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                    reinterpret_cast<void**>(s.GetAddressOf()))))
            return nullptr;
        if (FAILED(s->Connect(VARIANT{}, VARIANT{}, VARIANT{}, VARIANT{}))) return nullptr;
        return s;
    }
    // A definition with one trigger and one exec action of probe.exe with `argument`.
    ComPtr<ITaskDefinition> Definition(TASK_TRIGGER_TYPE2 type, const std::wstring& argument,
                                       const std::wstring& subscription = kQuery) {
        ComPtr<ITaskDefinition> d;
        EXPECT_EQ(service->NewTask(0, d.GetAddressOf()), S_OK);
        ComPtr<ITriggerCollection> triggers;
        d->get_Triggers(triggers.GetAddressOf());
        ComPtr<ITrigger> t;
        EXPECT_EQ(triggers->Create(type, t.GetAddressOf()), S_OK);
        ComPtr<IEventTrigger> e;
        if (SUCCEEDED(t.As(&e))) e->put_Subscription(Bstr(subscription).get());
        ComPtr<IActionCollection> actions;
        d->get_Actions(actions.GetAddressOf());
        ComPtr<IAction> a;
        actions->Create(TASK_ACTION_EXEC, a.GetAddressOf());
        ComPtr<IExecAction> x;
        a.As(&x);
        x->put_Path(Bstr(L"probe").get());
        x->put_Arguments(Bstr(L"\"" + argument + L"\"").get());
        x->put_WorkingDirectory(Bstr(L"C:\\Tools").get());
        return d;
    }
    HRESULT Register(ITaskFolder* folder, const std::wstring& name, ITaskDefinition* d,
                     const std::wstring& principal = L"S-1-5-18", LONG flags = TASK_CREATE_OR_UPDATE,
                     TASK_LOGON_TYPE logon = TASK_LOGON_GROUP) {
        Variant user{std::wstring_view(principal)};
        return folder->RegisterTaskDefinition(Bstr(name).get(), d, flags, *user.get(), VARIANT{}, logon,
                                              VARIANT{}, nullptr);
    }
    // What probe.exe was started with, in order of the firings (sorted within each batch by the caller).
    std::vector<std::wstring> Runs() {
        platform::process::WaitForAllPrograms(60000);
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }

    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> root;
    std::mutex mutex;
    std::vector<std::wstring> started;
};

TEST_F(TaskSchedulerTest, FoldersAndTasksAnswerWithTheSchedulersCodes) {
    ComPtr<ITaskService> unconnected;
    ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                               reinterpret_cast<void**>(unconnected.GetAddressOf())),
              S_OK);
    ComPtr<ITaskFolder> f;
    EXPECT_EQ(unconnected->GetFolder(Bstr(L"\\").get(), f.GetAddressOf()), kHrOnlyIfConnected);
    Variant other{std::wstring_view(L"OTHER-PC")};
    EXPECT_EQ(unconnected->Connect(*other.get(), VARIANT{}, VARIANT{}, VARIANT{}), kHrServerUnavailable);

    Variant sddl{std::wstring_view(L"")};
    EXPECT_EQ(service->GetFolder(Bstr(L"\\Kelvo").get(), f.GetAddressOf()), kHrFileNotFound);
    ComPtr<ITaskFolder> veyralink;
    ASSERT_EQ(root->CreateFolder(Bstr(L"Kelvo\\Veyralink").get(), *sddl.get(), veyralink.GetAddressOf()),
              S_OK);
    Bstr path;
    veyralink->get_Path(path.ReleaseAndGetAddressOf());
    EXPECT_EQ(path.str(), L"\\Kelvo\\Veyralink");
    EXPECT_EQ(root->CreateFolder(Bstr(L"kelvo\\VEYRALINK").get(), *sddl.get(), f.ReleaseAndGetAddressOf()),
              kHrAlreadyExists);
    ComPtr<ITaskFolder> kelvo;
    ASSERT_EQ(service->GetFolder(Bstr(L"\\KELVO").get(), kelvo.GetAddressOf()), S_OK);
    EXPECT_EQ(kelvo->GetFolder(Bstr(L"..\\x").get(), f.ReleaseAndGetAddressOf()), E_INVALIDARG);

    // Tasks: create, update, replace; hidden ones only with TASK_ENUM_HIDDEN.
    auto d = Definition(TASK_TRIGGER_BOOT, L"a");
    EXPECT_EQ(Register(veyralink.Get(), L"T", d.Get(), L"S-1-5-18", TASK_UPDATE), kHrFileNotFound);
    EXPECT_EQ(Register(veyralink.Get(), L"T", d.Get(), L"S-1-5-18", TASK_CREATE), S_OK);
    EXPECT_EQ(Register(veyralink.Get(), L"t", d.Get(), L"S-1-5-18", TASK_CREATE), kHrAlreadyExists);
    ComPtr<ITaskSettings> settings;
    d->get_Settings(settings.GetAddressOf());
    settings->put_Hidden(VARIANT_TRUE);
    EXPECT_EQ(Register(veyralink.Get(), L"Hidden", d.Get()), S_OK);
    for (LONG flags : {0, static_cast<LONG>(TASK_ENUM_HIDDEN)}) {
        ComPtr<IRegisteredTaskCollection> tasks;
        ASSERT_EQ(veyralink->GetTasks(flags, tasks.GetAddressOf()), S_OK);
        LONG count = 0;
        tasks->get_Count(&count);
        EXPECT_EQ(count, flags == 0 ? 1 : 2);
    }
    EXPECT_EQ(kelvo->DeleteFolder(Bstr(L"Veyralink").get(), 0), kHrDirNotEmpty);
    EXPECT_EQ(root->DeleteFolder(Bstr(L"Kelvo").get(), 0), kHrDirNotEmpty);
    EXPECT_EQ(veyralink->DeleteTask(Bstr(L"T").get(), 0), S_OK);
    EXPECT_EQ(veyralink->DeleteTask(Bstr(L"T").get(), 0), kHrFileNotFound);
    EXPECT_EQ(veyralink->DeleteTask(Bstr(L"HIDDEN").get(), 0), S_OK);
    EXPECT_EQ(kelvo->DeleteFolder(Bstr(L"Veyralink").get(), 0), S_OK);
    ComPtr<ITaskFolderCollection> folders;
    ASSERT_EQ(kelvo->GetFolders(0, folders.GetAddressOf()), S_OK);
    LONG count = -1;
    folders->get_Count(&count);
    EXPECT_EQ(count, 0);
}

TEST_F(TaskSchedulerTest, RegistrationChecksTheDefinitionAndTheCaller) {
    ComPtr<ITaskDefinition> empty;
    service->NewTask(0, empty.GetAddressOf());
    EXPECT_EQ(Register(root.Get(), L"NoAction", empty.Get()), SCHED_E_MISSINGNODE);
    auto badQuery = Definition(TASK_TRIGGER_EVENT, L"x", L"<QueryList>not a query</QueryList>");
    EXPECT_EQ(Register(root.Get(), L"Bad", badQuery.Get()), SCHED_E_MALFORMEDXML);
    auto d = Definition(TASK_TRIGGER_BOOT, L"x");
    EXPECT_EQ(Register(root.Get(), L"NoSuchAccount", d.Get(), L"nobody"), HRESULT_FROM_WIN32(1332));
    {
        // A user who is not an administrator may not register tasks.
        auto user = platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-1-2-3-1001"), true, false);
        platform::ImpersonationScope as(platform::MakeImpersonationToken(user, SecurityImpersonation));
        EXPECT_EQ(Register(root.Get(), L"T", d.Get()), E_ACCESSDENIED);
    }
    EXPECT_EQ(Register(root.Get(), L"T", d.Get()), S_OK);
}

TEST_F(TaskSchedulerTest, TasksPersistWithTheMachinesState) {
    auto dir = std::filesystem::temp_directory_path() / ("vyl-tasks-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    root = nullptr;
    service = nullptr;
    platform::testing::FreshMachine(dir);
    service = Connect();
    service->GetFolder(Bstr(L"\\").get(), root.GetAddressOf());
    Variant sddl{std::wstring_view(L"")};
    ComPtr<ITaskFolder> folder;
    ASSERT_EQ(root->CreateFolder(Bstr(L"Kelvo").get(), *sddl.get(), folder.GetAddressOf()), S_OK);
    ASSERT_EQ(Register(folder.Get(), L"T", Definition(TASK_TRIGGER_EVENT, L"kept").Get()), S_OK);
    folder = nullptr;
    root = nullptr;
    service = nullptr;

    platform::testing::FreshMachine(dir);
    service = Connect();
    ComPtr<IRegisteredTask> task;
    ComPtr<ITaskFolder> kelvo;
    ASSERT_EQ(service->GetFolder(Bstr(L"\\Kelvo").get(), kelvo.GetAddressOf()), S_OK);
    ASSERT_EQ(kelvo->GetTask(Bstr(L"T").get(), task.GetAddressOf()), S_OK);
    ComPtr<ITaskDefinition> d;
    task->get_Definition(d.GetAddressOf());
    ComPtr<ITriggerCollection> triggers;
    d->get_Triggers(triggers.GetAddressOf());
    ComPtr<ITrigger> t;
    ASSERT_EQ(triggers->get_Item(1, t.GetAddressOf()), S_OK);
    ComPtr<IEventTrigger> e;
    ASSERT_EQ(t.As(&e), S_OK);
    Bstr query;
    e->get_Subscription(query.ReleaseAndGetAddressOf());
    EXPECT_EQ(query.str(), kQuery);
    kelvo = nullptr;
    task = nullptr;
    d = nullptr;
    triggers = nullptr;
    t = nullptr;
    e = nullptr;
    service = nullptr;
    platform::testing::FreshMachine();
    std::filesystem::remove_all(dir);
    service = Connect();
    service->GetFolder(Bstr(L"\\").get(), root.GetAddressOf());
}

TEST_F(TaskSchedulerTest, EventTriggersFireOnTheEntriesTheirQuerySelects) {
    struct Case {
        const wchar_t* name;
        std::wstring subscription;
        bool runs;
    };
    const std::wstring head = L"<QueryList><Query Id=\"0\" Path=\"System\"><Select Path=\"System\">*[System[";
    const std::wstring tail = L"]]</Select></Query></QueryList>";
    const Case cases[] = {
        {L"provider and id", kQuery, true},
        {L"provider only", head + L"Provider[@Name='xlbus']" + tail, true},
        {L"id only", head + L"(EventID=1)" + tail, true},
        {L"other id", head + L"Provider[@Name='xlbus'] and (EventID=2)" + tail, false},
        {L"other provider", head + L"Provider[@Name='other']" + tail, false},
        {L"other channel",
         L"<QueryList><Query Id=\"0\" Path=\"Application\"><Select "
         L"Path=\"Application\">*[System[(EventID=1)]]"
         L"</Select></Query></QueryList>",
         false},
    };
    for (const Case& c : cases)
        ASSERT_EQ(Register(root.Get(), c.name, Definition(TASK_TRIGGER_EVENT, c.name, c.subscription).Get()),
                  S_OK)
            << c.name;
    auto disabled = Definition(TASK_TRIGGER_EVENT, L"disabled");
    ComPtr<ITaskSettings> settings;
    disabled->get_Settings(settings.GetAddressOf());
    settings->put_Enabled(VARIANT_FALSE);
    ASSERT_EQ(Register(root.Get(), L"disabled", disabled.Get()), S_OK);

    ASSERT_TRUE(platform::eventlog::ReportSystemEvent(L"xlbus", EVENTLOG_INFORMATION_TYPE, 1));
    std::vector<std::wstring> expected;
    for (const Case& c : cases)
        if (c.runs) expected.push_back(std::wstring(c.name) + L"@S-1-5-18");
    auto runs = Runs();
    std::sort(runs.begin(), runs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(runs, expected);

    // Entries written while the scheduler is down fire nothing.
    platform::taskschd::StopScheduler();
    ASSERT_TRUE(platform::eventlog::ReportSystemEvent(L"xlbus", EVENTLOG_INFORMATION_TYPE, 1));
    EXPECT_EQ(Runs().size(), expected.size());
    EXPECT_EQ(platform::eventlog::Entries(platform::eventlog::kSystemLog).size(), 2u);
    EXPECT_TRUE(platform::eventlog::Entries().empty());  // the Application log
}

TEST_F(TaskSchedulerTest, GroupTasksRunForTheLoggedOnMembers) {
    const std::wstring alice = L"S-1-5-21-1-2-3-1001", bob = L"S-1-5-21-1-2-3-1002";
    ASSERT_EQ(Register(root.Get(), L"Users", Definition(TASK_TRIGGER_EVENT, L"users").Get(), L"S-1-5-32-545"),
              S_OK);
    ASSERT_EQ(
        Register(root.Get(), L"Admins", Definition(TASK_TRIGGER_EVENT, L"admins").Get(), L"S-1-5-32-544"),
        S_OK);
    auto logon = Definition(TASK_TRIGGER_LOGON, L"logon");
    ASSERT_EQ(Register(root.Get(), L"Logon", logon.Get(), L"S-1-5-32-545"), S_OK);
    ASSERT_EQ(Register(root.Get(), L"Boot", Definition(TASK_TRIGGER_BOOT, L"boot").Get()), S_OK);

    platform::eventlog::ReportSystemEvent(L"xlbus", EVENTLOG_INFORMATION_TYPE, 1);
    EXPECT_TRUE(Runs().empty());  // nobody is logged on
    platform::taskschd::LogOnUser(platform::MakeUserToken(*platform::Sid::FromString(alice), false, false));
    platform::taskschd::LogOnUser(platform::MakeUserToken(*platform::Sid::FromString(bob), true, true));
    auto logons = Runs();
    std::sort(logons.begin(), logons.end());
    EXPECT_EQ(logons, (std::vector<std::wstring>{L"logon@" + alice, L"logon@" + bob}));
    platform::taskschd::LogOffUser(*platform::Sid::FromString(alice));
    platform::eventlog::ReportSystemEvent(L"xlbus", EVENTLOG_INFORMATION_TYPE, 1);
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 4u);
    std::sort(runs.begin() + 2, runs.end());
    EXPECT_EQ(runs[2], L"admins@" + bob);
    EXPECT_EQ(runs[3], L"users@" + bob);
    platform::taskschd::BootMachine();
    EXPECT_EQ(Runs().back(), L"boot@S-1-5-18");
    auto taskRuns = platform::taskschd::TaskRuns();
    ASSERT_FALSE(taskRuns.empty());
    EXPECT_EQ(taskRuns.back().taskPath, L"\\Boot");
    EXPECT_EQ(taskRuns.back().program, L"C:\\Tools\\probe.exe");
}

}  // namespace
