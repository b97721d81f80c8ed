// The user-side application Veyralink.exe: started by the scheduled tasks ("RUN_YOURSELF" when
// the bus driver reports new hardware, "IF_SERVICE" at logon), it tells the user about the
// service's events and asks for a decision when a device waits for one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeyralinkClient.h"

namespace veyralink {

// Where the application meets its user.
class UserInterface {
public:
    virtual ~UserInterface() = default;
    virtual void Tell(const std::string& line) = 0;
    // The user's answer for a device that waits; nullopt: the user did not decide.
    virtual std::optional<Decision> Ask(const DeviceInfo& device) = 0;
};

inline constexpr const wchar_t* kApplicationImage =
    L"C:\\Program Files\\Kelvo\\Veyralink Software\\Veyralink.exe";

// Runs the application with its command line (without the image path) until StopApplications
// is called; while the service is stopped it waits for it to come back. One instance runs at a time; a second
// start returns at once. Exit codes: 0 done, 1 the service could not be reached, 2 an unknown command line.
int ApplicationMain(const std::vector<std::wstring>& arguments, UserInterface& ui);

// Installs the application's image at its place on the current machine.
void InstallApplicationImage(std::shared_ptr<UserInterface> ui);

// Asks a running instance to end and returns once none runs.
void StopApplications();
bool ApplicationRunning();
// Running, with no event left to handle.
bool ApplicationIdle();

}  // namespace veyralink
