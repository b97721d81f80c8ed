// Namespaces, classes, stored instances and the WQL view of objects.
#include "core.h"

namespace platform::wmi {

// Turns a namespace path into one canonical spelling: leading separators are dropped and each '/'
// becomes '\'. "//root/cimv2" gives "root\cimv2". An empty string is the failure result, which
// FindNamespace and CreateNamespace test for before they use the name. Letter case is kept; the
// map keys are folded separately.
std::wstring NormalizeNamespace(std::wstring_view name) {
    std::wstring out;
    std::size_t i = 0;
    while (i < name.size() && (name[i] == L'\\' || name[i] == L'/')) ++i;
    for (; i < name.size(); ++i) {
        wchar_t c = name[i] == L'/' ? L'\\' : name[i];
        // Two separators in a row would mean an empty component, so "root//cimv2" is refused
        // rather than collapsed.
        if (c == L'\\' && (out.empty() || out.back() == L'\\')) return {};
        out.push_back(c);
    }
    // A trailing separator also leaves an empty last component, so "root\" fails.
    if (!out.empty() && out.back() == L'\\') return {};
    return out;
}

namespace {

// The class is marked abstract, which makes PutStored refuse instances of it. The base pointer is
// passed on to FinishClass, so the base must already be finished itself.
ClassPtr SystemClass(const std::wstring& nspace, const std::wstring& name, const ClassDef* base,
                     std::vector<PropertyDef> props = {}) {
    auto c = std::make_shared<ClassDef>();
    c->name = name;
    c->nspace = nspace;
    c->abstract = true;
    c->properties = std::move(props);
    std::string ignored;
    FinishClass(*c, base, ignored);
    return c;
}

// Each class is built from the one before, so the order of these calls matters. Takes no lock
// itself: CreateNamespace calls it with mutex_ held.
void AddSystemClasses(Namespace& ns) {
    auto system = SystemClass(ns.name, L"__SystemClass", nullptr);
    auto related = SystemClass(ns.name, L"__IndicationRelated", system.get());
    PropertyDef sd;
    sd.name = L"SECURITY_DESCRIPTOR";
    sd.type = CIM_UINT8 | CIM_FLAG_ARRAY;
    PropertyDef created;
    created.name = L"TIME_CREATED";
    created.type = CIM_UINT64;
    auto event = SystemClass(ns.name, L"__Event", related.get(), {sd, created});
    auto extrinsic = SystemClass(ns.name, L"__ExtrinsicEvent", event.get());
    // Keys are folded names, matching the lookup in FindClass, while the class keeps its own
    // spelling in name.
    for (const auto& c : {system, related, event, extrinsic}) ns.classes[FoldName(c->name)] = c;
}

}  // namespace

Core::Core(Machine& machine) : machine_(&machine) {
    for (const wchar_t* n : {L"root", L"root\\default", L"root\\cimv2", L"root\\wmi"}) CreateNamespace(n);
}

Core::~Core() {
    Shutdown();
}

// Without a machine the name falls back to ".", the usual WMI notation for the local computer.
std::wstring Core::ServerName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return machine_ ? machine_->ComputerName() : std::wstring(L".");
}

