// The controllers' current security settings, held by the connection manager.
#pragma once

struct ControllerSettings {
    bool CertifiedOnly = false;      // the firmware admits only certified devices
    bool OverrideFirstDepth = true;  // a first-depth-only device is admitted at any depth
    bool AllowDockAnyDepth = false;  // a dock device is admitted at any depth

    friend bool operator==(const ControllerSettings&, const ControllerSettings&) = default;
};
