// Process entry of vylsvc: the command line as wide text, handed to wmain. A state directory
// (VYL_MACHINE) that cannot be used ends the process first, with one line saying why.
#include <cstdio>
#include <string>
#include <vector>

#include "ServiceCreators.h"
#include "ServiceHost.h"
#include "Verbs.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/strings.h"

int main(int argc, char** argv) {
    if (auto problem = platform::EnvironmentStateDirectoryProblem()) {
        std::fprintf(stderr, "vylsvc: %s\n", problem->c_str());
        return 1;
    }
    std::vector<std::wstring> args;
    args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) args.push_back(platform::Utf8ToWide(argv[i] != nullptr ? argv[i] : ""));
    std::vector<wchar_t*> wargv;
    for (auto& a : args) wargv.push_back(a.data());
    wargv.push_back(nullptr);
    RegisterServiceCreators();
    // This process is the service executable installed on its machine.
    InstallServiceProgramImage();
    platform::process::SetHostImagePath(kServiceExecutablePath);
    return wmain(argc, wargv.data());
}