// Locks mutex_ itself, and std::mutex is not recursive, so callers must call this before they take
// the lock. The returned pointer keeps the namespace alive, but reading its classes or instances
// needs mutex_ again.
std::shared_ptr<Namespace> Core::FindNamespace(std::wstring_view name) {
    std::wstring n = NormalizeNamespace(name);
    if (n.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = namespaces_.find(FoldName(n));
    return it == namespaces_.end() ? nullptr : it->second;
}

// Creates the namespace together with each missing ancestor and returns the innermost one. Levels
// that exist are left untouched, so repeating a call returns the same object. An invalid name
// gives null.
std::shared_ptr<Namespace> Core::CreateNamespace(std::wstring_view name) {
    std::wstring n = NormalizeNamespace(name);
    if (n.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Namespace> last;
    std::size_t pos = 0;
    while (true) {
        std::size_t e = n.find(L'\\', pos);
        // For "root\cimv2" the first pass finds the separator at 4 and handles "root"; the second
        // finds none, and substr with npos yields the whole name.
        std::wstring prefix = n.substr(0, e);
        auto& slot = namespaces_[FoldName(prefix)];
        // operator[] has just inserted a null pointer if the key was new, so a null slot means
        // this level has to be filled in.
        if (!slot) {
            slot = std::make_shared<Namespace>();
            slot->name = prefix;
            AddSystemClasses(*slot);
        }
        last = slot;
        if (e == std::wstring::npos) break;
        pos = e + 1;
    }
    return last;
}

// The result is shared ownership, so a class stays usable for its holder after CommitClasses has
// put another definition under the same name.
ClassPtr Core::FindClass(std::wstring_view nspace, std::wstring_view className) {
    auto ns = FindNamespace(nspace);
    if (!ns) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ns->classes.find(FoldName(className));
    return it == ns->classes.end() ? nullptr : it->second;
}

// Returns a snapshot taken under the lock; an unknown namespace gives an empty list, the same as
// one without classes.
std::vector<ClassPtr> Core::Classes(std::wstring_view nspace) {
    std::vector<ClassPtr> out;
    auto ns = FindNamespace(nspace);
    if (!ns) return out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, cls] : ns->classes) out.push_back(cls);
    return out;
}

// Adds or replaces classes, creating their namespaces as needed; with two entries of one name the
// later wins. Stored instances are not touched and go on using the definition their own cls points
// to.
void Core::CommitClasses(const std::vector<ClassPtr>& classes) {
    for (const auto& c : classes) {
        auto ns = CreateNamespace(c->nspace);
        std::lock_guard<std::mutex> lock(mutex_);
        ns->classes[FoldName(c->name)] = c;
    }
}

// Inserts or replaces an instance, identified by its relative path within its class. The store
// keeps the very object passed in, not a copy, whereas GetStored and EnumStored hand out copies.
HRESULT Core::PutStored(const std::wstring& nspace, std::shared_ptr<ObjectData> instance, LONG flags) {
    auto ns = FindNamespace(nspace);
    if (!ns) return WBEM_E_INVALID_NAMESPACE;
    const ClassDef& cls = *instance->cls;
    if (cls.abstract) return WBEM_E_INVALID_OPERATION;
    // A singleton needs no key to be told apart. Other classes must have at least one key
    // property, and each key must hold a value.
    if (!cls.singleton) {
        if (!cls.HasKeys()) return WBEM_E_INVALID_OPERATION;
        for (std::size_t i = 0; i < cls.properties.size(); ++i)
            if (cls.properties[i].key && instance->values[i].IsNull()) return WBEM_E_ILLEGAL_NULL;
    }
    auto rel = instance->RelPath();
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = ns->instances[FoldName(cls.name)];
    for (auto& existing : list) {
        if (existing->RelPath() && rel && SameName(*existing->RelPath(), *rel)) {
            if (flags & WBEM_FLAG_CREATE_ONLY) return WBEM_E_ALREADY_EXISTS;
            // Replacing in place keeps the instance's position in the list, and so its place in
            // enumeration.
            existing = std::move(instance);
            return WBEM_S_NO_ERROR;
        }
    }
    // No instance has this path here, so an update-only request fails, while a create-only or
    // plain request goes on to append.
    if (flags & WBEM_FLAG_UPDATE_ONLY) return WBEM_E_NOT_FOUND;
    list.push_back(std::move(instance));
    return WBEM_S_NO_ERROR;
}

// On a match, out receives a private copy, so changes to it reach the store only through
// PutStored. On failure out is left as it was.
HRESULT Core::GetStored(const std::wstring& nspace, const ObjectPath& path, const ClassPtr& cls,
                        std::shared_ptr<ObjectData>& out) {
    auto ns = FindNamespace(nspace);
    if (!ns) return WBEM_E_INVALID_NAMESPACE;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ns->instances.find(FoldName(cls->name));
    if (it == ns->instances.end()) {
        // No list exists for this class, but the path is still run against a row of null values,
        // one per property. A path that MatchKeys rejects thus reports its own error instead of
        // "not found".
        bool ignored = false;
        HRESULT hr = MatchKeys(path, *cls, std::vector<CimValue>(cls->properties.size()), ignored);
        return FAILED(hr) ? hr : WBEM_E_NOT_FOUND;
    }
    for (const auto& inst : it->second) {
        bool match = false;
        HRESULT hr = MatchKeys(path, *inst->cls, inst->values, match);
        // An error from MatchKeys ends the search at once and is passed on, not treated as a
        // mismatch.
        if (FAILED(hr)) return hr;
        if (match) {
            out = std::make_shared<ObjectData>(*inst);
            return WBEM_S_NO_ERROR;
        }
    }
    return WBEM_E_NOT_FOUND;
}

