// Owns the process-wide connection manager.
#pragma once

#include <functional>
#include <memory>

struct IApplicationNotifier;
struct IConnectionManager;
struct IControllerCommandSender;

class ConnectionManagerFactory {
public:
    using SenderCreator = std::function<std::shared_ptr<IControllerCommandSender>()>;
    using NotifierCreator = std::function<std::shared_ptr<IApplicationNotifier>()>;
    using ManagerCreator = std::function<std::shared_ptr<IConnectionManager>(
        std::shared_ptr<IApplicationNotifier>, std::shared_ptr<IControllerCommandSender>)>;

    // The connection manager, created on first use: the command sender, then the notifier, then the
    // manager from both, then its ACL load. A failure leaves no instance and reaches the caller; a
    // later call tries again.
    static std::shared_ptr<IConnectionManager> GetInstance();
    // At process exit: drops the instance, after which GetInstance throws std::logic_error (a late
    // caller gets no manager); then waits for the sinks' detached threads (their waits should be
    // cancelled first) and ends the peers' request threads, so that the instance normally goes
    // here, with the last copy. The factory's own state is never destroyed.
    static void Release();

    // The classes the instance is built from. The Windows layer registers its command sender,
    // notifier and connection manager here before the first GetInstance; tests put fakes in their
    // place. Each call replaces only the creators it is given (an empty function keeps the old one).
    static void SetCreators(SenderCreator sender, NotifierCreator notifier, ManagerCreator manager);

    // Tests: makes `instance` the connection manager without creating anything (also after Release).
    static void SetInstance(std::shared_ptr<IConnectionManager> instance);
    // Tests: drops the instance and every registered creator, and undoes Release.
    static void Reset();
};
