// vylsim: runs the simulated PC.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "boot_demo.h"
#include "driver_demo.h"
#include "intake_demo.h"
#include "platform/machine.h"

int main(int argc, char** argv) {
    if (auto problem = platform::EnvironmentStateDirectoryProblem()) {
        std::cerr << "vylsim: " << *problem << "\n";
        return 1;
    }
    const std::string verb = argc > 1 ? argv[1] : "demo";
    if (verb == "intake") return vylsim::RunIntakeDemo(std::cout);
    if (verb == "driver") return vylsim::RunDriverDemo(std::cout);
    if (verb == "boot") {
        // --release1x=<allowAny>,<firstDepth>: a release-1.x policy on the machine before the upgrade.
        std::optional<std::pair<DWORD, DWORD>> release1x;
        const std::string option = argc > 2 ? argv[2] : "";
        const std::string prefix = "--release1x=";
        if (option.rfind(prefix, 0) == 0) {
            // Two decimal 32-bit numbers separated by a comma, nothing else.
            const char* text = option.c_str() + prefix.size();
            char* end = nullptr;
            errno = 0;
            unsigned long allowAny = std::strtoul(text, &end, 10);
            bool ok = end != text && *end == ',' && errno == 0 && allowAny <= 0xFFFFFFFFul;
            const char* second = ok ? end + 1 : text;
            unsigned long firstDepth = std::strtoul(second, &end, 10);
            ok = ok && end != second && *end == '\0' && errno == 0 && firstDepth <= 0xFFFFFFFFul;
            if (!ok) {
                std::cerr << "usage: vylsim boot [--release1x=<allowAny>,<firstDepth>]\n";
                return 2;
            }
            release1x = std::make_pair(static_cast<DWORD>(allowAny), static_cast<DWORD>(firstDepth));
        }
        return vylsim::RunBootDemo(std::cout, release1x);
    }
    if (verb == "demo") {
        int intake = vylsim::RunIntakeDemo(std::cout);
        std::cout << "\n";
        int driver = vylsim::RunDriverDemo(std::cout);
        return intake != 0 ? intake : driver;
    }
    std::cerr << "usage: vylsim [demo|intake|driver|boot [--release1x=<allowAny>,<firstDepth>]]\n";
    return 2;
}