HRESULT Core::DeleteStored(const std::wstring& nspace, const ObjectPath& path, const ClassPtr& cls) {
    auto ns = FindNamespace(nspace);
    if (!ns) return WBEM_E_INVALID_NAMESPACE;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ns->instances.find(FoldName(cls->name));
    if (it == ns->instances.end()) return WBEM_E_NOT_FOUND;
    auto& list = it->second;
    for (auto i = list.begin(); i != list.end(); ++i) {
        bool match = false;
        HRESULT hr = MatchKeys(path, *(*i)->cls, (*i)->values, match);
        if (FAILED(hr)) return hr;
        if (match) {
            // Erasing invalidates the loop iterator, so the function must return right after it.
            list.erase(i);
            return WBEM_S_NO_ERROR;
        }
    }
    return WBEM_E_NOT_FOUND;
}

// Lists are filed by exact class name, so instances of derived classes sit in other lists. That is
// why every list is scanned and filtered with DerivesFrom.
std::vector<std::shared_ptr<ObjectData>> Core::EnumStored(const std::wstring& nspace, const ClassPtr& cls) {
    std::vector<std::shared_ptr<ObjectData>> out;
    auto ns = FindNamespace(nspace);
    if (!ns) return out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, list] : ns->instances)
        for (const auto& inst : list)
            if (inst->cls->DerivesFrom(cls->name)) out.push_back(std::make_shared<ObjectData>(*inst));
    return out;
}

// Gives callers with the same sink the same strand for as long as somebody holds it. The map keeps
// weak pointers only, so the caller must hold on to the result. Expired entries are swept out on
// each call, which keeps the map from growing.
std::shared_ptr<Strand> Core::StrandFor(IWbemObjectSink* sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = strands_.begin(); it != strands_.end();) {
        if (it->second.expired())
            it = strands_.erase(it);
        else
            ++it;
    }
    auto& slot = strands_[sink];
    // The last owner can let go between the sweep and this point, so the pointer is locked and
    // tested again.
    if (auto s = slot.lock()) return s;
    auto s = std::make_shared<Strand>(pool_.state());
    slot = s;
    return s;
}

// ---- WQL view ----------------------------------------------------------------------------------

