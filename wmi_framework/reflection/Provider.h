// The registry of served classes: each registers, under its WMI class name, the functions that
// enumerate, fetch by key, create and store, and delete its objects, and its static methods. The
// provider object serves every call through the back-end operations below.
#pragma once

#include <boost/any.hpp>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "provider/EventConsumer.h"
#include "reflection/Object.h"

namespace kelvo::wmi::query {
class Expression;
class WQL;
}  // namespace kelvo::wmi::query

namespace kelvo::wmi::reflection {

using ObjectList = std::list<std::shared_ptr<object>>;

struct EnumerableEntry {
    std::wstring className;
    std::function<ObjectList()> enumerate;
};

struct PuttableEntry {
    std::wstring className;
    std::function<std::shared_ptr<object>()> create;
    std::function<void(std::shared_ptr<object>)> put;
};

struct KeyableEntry {
    std::wstring className;
    value_type_enum keyType;
    std::function<std::shared_ptr<object>(boost::any)> get;
};

struct DeletableEntry {
    std::wstring className;
    std::function<void(boost::any)> remove;
};

struct StaticMethodsEntry {
    std::wstring className;
    std::function<MethodTable()> staticMethods;
};

class Provider {
public:
    // The process-wide registry, which the served classes fill during static initialisation.
    static Provider& Instance();

    // A registry of its own (tests).
    Provider() = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    virtual ~Provider() = default;

    // The first registration of a class name stays; later ones change nothing.
    Provider& AddEnumerable(EnumerableEntry entry);
    Provider& AddPuttable(PuttableEntry entry);
    Provider& AddKeyable(KeyableEntry entry);
    Provider& AddDeletable(DeletableEntry entry);
    Provider& AddStaticMethods(StaticMethodsEntry entry);
    Provider& AddEvent(const std::wstring& className);

    // TypeNotFoundException for a class the table does not hold (names match exactly).
    EnumerableEntry GetEnumerable(const std::wstring& className) const;
    PuttableEntry GetPuttable(const std::wstring& className) const;
    KeyableEntry GetKeyable(const std::wstring& className) const;
    DeletableEntry GetDeletable(const std::wstring& className) const;
    StaticMethodsEntry GetStaticMethods(const std::wstring& className) const;
    bool IsEvent(const std::wstring& className) const { return events_.count(className) != 0; }

    ObjectList EnumerateObjects(const std::wstring& className) const;
    // May return an empty pointer.
    std::shared_ptr<object> GetObjectByKey(const std::wstring& className, const std::wstring& keyText) const;
    ObjectList QueryObjects(const query::WQL& query) const;
    static ObjectList FilterObjects(const EnumerableEntry& entry,
                                    const std::shared_ptr<query::Expression>& where);
    std::shared_ptr<object> CreateObjectForPut(const std::wstring& className) const;
    void PutObjectByClass(const std::wstring& className, std::shared_ptr<object> obj) const;
    void DeleteObjectByKey(const std::wstring& className, const std::wstring& keyText) const;
    // The key text of an object path as a value of the class's key type.
    static boost::any ConvertKey(const KeyableEntry& entry, const std::wstring& keyText);

    // The provider objects that take events.
    void AddConsumer(EventConsumer* consumer);
    void RemoveConsumer(EventConsumer* consumer);
    // Sends the event to every consumer in turn; a consumer's exception ends the dispatch.
    void DispatchEvent(const std::wstring& className, object& event);
    // Sends the event to every consumer in turn; a consumer's exception goes to `failed` and the
    // next consumer still gets the event.
    void DispatchEvent(const std::wstring& className, object& event,
                       const std::function<void(std::exception_ptr)>& failed);

private:
    std::vector<EventConsumer*> HoldConsumers();

    std::map<std::wstring, EnumerableEntry> enumerables_;
    std::map<std::wstring, PuttableEntry> puttables_;
    std::map<std::wstring, KeyableEntry> keyables_;
    std::map<std::wstring, DeletableEntry> deletables_;
    std::map<std::wstring, std::wstring> events_;
    std::map<std::wstring, StaticMethodsEntry> staticMethods_;
    std::mutex consumersMutex_;
    std::set<EventConsumer*> consumers_;
};

}  // namespace kelvo::wmi::reflection

namespace kelvo::wmi {

// Fires an event of a served event class to every provider object whose subscriptions take it.
void DispatchEvent(const std::wstring& className, reflection::object& event);
// The same, best effort per provider object: each failure goes to `failed`, the others still deliver.
void DispatchEvent(const std::wstring& className, reflection::object& event,
                   const std::function<void(std::exception_ptr)>& failed);

}  // namespace kelvo::wmi
