#include "topology/ConnectionManagerFactory.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "XDomainProperties/XDomainPropertiesManager.h"
#include "core/DetachedThreads.h"
#include "topology/IApplicationNotifier.h"
#include "topology/IConnectionManager.h"
#include "topology/IController.h"
#include "topology/IP2PDevice.h"
#include "topology/IPort.h"
#include "driver/IControllerCommandSender.h"
#include "core/Trace.h"

namespace {

constexpr const char* kReleased = "ConnectionManagerFactory: the connection manager is being released";

struct FactoryState {
    // Held while an instance is created (and while creators change); guards the creators.
    std::mutex creationMutex;
    // Held only to copy or replace the instance pointer and the released flag.
    std::mutex instanceMutex;
    std::shared_ptr<IConnectionManager> instance;
    // Changes with every change of `instance` (under instanceMutex): a thread's cached reference
    // is used only while the generation it was taken in lasts.
    std::atomic<std::uint64_t> generation{1};
    // Set while Release lets the instance go: no instance is created meanwhile.
    bool released = false;
    ConnectionManagerFactory::SenderCreator senderCreator;
    ConnectionManagerFactory::NotifierCreator notifierCreator;
    ConnectionManagerFactory::ManagerCreator managerCreator;

    std::shared_ptr<IConnectionManager> Load(std::uint64_t* loadedGeneration = nullptr) {
        std::lock_guard<std::mutex> lock(instanceMutex);
        if (loadedGeneration) *loadedGeneration = generation.load(std::memory_order_relaxed);
        return instance;
    }
    bool IsReleased() {
        std::lock_guard<std::mutex> lock(instanceMutex);
        return released;
    }
    std::shared_ptr<IConnectionManager> Exchange(std::shared_ptr<IConnectionManager> value, bool release) {
        std::lock_guard<std::mutex> lock(instanceMutex);
        released = release;
        generation.fetch_add(1, std::memory_order_release);
        return std::exchange(instance, std::move(value));
    }
};

// The instance as this thread last found it. Only a weak reference: the cache never keeps a
// released manager alive, and a manager that is gone is never handed out.
struct CachedInstance {
    std::uint64_t generation = 0;
    std::weak_ptr<IConnectionManager> manager;
};
thread_local CachedInstance t_cached;

// Never destroyed: request threads and detached threads may reach it while the process exits.
FactoryState& State() {
    static FactoryState* state = new FactoryState;
    return *state;
}

// Ends the request threads of every peer of the manager's topology and waits for them.
void StopRequestThreads(IConnectionManager& manager) {
    try {
        for (const auto& [id, controller] : manager.GetControllers()) {
            if (!controller) continue;
            for (const auto& [number, port] : controller->GetPorts()) {
                if (!port || !port->HasP2PDevice()) continue;
                if (auto peer = port->getP2PDevice()) peer->GetPropertiesManager().Stop();
            }
        }
    } catch (const std::exception& e) {
        WppTraceEntryError("ConnectionManagerFactory", "ConnectionManagerFactory::Release", __LINE__,
                           "Failed stopping the request threads: %s", e.what());
    } catch (...) {
        WppTraceEntryError("ConnectionManagerFactory", "ConnectionManagerFactory::Release", __LINE__,
                           "Failed stopping the request threads");
    }
}

}  // namespace

std::shared_ptr<IConnectionManager> ConnectionManagerFactory::GetInstance() {
    FactoryState& state = State();
    // Fast path: no lock while the instance this thread saw last is still the instance.
    if (t_cached.generation == state.generation.load(std::memory_order_acquire)) {
        if (auto cached = t_cached.manager.lock()) return cached;
    }
    std::uint64_t generation = 0;
    if (auto existing = state.Load(&generation)) {
        t_cached = {generation, existing};
        return existing;
    }

    std::lock_guard<std::mutex> creation(state.creationMutex);
    if (auto existing = state.Load()) return existing;
    if (state.IsReleased()) throw std::logic_error(kReleased);

    WppTraceEntryInfo("ConnectionManagerFactory", "ConnectionManagerFactory::GetInstance", __LINE__,
                      "ConnectionManagerFactory creating new IConnectionManager");
    WppTraceEntryInfo("ConnectionManagerFactory", "ConnectionManagerFactory::GetInstance", __LINE__,
                      "ConnectionManagerFactory creating new WindowsConnectionManager");
    if (!state.senderCreator || !state.notifierCreator || !state.managerCreator)
        throw std::logic_error(
            "ConnectionManagerFactory: the connection manager's classes are not registered");
    std::shared_ptr<IControllerCommandSender> sender = state.senderCreator();
    std::shared_ptr<IApplicationNotifier> notifier = state.notifierCreator();
    std::shared_ptr<IConnectionManager> created =
        state.managerCreator(std::move(notifier), std::move(sender));
    if (!created)
        throw std::logic_error("ConnectionManagerFactory: the connection manager creator returned nothing");
    created->InitACL();
    state.Exchange(created, false);
    return created;
}

void ConnectionManagerFactory::Release() {
    FactoryState& state = State();
    std::shared_ptr<IConnectionManager> released;
    {
        std::lock_guard<std::mutex> creation(state.creationMutex);
        released = state.Exchange(nullptr, true);
    }
    if (released) {
        // Until it is gone a caller gets no manager. The threads that hold a copy of it or reach
        // it end before it goes: the sinks' detached threads, then the peers' request threads.
        DetachedThreads::DrainAll();
        StopRequestThreads(*released);
        released.reset();  // outside both locks: the destructor may take time
    }
    std::lock_guard<std::mutex> creation(state.creationMutex);
    state.Exchange(nullptr, false);
}

void ConnectionManagerFactory::SetCreators(SenderCreator sender, NotifierCreator notifier,
                                           ManagerCreator manager) {
    FactoryState& state = State();
    std::lock_guard<std::mutex> creation(state.creationMutex);
    if (sender) state.senderCreator = std::move(sender);
    if (notifier) state.notifierCreator = std::move(notifier);
    if (manager) state.managerCreator = std::move(manager);
}

void ConnectionManagerFactory::SetInstance(std::shared_ptr<IConnectionManager> instance) {
    FactoryState& state = State();
    std::shared_ptr<IConnectionManager> previous;
    {
        std::lock_guard<std::mutex> creation(state.creationMutex);
        previous = state.Exchange(std::move(instance), false);
    }
}

void ConnectionManagerFactory::Reset() {
    FactoryState& state = State();
    std::shared_ptr<IConnectionManager> previous;
    SenderCreator sender;
    NotifierCreator notifier;
    ManagerCreator manager;
    {
        std::lock_guard<std::mutex> creation(state.creationMutex);
        previous = state.Exchange(nullptr, false);
        sender.swap(state.senderCreator);
        notifier.swap(state.notifierCreator);
        manager.swap(state.managerCreator);
    }
}