namespace {

// Converts a property value for the query evaluator. False means the type has no WQL counterpart;
// a null value succeeds with a default Value, whatever its type.
bool ToWqlValue(CIMTYPE type, const CimValue& v, wql::Value& out) {
    using K = wql::Value::Kind;
    out = wql::Value{};
    if (v.IsNull()) return true;
    // Arrays carry only their kind; the elements are not passed on.
    if (v.shape == CimValue::Shape::Array) {
        out.kind = K::Array;
        return true;
    }
    const Scalar& s = v.scalar;
    switch (type & ~CIM_FLAG_ARRAY) {
        case CIM_SINT8:
        case CIM_SINT16:
        case CIM_SINT32:
        case CIM_SINT64:
            out.kind = K::Signed;
            // If the variant holds some other alternative, the result is 0 instead of an exception
            // from std::get. The cases below do likewise.
            out.i = std::get_if<std::int64_t>(&s) ? std::get<std::int64_t>(s) : 0;
            return true;
        case CIM_UINT8:
        case CIM_UINT16:
        case CIM_UINT32:
        case CIM_UINT64:
        case CIM_CHAR16:
            out.kind = K::Unsigned;
            out.u = std::get_if<std::uint64_t>(&s) ? std::get<std::uint64_t>(s) : 0;
            return true;
        case CIM_REAL32:
        case CIM_REAL64:
            out.kind = K::Real;
            out.r = std::get_if<double>(&s) ? std::get<double>(s) : 0;
            return true;
        case CIM_BOOLEAN:
            out.kind = K::Bool;
            out.b = std::get_if<bool>(&s) && std::get<bool>(s);
            return true;
        case CIM_STRING:
        case CIM_DATETIME:
        case CIM_REFERENCE:
            out.kind = (type & ~CIM_FLAG_ARRAY) == CIM_STRING     ? K::String
                       : (type & ~CIM_FLAG_ARRAY) == CIM_DATETIME ? K::DateTime
                                                                  : K::Reference;
            if (const auto* t = std::get_if<std::wstring>(&s)) out.s = *t;
            return true;
        case CIM_OBJECT:
            out.kind = K::Object;
            return true;
        default:
            return false;
    }
}

// The value a qualified name leads to; computed system properties are kept in `computed`.
const CimValue* Resolve(const ObjectData& root, const wql::Name& name, CIMTYPE& type,
                        std::vector<std::unique_ptr<CimValue>>& computed) {
    // Walks the name part by part. For "a.b", property a is found in the root, its embedded object
    // becomes d, and b is then looked up there.
    const ObjectData* d = &root;
    const CimValue* value = nullptr;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (IsSystemPropertyName(name[i])) {
            auto sys = SystemProperty(*d, name[i]);
            if (!sys) return nullptr;
            type = sys->first;
            // Each computed value gets its own heap allocation, so pointers to earlier ones stay
            // valid when the vector grows.
            computed.push_back(std::make_unique<CimValue>(std::move(sys->second)));
            value = computed.back().get();
        } else {
            std::size_t index = 0;
            const PropertyDef* p = d->cls->FindProperty(name[i], &index);
            if (!p) return nullptr;
            type = p->type;
            value = &d->values[index];
        }
        if (i + 1 < name.size()) {
            // Embedded objects belong to their parent's values, which outlive the evaluation.
            const ObjectSnapshot* o = value->shape == CimValue::Shape::Single
                                          ? std::get_if<ObjectSnapshot>(&value->scalar)
                                          : nullptr;
            // A part that others follow must be a single, non-null embedded object; a scalar,
            // array or null makes the whole name unresolved.
            if (!o || !*o) return nullptr;
            d = o->get();
        }
    }
    return value;
}

}  // namespace

// False means the name is empty, does not resolve, or has an unmapped type. A property that exists
// but is null returns true.
bool ObjectSource::Lookup(const wql::Name& name, wql::Value& out) const {
    CIMTYPE type = 0;
    const CimValue* value = name.empty() ? nullptr : Resolve(data_, name, type, computed_);
    return value && ToWqlValue(type, *value, out);
}

// Tests the class of the embedded object the name leads to, not of the root object. Null values
// and arrays give false.
bool ObjectSource::IsA(const wql::Name& name, std::wstring_view className) const {
    CIMTYPE type = 0;
    const CimValue* value = name.empty() ? nullptr : Resolve(data_, name, type, computed_);
    if (!value || value->shape != CimValue::Shape::Single) return false;
    const ObjectSnapshot* o = std::get_if<ObjectSnapshot>(&value->scalar);
    return o && *o && (*o)->cls->DerivesFrom(className);
}

// Checks a query's names against the class before there is an object. Only the first part is
// tested, since the class of an embedded object is known only from the value: "a.b" passes if a
// exists, and Resolve settles b per object.
bool QueryNamesExist(const wql::Query& query, const ClassDef& cls) {
    auto known = [&](const wql::Name& n) {
        if (n.empty()) return true;
        if (IsSystemPropertyName(n[0])) {
            for (const auto& s : SystemPropertyNames())
                if (SameName(s, n[0])) return true;
            return false;
        }
        return cls.FindProperty(n[0]) != nullptr;
    };
    for (const auto& n : query.select)
        if (!known(n)) return false;
    for (const auto& t : query.where) {
        // Only expression tokens are examined for names, and the shape bits tell which side holds
        // a property name rather than something else.
        if (t.type != WMIQ_RPN_TOKEN_EXPRESSION) continue;
        if ((t.shape & WMIQ_RPN_LEFT_PROPERTY_NAME) && !known(t.left)) return false;
        if ((t.shape & WMIQ_RPN_RIGHT_PROPERTY_NAME) && !known(t.right)) return false;
    }
    return true;
}

}  // namespace platform::wmi
