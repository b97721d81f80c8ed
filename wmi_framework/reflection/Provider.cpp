#include "reflection/Provider.h"

#include <boost/lexical_cast.hpp>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "provider/WmiException.h"
#include "query/Evaluate.h"
#include "query/WQL.h"

namespace kelvo::wmi::reflection {
namespace {

template <class Entry>
const Entry& Lookup(const std::map<std::wstring, Entry>& table, const std::wstring& className) {
    auto it = table.find(className);
    if (it == table.end()) throw TypeNotFoundException();
    return it->second;
}

template <class T>
T Lexical(const std::wstring& text) {
    try {
        if constexpr (std::is_same_v<T, unsigned short>) {
            // Boost parses a short after promoting it to int, which overflows on long digit strings
            // ("0000001615"): the magnitude is parsed at full width, with Boost's rules kept (a sign,
            // a negative value taken modulo 2^16, a magnitude over 65535 refused).
            const bool negative = !text.empty() && text[0] == L'-';
            const auto magnitude = boost::lexical_cast<unsigned long long>(negative ? text.substr(1) : text);
            if (magnitude > std::numeric_limits<unsigned short>::max() ||
                (negative && text.size() > 1 && text[1] == L'-'))
                throw InvalidValueType();
            return static_cast<unsigned short>(negative ? 0u - magnitude : magnitude);
        } else {
            return boost::lexical_cast<T>(text);
        }
    } catch (const boost::bad_lexical_cast&) {
        throw InvalidValueType();
    }
}

}  // namespace

Provider& Provider::Instance() {
    // Never destroyed: provider objects released during process exit still leave its consumer set.
    static Provider* registry = new Provider;
    return *registry;
}

Provider& Provider::AddEnumerable(EnumerableEntry entry) {
    std::wstring name = entry.className;
    enumerables_.emplace(std::move(name), std::move(entry));
    return *this;
}
Provider& Provider::AddPuttable(PuttableEntry entry) {
    std::wstring name = entry.className;
    puttables_.emplace(std::move(name), std::move(entry));
    return *this;
}
Provider& Provider::AddKeyable(KeyableEntry entry) {
    std::wstring name = entry.className;
    keyables_.emplace(std::move(name), std::move(entry));
    return *this;
}
Provider& Provider::AddDeletable(DeletableEntry entry) {
    std::wstring name = entry.className;
    deletables_.emplace(std::move(name), std::move(entry));
    return *this;
}
Provider& Provider::AddStaticMethods(StaticMethodsEntry entry) {
    std::wstring name = entry.className;
    staticMethods_.emplace(std::move(name), std::move(entry));
    return *this;
}
Provider& Provider::AddEvent(const std::wstring& className) {
    events_.emplace(className, className);
    return *this;
}

EnumerableEntry Provider::GetEnumerable(const std::wstring& className) const {
    return Lookup(enumerables_, className);
}
PuttableEntry Provider::GetPuttable(const std::wstring& className) const {
    return Lookup(puttables_, className);
}
KeyableEntry Provider::GetKeyable(const std::wstring& className) const {
    return Lookup(keyables_, className);
}
DeletableEntry Provider::GetDeletable(const std::wstring& className) const {
    return Lookup(deletables_, className);
}
StaticMethodsEntry Provider::GetStaticMethods(const std::wstring& className) const {
    return Lookup(staticMethods_, className);
}

ObjectList Provider::EnumerateObjects(const std::wstring& className) const {
    return Lookup(enumerables_, className).enumerate();
}

std::shared_ptr<object> Provider::GetObjectByKey(const std::wstring& className,
                                                 const std::wstring& keyText) const {
    KeyableEntry entry = GetKeyable(className);
    return entry.get(ConvertKey(entry, keyText));
}

ObjectList Provider::QueryObjects(const query::WQL& query) const {
    return FilterObjects(Lookup(enumerables_, query.GetClassName()), query.GetWhere());
}

ObjectList Provider::FilterObjects(const EnumerableEntry& entry,
                                   const std::shared_ptr<query::Expression>& where) {
    ObjectList all = entry.enumerate();
    ObjectList out;
    query::ExpressionEvaluator matches(*where);
    for (auto it = all.begin(); it != all.end();) {
        auto next = std::next(it);
        if (matches(**it)) out.splice(out.end(), all, it);  // moves the node, keeps the order
        it = next;
    }
    return out;
}

std::shared_ptr<object> Provider::CreateObjectForPut(const std::wstring& className) const {
    return GetPuttable(className).create();
}

void Provider::PutObjectByClass(const std::wstring& className, std::shared_ptr<object> obj) const {
    GetPuttable(className).put(std::move(obj));
}

void Provider::DeleteObjectByKey(const std::wstring& className, const std::wstring& keyText) const {
    boost::any key = ConvertKey(GetKeyable(className), keyText);
    GetDeletable(className).remove(std::move(key));
}

boost::any Provider::ConvertKey(const KeyableEntry& entry, const std::wstring& keyText) {
    switch (entry.keyType) {
        case type_bool:
            return Lexical<bool>(keyText);
        case type_int:
            return Lexical<int>(keyText);
        case type_uint:
            return Lexical<unsigned int>(keyText);
        case type_wstring:
            return keyText;
        case type_uint64:
            return Lexical<unsigned long long>(keyText);
        case type_uchar:
            return static_cast<unsigned char>(Lexical<unsigned short>(keyText) & 0xFFu);
        default:
            throw WMIFailure(L"Unsupported key value type!");
    }
}

void Provider::AddConsumer(EventConsumer* consumer) {
    std::lock_guard<std::mutex> lock(consumersMutex_);
    consumers_.insert(consumer);
}

void Provider::RemoveConsumer(EventConsumer* consumer) {
    std::lock_guard<std::mutex> lock(consumersMutex_);
    consumers_.erase(consumer);
}

std::vector<EventConsumer*> Provider::HoldConsumers() {
    // Each consumer is held by a reference of its own while Send runs outside the lock, so a
    // consumer that blocks in its delivery holds up neither subscriptions nor its own release.
    std::vector<EventConsumer*> held;
    std::lock_guard<std::mutex> lock(consumersMutex_);
    held.reserve(consumers_.size());
    for (EventConsumer* c : consumers_)
        if (c->TryAddConsumerRef()) held.push_back(c);
    return held;
}

namespace {

// The consumers a dispatch holds, handed out in turn. Each one's reference is released when the next
// is taken, and whatever is still held is released when the dispatch leaves, on every path.
class HeldConsumers {
public:
    explicit HeldConsumers(std::vector<EventConsumer*> held) : held_(std::move(held)) {}
    HeldConsumers(const HeldConsumers&) = delete;
    HeldConsumers& operator=(const HeldConsumers&) = delete;
    ~HeldConsumers() { ReleaseUpTo(held_.size()); }
    // The next consumer, or nullptr after the last; the one handed out before is released first.
    EventConsumer* Next() {
        ReleaseUpTo(next_);
        return next_ < held_.size() ? held_[next_++] : nullptr;
    }

private:
    void ReleaseUpTo(std::size_t end) {
        for (; released_ < end; ++released_) held_[released_]->ReleaseConsumerRef();
    }
    std::vector<EventConsumer*> held_;
    std::size_t next_ = 0;      // the next one to hand out
    std::size_t released_ = 0;  // those before it are released
};

}  // namespace

void Provider::DispatchEvent(const std::wstring& className, object& event,
                             const std::function<void(std::exception_ptr)>& failed) {
    HeldConsumers held(HoldConsumers());
    while (EventConsumer* c = held.Next()) {
        try {
            c->Send(className, event);
        } catch (...) {
            failed(std::current_exception());
        }
    }
}

void Provider::DispatchEvent(const std::wstring& className, object& event) {
    HeldConsumers held(HoldConsumers());
    while (EventConsumer* c = held.Next()) c->Send(className, event);
}

}  // namespace kelvo::wmi::reflection

namespace kelvo::wmi {

void DispatchEvent(const std::wstring& className, reflection::object& event) {
    reflection::Provider::Instance().DispatchEvent(className, event);
}

void DispatchEvent(const std::wstring& className, reflection::object& event,
                   const std::function<void(std::exception_ptr)>& failed) {
    reflection::Provider::Instance().DispatchEvent(className, event, failed);
}

}  // namespace kelvo::wmi
