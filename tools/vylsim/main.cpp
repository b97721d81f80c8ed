// vylsim: runs the simulated PC.
#include <iostream>
#include <string>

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
    if (verb == "demo") {
        int intake = vylsim::RunIntakeDemo(std::cout);
        std::cout << "\n";
        int driver = vylsim::RunDriverDemo(std::cout);
        return intake != 0 ? intake : driver;
    }
    std::cerr << "usage: vylsim [demo|intake|driver]\n";
    return 2;
}
