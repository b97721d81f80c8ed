// The host tool's connection manager started the way the service starts its own: the worker's
// start-up steps subscribe to the bus driver through the real command sender. (Loading the saved
// records and the served classes belong to the Windows connection manager; not here.)
#pragma once

#include <memory>

#include "HostConnectionManager.h"

class BootConnectionManager : public HostConnectionManager {
public:
    using HostConnectionManager::HostConnectionManager;
    void LoadRegistryData() override {}
    void InitalizeDriver() override {
        GetCommandSender()->Init(L"Root\\Wmi");
        GetCommandSender()->RegisterForDriverEvents();
    }
    void InitializeServiceProvider() override {}
};
