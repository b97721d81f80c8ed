#include "ServiceCreators.h"

#include <memory>

#include "WMI/WmiApplicationNotifier.h"
#include "driver/WindowsControllerCommandSender.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/WindowsConnectionManager.h"

void RegisterServiceCreators() {
    ConnectionManagerFactory::SetCreators(
        [] { return std::make_shared<WindowsControllerCommandSender>(); },
        [] { return std::make_shared<WmiApplicationNotifier>(); },
        [](std::shared_ptr<IApplicationNotifier> notifier, std::shared_ptr<IControllerCommandSender> sender) {
            return std::make_shared<WindowsConnectionManager>(std::move(notifier), std::move(sender));
        });
}
