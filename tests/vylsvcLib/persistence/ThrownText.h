// The text of the std::exception a call throws ("" when it returns normally).
#pragma once

#include <exception>
#include <string>

template <class F>
std::string ThrownText(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}
