#include "object.h"

#include <algorithm>
#include <sstream>

namespace platform::wmi {

// Pushes one default per property in declaration order, so values[i] belongs to
// cls->properties[i]. The rest of the code indexes values by property position without a bounds
// check and relies on this.
std::shared_ptr<ObjectData> ObjectData::ClassObject(const ClassPtr& cls, std::wstring server) {
    auto d = std::make_shared<ObjectData>();
    d->cls = cls;
    d->isClass = true;
    d->server = std::move(server);
    d->values.reserve(cls->properties.size());
    for (const auto& p : cls->properties) d->values.push_back(p.defaultValue);
    return d;
}

// Starts from the class record, so an instance begins with the class defaults; only isClass
// differs, and RelPath, __GENUS, GetMethod and the text form branch on it.
std::shared_ptr<ObjectData> ObjectData::Instance(const ClassPtr& cls, std::wstring server) {
    auto d = ClassObject(cls, std::move(server));
    d->isClass = false;
    return d;
}

// The form follows the type the scalar holds, not the declared type of the property. Reader::Value
// in path.cpp undoes the string escapes. Values that are neither text, boolean nor integer give an
// empty string.
std::wstring FormatKeyValue(const PropertyDef& property, const CimValue& value) {
    const Scalar& s = value.scalar;
    if (const auto* text = std::get_if<std::wstring>(&s)) {
        std::wstring out = L"\"";
        for (wchar_t c : *text) {
            if (c == L'"' || c == L'\\') out.push_back(L'\\');
            out.push_back(c);
        }
        out.push_back(L'"');
        return out;
    }
    if (const auto* b = std::get_if<bool>(&s)) return *b ? L"TRUE" : L"FALSE";
    if (const auto* u = std::get_if<std::uint64_t>(&s)) return std::to_wstring(*u);
    if (const auto* i = std::get_if<std::int64_t>(&s)) return std::to_wstring(*i);
    (void)property;
    return L"";
}

std::optional<std::wstring> ObjectData::RelPath() const {
    if (isClass) return cls->name;
    if (cls->projection) return std::nullopt;
    if (cls->singleton) return cls->name + L"=@";
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < cls->properties.size(); ++i)
        if (cls->properties[i].key) keys.push_back(i);
    if (keys.empty()) return std::nullopt;
    std::sort(keys.begin(), keys.end(), [&](std::size_t a, std::size_t b) {
        return FoldName(cls->properties[a].name) < FoldName(cls->properties[b].name);
    });
    std::wstring out = cls->name + L".";
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const CimValue& v = values[keys[k]];
        if (v.shape != CimValue::Shape::Single) return std::nullopt;
        if (k) out += L",";
        out += cls->properties[keys[k]].name + L"=" + FormatKeyValue(cls->properties[keys[k]], v);
    }
    return out;
}

// With server PC, namespace root\cimv2 and relative path Disk.Id=1 the result is
// \\PC\root\cimv2:Disk.Id=1. A class without a namespace yields nothing, even if RelPath succeeds.
std::optional<std::wstring> ObjectData::Path() const {
    auto rel = RelPath();
    if (!rel || cls->nspace.empty()) return std::nullopt;
    return L"\\\\" + server + L"\\" + cls->nspace + L":" + *rel;
}

const std::vector<std::wstring>& SystemPropertyNames() {
    static const std::vector<std::wstring> names = {
        L"__GENUS",          L"__CLASS",      L"__SUPERCLASS", L"__DYNASTY",   L"__RELPATH",
        L"__PROPERTY_COUNT", L"__DERIVATION", L"__SERVER",     L"__NAMESPACE", L"__PATH"};
    return names;
}

bool IsSystemPropertyName(std::wstring_view name) {
    return name.size() >= 2 && name[0] == L'_' && name[1] == L'_';
}

