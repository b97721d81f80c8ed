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
    // At process exit: drops the instance and lets it go with its threads. Until it is gone,
    // GetInstance throws std::logic_error (a caller gets no manager, neither the old one nor a
    // new one); the sinks' detached threads are waited for (their waits should be cancelled
    // first) and the peers' request threads are stopped, so the instance normally goes here, with
    // the last copy. A later GetInstance builds a new one. The factory's own state is never
    // destroyed, so threads running at exit still find it.
    static void Release();

    // The classes the instance is built from. The Windows layer registers its command sender,
    // notifier and connection manager here before the first GetInstance; tests put fakes in their
    // place. Each call replaces only the creators it is given (an empty function keeps the old one).
    static void SetCreators(SenderCreator sender, NotifierCreator notifier, ManagerCreator manager);

    // Tests: makes `instance` the connection manager without creating anything.
    static void SetInstance(std::shared_ptr<IConnectionManager> instance);
    // Tests: drops the instance and every registered creator.
    static void Reset();
};
