// The classes the service process builds its connection manager from.
#pragma once

// Registers the Windows connection manager, the driver command sender and the WMI application
// notifier with the connection-manager factory (before its first use).
void RegisterServiceCreators();