std::optional<std::pair<CIMTYPE, CimValue>> SystemProperty(const ObjectData& d, std::wstring_view name) {
    auto text = [](std::optional<std::wstring> s) { return s ? CimValue::Of(std::move(*s)) : CimValue{}; };
    const ClassDef& c = *d.cls;
    if (SameName(name, L"__GENUS"))
        return std::make_pair(CIM_SINT32,
                              CimValue::Of(std::int64_t{d.isClass ? WBEM_GENUS_CLASS : WBEM_GENUS_INSTANCE}));
    if (SameName(name, L"__CLASS")) return std::make_pair(CIM_STRING, CimValue::Of(c.name));
    if (SameName(name, L"__SUPERCLASS"))
        return std::make_pair(CIM_STRING, c.superclass.empty() ? CimValue{} : CimValue::Of(c.superclass));
    if (SameName(name, L"__DYNASTY"))
        return std::make_pair(CIM_STRING, CimValue::Of(c.derivation.empty() ? c.name : c.derivation.back()));
    if (SameName(name, L"__RELPATH")) return std::make_pair(CIM_STRING, text(d.RelPath()));
    if (SameName(name, L"__PROPERTY_COUNT"))
        return std::make_pair(CIM_SINT32, CimValue::Of(static_cast<std::int64_t>(c.properties.size())));
    if (SameName(name, L"__DERIVATION")) {
        CimValue v;
        v.shape = CimValue::Shape::Array;
        for (const auto& a : c.derivation) v.array.emplace_back(a);
        return std::make_pair(CIM_STRING | CIM_FLAG_ARRAY, v);
    }
    if (SameName(name, L"__SERVER"))
        return std::make_pair(CIM_STRING, c.projection ? CimValue{} : CimValue::Of(d.server));
    if (SameName(name, L"__NAMESPACE"))
        return std::make_pair(CIM_STRING,
                              c.nspace.empty() || c.projection ? CimValue{} : CimValue::Of(c.nspace));
    if (SameName(name, L"__PATH")) return std::make_pair(CIM_STRING, text(d.Path()));
    return std::nullopt;
}

ClassPtr ProjectedClass(const ClassDef& cls, const std::vector<std::vector<std::wstring>>& select) {
    auto out = std::make_shared<ClassDef>(cls);
    out->projection = true;
    out->properties.clear();
    for (const auto& p : cls.properties) {
        bool named = std::any_of(select.begin(), select.end(),
                                 [&](const auto& n) { return !n.empty() && SameName(n[0], p.name); });
        if (named) out->properties.push_back(p);
    }
    out->BuildIndex();
    return out;
}

std::shared_ptr<ObjectData> Project(const ObjectData& object, const ClassPtr& projected) {
    auto out = std::make_shared<ObjectData>();
    out->cls = projected;
    out->server = object.server;
    out->values.reserve(projected->properties.size());
    for (const auto& p : projected->properties) {
        std::size_t index = 0;
        out->values.push_back(object.cls->FindProperty(p.name, &index) ? object.values[index] : CimValue{});
    }
    return out;
}

IWbemClassObject* NewClassObject(std::shared_ptr<ObjectData> data) {
    return new ClassObjectImpl(std::move(data));
}

std::shared_ptr<ObjectData> SnapshotOf(IUnknown* object) {
    if (!object) return nullptr;
    IWbemObjectAccess_* access = nullptr;
    if (FAILED(object->QueryInterface(IWbemObjectAccess_::kIID, reinterpret_cast<void**>(&access))) ||
        !access)
        return nullptr;
    auto snap = access->Snapshot();
    access->Release();
    return snap;
}

std::shared_ptr<ObjectData> ClassObjectImpl::Snapshot() {
    std::lock_guard<ObjectLock> lock(lock_);
    return std::make_shared<ObjectData>(*data_);
}

