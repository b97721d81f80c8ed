// Test double of the user-side application's program image (the application itself is not part
// of this tree yet): installed at Veyralink.exe's place, it only records each start, with its
// command line and user, and exits.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/security.h"

class ApplicationDouble {
public:
    struct Start {
        std::vector<std::wstring> arguments;
        std::wstring user;
        friend bool operator==(const Start&, const Start&) = default;
    };

    static constexpr const wchar_t* kImage = L"C:\\Program Files\\Kelvo\\Veyralink Software\\Veyralink.exe";

    void Install() {
        platform::process::InstallProgramImage(kImage, [this](int argc, wchar_t** argv) {
            std::lock_guard<std::mutex> lock(mutex_);
            starts_.push_back({std::vector<std::wstring>(argv + 1, argv + argc),
                               platform::EffectiveToken()->user.ToString()});
            return 0;
        });
    }
    std::vector<Start> Starts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Start> starts_;
};
