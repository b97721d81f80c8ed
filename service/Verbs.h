// The command-line verbs, in the order the process entry compares them with its first argument,
// and the installation and conditional start of the service.
#pragma once

#include <array>

#include "platform/scm.h"

struct CommandLineVerb {
    const wchar_t* name;
    void (*run)();
};

const std::array<CommandLineVerb, 6>& CommandLineVerbs();

inline constexpr wchar_t kServiceDisplayName[] = L"Veyralink(TM) Service";
inline constexpr wchar_t kServiceDescription[] = L"Connects and manages Veyralink\u2122 devices";
// The settings key below HKEY_LOCAL_MACHINE whose permissions the installation sets.
inline constexpr wchar_t kServiceSettingsKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\VeyralinkService\\VylServiceSettings";

// The program directory of the installed software, and the service executable in it.
inline constexpr wchar_t kProgramDirectory[] = L"C:\\Program Files\\Kelvo\\Veyralink Software";
inline constexpr wchar_t kServiceExecutablePath[] =
    L"C:\\Program Files\\Kelvo\\Veyralink Software\\vylsvc.exe";

// "install": creates the service, its privileges and the settings key with its permissions.
void SvcInstall();
void SetAccountPrivliges(SC_HANDLE service);
void SetRegistryPermissions();

// "ConditionalServiceStart": starts the service when the bus driver's device is present.
void ConditionalServiceStart();
bool IsBusDriverPresent();
void StartServiceFromScm();

// Installs this executable on the current machine as the program image at kServiceExecutablePath
// (its entry point is wmain), so the SCM and the scheduled tasks can run it.
void InstallServiceProgramImage();