HRESULT ClassObjectImpl::Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) {
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<ObjectLock> lock(lock_);
    std::wstring_view name(wszName);
    if (IsSystemPropertyName(name)) {
        auto sys = SystemProperty(*data_, name);
        if (!sys) return WBEM_E_NOT_FOUND;
        if (pVal) {
            HRESULT hr = ToVariant(sys->first, sys->second, pVal);
            if (FAILED(hr)) return hr;
        }
        if (pType) *pType = sys->first;
        if (plFlavor) *plFlavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
        return WBEM_S_NO_ERROR;
    }
    std::size_t index = 0;
    const PropertyDef* p = data_->cls->FindProperty(name, &index);
    if (!p) return WBEM_E_NOT_FOUND;
    if (pVal) {
        HRESULT hr = ToVariant(p->type, data_->values[index], pVal);
        if (FAILED(hr)) return hr;
    }
    if (pType) *pType = p->type;
    if (plFlavor)
        *plFlavor =
            SameName(p->origin, data_->cls->name) ? WBEM_FLAVOR_ORIGIN_LOCAL : WBEM_FLAVOR_ORIGIN_PROPAGATED;
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObjectImpl::Put(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE Type) {
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    std::wstring_view name(wszName);
    if (IsSystemPropertyName(name)) return WBEM_E_READ_ONLY;
    // The class never changes, so the value (which may read another object, or this one) is
    // converted before the lock is taken.
    std::size_t index = 0;
    const PropertyDef* p = data_->cls->FindProperty(name, &index);
    if (!p) return WBEM_E_NOT_FOUND;
    if (Type != 0 && Type != p->type) return WBEM_E_TYPE_MISMATCH;
    CimValue value;
    if (pVal) {
        HRESULT hr = FromVariant(p->type, *pVal, value);
        if (FAILED(hr)) return hr;
    }
    std::lock_guard<ObjectLock> lock(lock_);
    data_->values[index] = std::move(value);
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObjectImpl::Delete(LPCWSTR wszName) {
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    if (IsSystemPropertyName(wszName)) return WBEM_E_SYSTEM_PROPERTY;
    std::lock_guard<ObjectLock> lock(lock_);
    std::size_t index = 0;
    const PropertyDef* p = data_->cls->FindProperty(wszName, &index);
    if (!p) return WBEM_E_NOT_FOUND;
    data_->values[index] = p->defaultValue;
    return WBEM_S_RESET_TO_DEFAULT;
}

namespace {

bool QualifierEquals(const Qualifier& q, const VARIANT* expected) {
    if (!expected) return false;
    CimValue v;
    CIMTYPE t = CimTypeOfVariant(expected->vt);
    if (t == CIM_ILLEGAL || FAILED(FromVariant(t, *expected, v))) return false;
    if (v.shape != q.value.shape || v.shape != CimValue::Shape::Single) return false;
    const Scalar& a = v.scalar;
    const Scalar& b = q.value.scalar;
    if (const auto* s = std::get_if<std::wstring>(&a)) {
        const auto* t2 = std::get_if<std::wstring>(&b);
        return t2 && SameName(*s, *t2);
    }
    auto asDouble = [](const Scalar& x, double& out) {
        if (const auto* i = std::get_if<std::int64_t>(&x))
            out = static_cast<double>(*i);
        else if (const auto* u = std::get_if<std::uint64_t>(&x))
            out = static_cast<double>(*u);
        else if (const auto* d = std::get_if<double>(&x))
            out = *d;
        else if (const auto* bo = std::get_if<bool>(&x))
            out = *bo ? 1 : 0;
        else
            return false;
        return true;
    };
    double x = 0, y = 0;
    return asDouble(a, x) && asDouble(b, y) && x == y;
}

// Names selected by GetNames / BeginEnumeration flags.
HRESULT SelectNames(const ObjectData& d, LPCWSTR qualifierName, LONG flags, const VARIANT* qualifierValue,
                    std::vector<std::wstring>& out) {
    // The condition and the origin are each one code within a masked field and are compared as a
    // whole, while the keys and refs flags are separate bits that can be added to either.
    LONG condition = flags & WBEM_MASK_PRIMARY_CONDITION;
    LONG origin = flags & WBEM_MASK_CONDITION_ORIGIN;
    // A qualifier name and a condition go together: each without the other is refused, so the
    // HasQualifier calls below always get a name.
    if (condition != WBEM_FLAG_ALWAYS && !qualifierName) return WBEM_E_INVALID_PARAMETER;
    if (condition == WBEM_FLAG_ALWAYS && qualifierName) return WBEM_E_INVALID_PARAMETER;
    if (origin != 0 && origin != WBEM_FLAG_LOCAL_ONLY && origin != WBEM_FLAG_PROPAGATED_ONLY &&
        origin != WBEM_FLAG_SYSTEM_ONLY && origin != WBEM_FLAG_NONSYSTEM_ONLY)
        return WBEM_E_INVALID_PARAMETER;
    bool keysOnly = flags & WBEM_FLAG_KEYS_ONLY;
    bool refsOnly = flags & WBEM_FLAG_REFS_ONLY;
    bool system = origin == 0 || origin == WBEM_FLAG_SYSTEM_ONLY;
    // System names carry no qualifiers, key mark or reference type to test here, so they appear
    // only when no such filter is set. They come before the class's own properties.
    if (system && condition == WBEM_FLAG_ALWAYS && !keysOnly && !refsOnly)
        for (const auto& n : SystemPropertyNames()) out.push_back(n);
    // System-only combined with a key or reference filter therefore succeeds with an empty list.
    if (origin == WBEM_FLAG_SYSTEM_ONLY) return WBEM_S_NO_ERROR;
    for (const auto& p : d.cls->properties) {
        bool local = SameName(p.origin, d.cls->name);
        if (origin == WBEM_FLAG_LOCAL_ONLY && !local) continue;
        if (origin == WBEM_FLAG_PROPAGATED_ONLY && local) continue;
        if (keysOnly && !p.key) continue;
        // The array bit is masked out so that an array of references passes the filter too.
        if (refsOnly && (p.type & ~CIM_FLAG_ARRAY) != CIM_REFERENCE) continue;
        if (condition == WBEM_FLAG_ONLY_IF_TRUE && !HasQualifier(p.qualifiers, qualifierName)) continue;
        if (condition == WBEM_FLAG_ONLY_IF_FALSE && HasQualifier(p.qualifiers, qualifierName)) continue;
        // A property passes only if it has the qualifier and the value equals the expected one.
        // With a null expected value nothing passes.
        if (condition == WBEM_FLAG_ONLY_IF_IDENTICAL) {
            const Qualifier* q = FindQualifier(p.qualifiers, qualifierName);
            if (!q || !QualifierEquals(*q, qualifierValue)) continue;
        }
        out.push_back(p.name);
    }
    return WBEM_S_NO_ERROR;
}

}  // namespace

HRESULT ClassObjectImpl::GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                                  SAFEARRAY** pNames) {
    if (!pNames) return WBEM_E_INVALID_PARAMETER;
    *pNames = nullptr;
    std::vector<std::wstring> names;
    {
        std::lock_guard<ObjectLock> lock(lock_);
        HRESULT hr = SelectNames(*data_, wszQualifierName, lFlags, pQualifierVal, names);
        if (FAILED(hr)) return hr;
    }
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
    if (!sa) return WBEM_E_OUT_OF_MEMORY;
    for (std::size_t i = 0; i < names.size(); ++i) {
        LONG index = static_cast<LONG>(i);
        platform::Bstr b(names[i]);
        if (FAILED(SafeArrayPutElement(sa, &index, b.get()))) {
            SafeArrayDestroy(sa);
            return WBEM_E_OUT_OF_MEMORY;
        }
    }
    *pNames = sa;
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObjectImpl::BeginEnumeration(LONG lEnumFlags) {
    if (lEnumFlags & ~(WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_REFS_ONLY | WBEM_MASK_CONDITION_ORIGIN))
        return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<ObjectLock> lock(lock_);
    std::vector<std::wstring> names;
    HRESULT hr = SelectNames(*data_, nullptr, lEnumFlags, nullptr, names);
    if (FAILED(hr)) return hr;
    enumNames_ = std::move(names);
    enumPos_ = 0;
    enumerating_ = true;
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObjectImpl::Next(LONG, BSTR* strName, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) {
    std::wstring name;
    {
        std::lock_guard<ObjectLock> lock(lock_);
        if (!enumerating_) return WBEM_E_UNEXPECTED;
        if (enumPos_ >= enumNames_.size()) return WBEM_S_NO_MORE_DATA;
        name = enumNames_[enumPos_++];
    }
    HRESULT hr = Get(name.c_str(), 0, pVal, pType, plFlavor);
    if (FAILED(hr)) return hr;
    if (strName) *strName = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObjectImpl::EndEnumeration() {
    std::lock_guard<ObjectLock> lock(lock_);
    enumerating_ = false;
    enumNames_.clear();
    return WBEM_S_NO_ERROR;
}

// Only the data is copied. The clone starts with no enumeration in progress, whatever the state of
// this object.
HRESULT ClassObjectImpl::Clone(IWbemClassObject** ppCopy) {
    if (!ppCopy) return WBEM_E_INVALID_PARAMETER;
    *ppCopy = NewClassObject(Snapshot());
    return WBEM_S_NO_ERROR;
}

namespace {

// Declared ahead because WriteObject and WriteScalar call each other for embedded objects.
void WriteScalar(std::wostringstream& o, CIMTYPE base, const Scalar& s, int indent);

void WriteObject(std::wostringstream& o, const ObjectData& d, int indent) {
    std::wstring pad(static_cast<std::size_t>(indent), L'\t');
    if (d.isClass) {
        o << L"class " << d.cls->name;
        if (!d.cls->superclass.empty()) o << L" : " << d.cls->superclass;
        o << L"\n" << pad << L"{\n";
        for (const auto& p : d.cls->properties) {
            o << pad << L"\t" << CimTypeName(p.type) << L" " << p.name
              << ((p.type & CIM_FLAG_ARRAY) ? L"[]" : L"") << L";\n";
        }
        o << pad << L"};\n";
        return;
    }
    o << L"instance of " << d.cls->name << L"\n" << pad << L"{\n";
    for (std::size_t i = 0; i < d.cls->properties.size(); ++i) {
        const CimValue& v = d.values[i];
        if (v.IsNull()) continue;
        const PropertyDef& p = d.cls->properties[i];
        CIMTYPE base = p.type & ~CIM_FLAG_ARRAY;
        o << pad << L"\t" << p.name << L" = ";
        if (v.shape == CimValue::Shape::Single) {
            WriteScalar(o, base, v.scalar, indent + 1);
        } else {
            o << L"{";
            for (std::size_t e = 0; e < v.array.size(); ++e) {
                if (e) o << L", ";
                WriteScalar(o, base, v.array[e], indent + 1);
            }
            for (std::size_t e = 0; e < v.bytes.size(); ++e) o << (e ? L", " : L"") << unsigned{v.bytes[e]};
            o << L"}";
        }
        o << L";\n";
    }
    o << pad << L"};\n";
}

void WriteScalar(std::wostringstream& o, CIMTYPE base, const Scalar& s, int indent) {
    if (const auto* t = std::get_if<std::wstring>(&s)) {
        o << L'"';
        for (wchar_t c : *t) {
            if (c == L'"' || c == L'\\') o << L'\\';
            o << c;
        }
        o << L'"';
    } else if (const auto* b = std::get_if<bool>(&s)) {
        o << (*b ? L"TRUE" : L"FALSE");
    } else if (const auto* i = std::get_if<std::int64_t>(&s)) {
        o << *i;
    } else if (const auto* u = std::get_if<std::uint64_t>(&s)) {
        o << *u;
    } else if (const auto* d = std::get_if<double>(&s)) {
        o << *d;
    } else if (const auto* obj = std::get_if<ObjectSnapshot>(&s)) {
        if (*obj && indent < 8)
            WriteObject(o, **obj, indent);
        else
            o << L"NULL";
    }
    (void)base;
}

}  // namespace

HRESULT ClassObjectImpl::GetObjectText(LONG, BSTR* pstrObjectText) {
    if (!pstrObjectText) return WBEM_E_INVALID_PARAMETER;
    std::wostringstream o;
    {
        std::lock_guard<ObjectLock> lock(lock_);
        WriteObject(o, *data_, 0);
    }
    std::wstring text = o.str();
    *pstrObjectText = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *pstrObjectText ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
}

HRESULT ClassObjectImpl::SpawnInstance(LONG, IWbemClassObject** ppNewInstance) {
    if (!ppNewInstance) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<ObjectLock> lock(lock_);
    *ppNewInstance = NewClassObject(ObjectData::Instance(data_->cls, data_->server));
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObjectImpl::InheritsFrom(LPCWSTR strAncestor) {
    if (!strAncestor) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<ObjectLock> lock(lock_);
    for (const auto& a : data_->cls->derivation)
        if (SameName(a, strAncestor)) return WBEM_S_NO_ERROR;
    return WBEM_S_FALSE;
}

HRESULT ClassObjectImpl::GetMethod(LPCWSTR wszName, LONG, IWbemClassObject** ppInSignature,
                                   IWbemClassObject** ppOutSignature) {
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    if (ppInSignature) *ppInSignature = nullptr;
    if (ppOutSignature) *ppOutSignature = nullptr;
    std::lock_guard<ObjectLock> lock(lock_);
    if (!data_->isClass) return WBEM_E_ILLEGAL_OPERATION;
    const MethodDef* m = data_->cls->FindMethod(wszName);
    if (!m) return WBEM_E_NOT_FOUND;
    if (ppInSignature && m->inSignature)
        *ppInSignature = NewClassObject(ObjectData::ClassObject(m->inSignature, data_->server));
    if (ppOutSignature && m->outSignature)
        *ppOutSignature = NewClassObject(ObjectData::ClassObject(m->outSignature, data_->server));
    return WBEM_S_NO_ERROR;
}

}  // namespace platform::wmi
