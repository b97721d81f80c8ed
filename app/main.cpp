// veyralink: the application's commands. The service is reached through WMI on this machine.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "VeyralinkCli.h"
#include "platform/com.h"
#include "platform/machine.h"

int main(int argc, char** argv) {
    if (auto problem = platform::EnvironmentStateDirectoryProblem()) {
        std::cerr << "veyralink: " << *problem << "\n";
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    veyralink::CliContext context{std::cout, std::cerr,
                                  [](const std::string& question) -> std::optional<std::string> {
                                      std::cout << question << std::flush;
                                      std::string line;
                                      if (!std::getline(std::cin, line)) return std::nullopt;
                                      return line;
                                  },
                                  nullptr, isatty(STDOUT_FILENO) != 0};
    const int code = veyralink::RunCli(std::vector<std::string>(argv + 1, argv + argc), context);
    CoUninitialize();
    return code;
}
