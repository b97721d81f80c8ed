/*
 * Runs the ScheduleTasks and UnScheduleTasks verbs and checks them from three sides: the exit
 * code, the lines in the trace recorder, and the tasks and folders that taskclient reads back
 * through its own connection. The fixture keeps COM initialised on the test's thread, which those
 * read-backs depend on. Failures are provoked by injecting faults into named API functions, and
 * the recorder is replaced between runs so that each count covers one step. Where a test loops
 * over cases, a fresh machine keeps one case from leaving tasks for the next.
 */
#include "TaskSchedulerUtils.h"

#include <gtest/gtest.h>

#include <string>

#include "TaskClient.h"
#include "VerbFixture.h"
#include "platform/errors.h"

namespace {

class ScheduledTasksTest : public VerbFixture {
protected:
    void SetUp() override {
        VerbFixture::SetUp();
        // S_OK is demanded exactly: a thread that already had COM initialised would give S_FALSE
        // and stop the test here.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        // Balances the CoInitializeEx in SetUp, and comes before the base fixture is taken down,
        // the reverse of the order there.
        CoUninitialize();
        VerbFixture::TearDown();
    }
    // Counts the lines whose level and whole text both match; a line that merely contains `text`
    // does not count.
    int Count(unsigned char level, const std::string& text) const {
        int n = 0;
        for (const auto& l : recorder->Lines()) n += l.level == level && l.text == text;
        return n;
    }
    // Drops the lines recorded so far. The old recorder is destroyed before the new one is built;
    // a plain assignment would have both alive for a moment.
    void Fresh() {
        recorder.reset();
        recorder = std::make_unique<TraceRecorder>();
    }
};

// Ends in a backslash, so a task name can be appended directly to give the path that Read wants.
const std::wstring kFolder = L"\\Kelvo\\Veyralink\\";

TEST_F(ScheduledTasksTest, ScheduleTasksRegistersTheFourTasks) {
    ASSERT_EQ(Run({L"ScheduleTasks"}), 0);
    // The old root-folder tasks do not exist on a clean machine.
    EXPECT_EQ(Count(TRACE_LEVEL_WARNING, "Failed removing tasks from the Veyralink Folder: 80070002"), 4)
        << recorder->Dump();
    EXPECT_EQ(Count(TRACE_LEVEL_INFORMATION, " Success! Tasks successfully registered. "), 1);

    const std::wstring query =
        L"<QueryList><Query Id=\"0\" Path=\"System\" ><Select "
        L"Path=\"System\">*[System[Provider[@Name='xlbus'] and "
        L"(EventID=1)]]</Select></Query></QueryList>";
    const std::wstring directory = L"C:\\Program Files\\Kelvo\\Veyralink Software";
    struct Expected {
        const wchar_t* name;
        const wchar_t* path;
        const wchar_t* arguments;
        TASK_TRIGGER_TYPE2 trigger;
        std::wstring subscription;
        // A SID in text form: S-1-5-18 is LocalSystem, S-1-5-32-545 the built-in Users group. Both
        // are expected in the task's group field with the group logon type, and the user field
        // must be empty.
        const wchar_t* principal;
    };
    const Expected expected[] = {
        {L"Start Veyralink service when hardware is detected", L"C:\\Windows\\System32\\sc.exe",
         L"start VeyralinkService", TASK_TRIGGER_EVENT, query, L"S-1-5-18"},
        {L"Start Veyralink application when hardware is detected", L"Veyralink.exe", L"RUN_YOURSELF",
         TASK_TRIGGER_EVENT, query, L"S-1-5-32-545"},
        {L"Start Veyralink service on boot if driver is up",
         L"C:\\Program Files\\Kelvo\\Veyralink Software\\vylsvc.exe", L"ConditionalServiceStart",
         TASK_TRIGGER_BOOT, L"", L"S-1-5-18"},
        {L"Start Veyralink application on login if service is up", L"Veyralink.exe", L"IF_SERVICE",
         TASK_TRIGGER_LOGON, L"", L"S-1-5-32-545"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        auto task = taskclient::Read(kFolder + e.name);
        // Has to be fatal, since the checks below dereference the result.
        ASSERT_TRUE(task);
        EXPECT_EQ(task->author, L"Kelvo(R)");
        EXPECT_EQ(task->startWhenAvailable, VARIANT_TRUE);
        EXPECT_EQ(task->instances, TASK_INSTANCES_PARALLEL);
        EXPECT_EQ(task->disallowOnBatteries, VARIANT_FALSE);
        // Every other setting keeps the Task Scheduler's default.
        EXPECT_EQ(task->stopOnBatteries, VARIANT_TRUE);
        // The limit is compared as text, so an equal duration written another way, such as P3D,
        // would not match.
        EXPECT_EQ(task->timeLimit, L"PT72H");
        EXPECT_EQ(task->hidden, VARIANT_FALSE);
        EXPECT_EQ(task->enabled, VARIANT_TRUE);
        EXPECT_EQ(task->groupId, e.principal);
        EXPECT_EQ(task->userId, L"");
        EXPECT_EQ(task->logonType, TASK_LOGON_GROUP);
        // Exactly one trigger is required, and the assertion also guards the index 0 used below.
        ASSERT_EQ(task->triggers.size(), 1u);
        EXPECT_EQ(task->triggers[0].type, e.trigger);
        EXPECT_EQ(task->triggers[0].id, L"Trigger1");
        EXPECT_EQ(task->triggers[0].subscription, e.subscription);
        ASSERT_EQ(task->actions.size(), 1u);
        EXPECT_EQ(task->actions[0].path, e.path);
        EXPECT_EQ(task->actions[0].arguments, e.arguments);
        EXPECT_EQ(task->actions[0].workingDirectory, directory);
    }
}

TEST_F(ScheduledTasksTest, ScheduleTasksAgainReplacesTheTasksAndRemovesTheOldRootOnes) {
    // An older release registered its tasks in the root folder.
    ASSERT_EQ(taskclient::Register(L"\\", kTaskServiceOnBoot, L"C:\\old\\vylsvc.exe"), S_OK);
    ASSERT_EQ(Run({L"ScheduleTasks"}), 0);
    // Three and not four: the deletion of the one task registered above succeeds, and the other
    // three names are still not found in the root.
    EXPECT_EQ(Count(TRACE_LEVEL_WARNING, "Failed removing tasks from the Veyralink Folder: 80070002"), 3);
    EXPECT_FALSE(taskclient::Read(std::wstring(L"\\") + kTaskServiceOnBoot));
    // A task the verb does not know, put in its folder. It can survive the second run only if the
    // folder is not deleted and created anew.
    ASSERT_EQ(taskclient::Register(kFolder, L"Other", L"C:\\other.exe"), S_OK);

    Fresh();
    // The verb is spelled in lower case here, so this run also shows that its letter case does not
    // matter.
    ASSERT_EQ(Run({L"scheduletasks"}), 0);
    EXPECT_EQ(Count(TRACE_LEVEL_INFORMATION, " Success! Tasks successfully registered. "), 1);
    EXPECT_TRUE(taskclient::Read(kFolder + kTaskServiceOnBoot));
    EXPECT_TRUE(taskclient::Read(kFolder + L"Other"));  // the folder was reused as it was
}

TEST_F(ScheduledTasksTest, UnScheduleTasksRemovesTheFoldersThatAreLeftEmpty) {
    // What else lies in the Kelvo folder decides whether it may go: a hidden task or another
    // sub-folder must keep it, while the Veyralink folder goes in each case.
    struct Case {
        const char* name;
        bool hiddenTaskInKelvo;
        bool otherFolderInKelvo;
        bool kelvoRemains;
    };
    for (const Case& c : {Case{"empty", false, false, false}, Case{"hidden task", true, false, true},
                          Case{"sub-folder", false, true, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run({L"ScheduleTasks"}), 0);
        if (c.hiddenTaskInKelvo) {
            ASSERT_EQ(taskclient::Register(L"\\Kelvo", L"Hidden", L"C:\\h.exe", true), S_OK);
        }
        if (c.otherFolderInKelvo) {
            ASSERT_EQ(taskclient::Register(L"\\Kelvo\\Other", L"T", L"C:\\t.exe"), S_OK);
        }
        // ScheduleTasks has itself logged four "80070002" warnings for the root folder. Without a
        // new recorder the check for none of them below would fail.
        Fresh();
        ASSERT_EQ(Run({L"UnScheduleTasks"}), 0);
        EXPECT_EQ(Count(TRACE_LEVEL_INFORMATION, "Tasks were successfully removed"), 1);
        EXPECT_FALSE(taskclient::FolderExists(L"\\Kelvo\\Veyralink"));
        EXPECT_EQ(taskclient::FolderExists(L"\\Kelvo"), c.kelvoRemains);
        EXPECT_EQ(Count(TRACE_LEVEL_WARNING, "Failed removing tasks from the Veyralink Folder: 80070002"), 0);

        // Nothing left to remove: only logged, exit code 0.
        Fresh();
        ASSERT_EQ(Run({L"UnScheduleTasks"}), 0);
        // The error names the first folder that is missing: Kelvo when it was removed with the
        // rest, otherwise Veyralink, because Kelvo can still be opened.
        if (!c.kelvoRemains) {
            EXPECT_EQ(Count(TRACE_LEVEL_ERROR, "Failed getting Kelvo Folder pointer: 80070002"), 1)
                << recorder->Dump();
        } else {
            EXPECT_EQ(Count(TRACE_LEVEL_ERROR, "Failed getting Veyralink Folder pointer: 80070002"), 1);
        }
        EXPECT_EQ(Count(TRACE_LEVEL_INFORMATION, "Tasks were successfully removed"), 1);
        platform::testing::FreshMachine(std::nullopt, 0.01);
        InstallServiceProgramImage();
        Fresh();
    }
}

TEST_F(ScheduledTasksTest, ScheduleTasksStopsAtTheFirstFailure) {
    struct Case {
        const char* function;
        std::wstring argument;
        std::string logged;
        int registered;  // tasks left in the folder
    };
    // A failure before the first registration leaves no task. The last row aims its fault at the
    // boot task, the third to be registered, so the two before it remain: there is no rollback.
    const Case cases[] = {
        {"CoInitializeSecurity", L"", "\nCoInitializeSecurity failed: 80004005", 0},
        {"CoCreateInstance", L"", "Failed to CoCreate an instance of the TaskService class: 80004005", 0},
        {"ITaskService::Connect", L"", "ITaskService::Connect failed: 80004005", 0},
        {"ITaskService::NewTask", L"", "Failed to create an instance of the task: 80004005", 0},
        {"IRegistrationInfo::put_Author", L"", "Cannot put identification info: 80004005", 0},
        {"ITaskSettings::put_MultipleInstances", L"",
         "Cannot put setting info: 80004005 (allow parallel task execution)", 0},
        {"ITriggerCollection::Create", L"", "Cannot create the trigger: 80004005", 0},
        {"IEventTrigger::put_Subscription", L"", "\nCannot put the event query: 80004005", 0},
        {"IExecAction::put_Path", L"", "Cannot add path for executable action: 80004005", 0},
        {"ITaskFolder::RegisterTaskDefinition", kTaskServiceOnBoot, "Error saving the Task : 80004005", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        platform::testing::FreshMachine(std::nullopt, 0.01);
        InstallServiceProgramImage();
        Fresh();
        platform::CurrentMachine().faults().Inject(c.function, E_FAIL, 1, c.argument);
        EXPECT_EQ(Run({L"ScheduleTasks"}), 1);
        // Read creates and connects a service object too, so a fault still pending could make a
        // registered task look absent.
        platform::CurrentMachine().faults().Clear();
        EXPECT_EQ(Count(TRACE_LEVEL_ERROR, c.logged), 1) << recorder->Dump();
        EXPECT_EQ(Count(TRACE_LEVEL_ERROR, "Failed adding Veyralink to the Task Scheduler!"), 1);
        int registered = 0;
        for (const wchar_t* name : {kTaskServiceOnHardware, kTaskApplicationOnHardware, kTaskServiceOnBoot,
                                    kTaskApplicationOnLogon})
            registered += taskclient::Read(kFolder + name).has_value();
        EXPECT_EQ(registered, c.registered);
    }
}

TEST_F(ScheduledTasksTest, AFailedFolderCreationAndATriggerIdAreReportedTheirOwnWay) {
    platform::CurrentMachine().faults().Inject("ITaskFolder::CreateFolder", E_ACCESSDENIED);
    EXPECT_EQ(Run({L"ScheduleTasks"}), 1);
    EXPECT_EQ(Count(TRACE_LEVEL_ERROR, "Exception : Failed creating Kelvo\\Veyralink folder"), 1)
        << recorder->Dump();

    // A trigger id that cannot be set is only logged.
    Fresh();
    platform::CurrentMachine().faults().Inject("ITrigger::put_Id", E_FAIL, 1);
    EXPECT_EQ(Run({L"ScheduleTasks"}), 0);
    EXPECT_EQ(Count(TRACE_LEVEL_ERROR, "Cannot put the trigger ID: 80004005"), 1);
    // The task is registered although the fault struck while its trigger was being given an id.
    EXPECT_TRUE(taskclient::Read(kFolder + kTaskServiceOnHardware));

    // UnScheduleTasks stops only when the connection fails.
    Fresh();
    platform::CurrentMachine().faults().Inject("ITaskService::Connect", E_FAIL, 1);
    EXPECT_EQ(Run({L"UnScheduleTasks"}), 1);
    EXPECT_EQ(Count(TRACE_LEVEL_INFORMATION, "Tasks were successfully removed"), 0);
    Fresh();
    // One fault for each of the four tasks. All of them stay, so deleting their folder fails as
    // well: 80070091 is the HRESULT of ERROR_DIR_NOT_EMPTY. The verb still returns 0 and logs its
    // success line.
    platform::CurrentMachine().faults().Inject("ITaskFolder::DeleteTask", E_ACCESSDENIED, 4);
    EXPECT_EQ(Run({L"UnScheduleTasks"}), 0);
    EXPECT_EQ(Count(TRACE_LEVEL_WARNING, "Failed removing tasks from the Veyralink Folder: 80070005"), 4);
    EXPECT_EQ(Count(TRACE_LEVEL_WARNING, "Failed deleting Veyralink Folder : 80070091"), 1);
    EXPECT_EQ(Count(TRACE_LEVEL_INFORMATION, "Tasks were successfully removed"), 1);
}

}  // namespace
