// vylsim: runs the simulated PC.
#include <iostream>
#include <string>

#include "intake_demo.h"

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "demo";
    if (verb == "demo") return vylsim::RunIntakeDemo(std::cout);
    std::cerr << "usage: vylsim [demo]\n";
    return 2;
}
