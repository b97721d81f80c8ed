#include "path.h"

namespace platform::wmi {
namespace {

bool IsSpace(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}
bool IsIdentStart(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' || (c >= 0x80 && !IsSpace(c));
}
bool IsIdentChar(wchar_t c) {
    return IsIdentStart(c) || (c >= L'0' && c <= L'9');
}

class Reader {
public:
    explicit Reader(std::wstring_view s) : s_(s) {}
    void Skip() {
        while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
    }
    bool AtEnd() {
        Skip();
        return i_ >= s_.size();
    }
    bool Accept(wchar_t c) {
        Skip();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // Takes c only when it is the very next character.
    bool AcceptHere(wchar_t c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool SpaceHere() const { return i_ < s_.size() && IsSpace(s_[i_]); }
    bool Identifier(std::wstring& out) {
        Skip();
        std::size_t b = i_;
        if (i_ >= s_.size() || !IsIdentStart(s_[i_])) return false;
        while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
        if (i_ - b > 256) return false;
        out.assign(s_.substr(b, i_ - b));
        return true;
    }
    bool Value(KeyBinding& k) {
        Skip();
        if (i_ >= s_.size()) return false;
        wchar_t q = s_[i_];
        if (q == L'"' || q == L'\'') {
            ++i_;
            k.quoted = true;
            while (true) {
                if (i_ >= s_.size()) return false;
                wchar_t c = s_[i_++];
                if (c == q) return true;
                if (c == L'\\') {
                    if (i_ >= s_.size()) return false;
                    c = s_[i_++];
                }
                k.text.push_back(c);
            }
        }
        std::size_t b = i_;
        while (i_ < s_.size() && s_[i_] != L',' && !IsSpace(s_[i_])) ++i_;
        k.text.assign(s_.substr(b, i_ - b));
        if (k.text.empty()) return false;
        // An unquoted value is an integer or a boolean.
        if (SameName(k.text, L"true") || SameName(k.text, L"false")) return true;
        std::size_t d = (k.text[0] == L'-' || k.text[0] == L'+') ? 1 : 0;
        if (d == k.text.size() || k.text.size() > 21) return false;
        for (; d < k.text.size(); ++d)
            if (k.text[d] < L'0' || k.text[d] > L'9') return false;
        return true;
    }

private:
    std::wstring_view s_;
    std::size_t i_ = 0;
};

// Returns sign and magnitude apart so that one routine covers both signed and unsigned 64-bit
// values. Quoted text also arrives here, hence the full digit check.
bool ParseInteger(std::wstring_view s, bool& negative, std::uint64_t& magnitude) {
    std::size_t i = 0;
    negative = false;
    if (!s.empty() && (s[0] == L'-' || s[0] == L'+')) {
        negative = s[0] == L'-';
        i = 1;
    }
    if (i == s.size()) return false;
    magnitude = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < L'0' || s[i] > L'9') return false;
        unsigned d = static_cast<unsigned>(s[i] - L'0');
        // Tests before multiplying, so the product cannot wrap: after 1844674407370955161 a final
        // digit 5 still fits and a 6 is refused.
        if (magnitude > (~0ull - d) / 10) return false;
        magnitude = magnitude * 10 + d;
    }
    return true;
}

// Compares a key binding with a stored key value.
bool KeyEquals(const KeyBinding& k, const PropertyDef& p, const CimValue& v) {
    if (v.shape != CimValue::Shape::Single) return false;
    const Scalar& s = v.scalar;
    // The type of the stored value decides the comparison, not whether the path quoted it, so
    // Id="7" matches a numeric 7.
    if (const auto* t = std::get_if<std::wstring>(&s)) return SameName(*t, k.text);
    if (const auto* b = std::get_if<bool>(&s)) {
        if (SameName(k.text, L"true")) return *b;
        if (SameName(k.text, L"false")) return !*b;
        return false;
    }
    bool neg = false;
    std::uint64_t mag = 0;
    if (!ParseInteger(k.text, neg, mag)) return false;
    if (const auto* u = std::get_if<std::uint64_t>(&s)) {
        if (neg) {
            // A uint32 key written as its VT_I4 reading.
            if ((p.type & ~CIM_FLAG_ARRAY) != CIM_UINT32 || mag > 0x80000000ull) return false;
            // Negates within 32 bits: -1 has magnitude 1 and becomes 4294967295. The limit above
            // is the magnitude of the lowest 32-bit signed value.
            return *u == ((0ull - mag) & 0xFFFFFFFFull);
        }
        return *u == mag;
    }
    if (const auto* i = std::get_if<std::int64_t>(&s)) {
        // Negating as unsigned is defined even for the lowest 64-bit value, whose magnitude does
        // not fit a signed integer.
        if (neg) return *i < 0 && (0ull - static_cast<std::uint64_t>(*i)) == mag;
        return *i >= 0 && static_cast<std::uint64_t>(*i) == mag;
    }
    return false;
}

// An unnamed binding, as in Class="value", stands for the sole key, so a class with two keys gives
// nullptr. The index is meaningful only when a property is returned.
const PropertyDef* ResolveKey(const KeyBinding& k, const ClassDef& cls, std::size_t& index) {
    if (k.name.empty()) {
        const PropertyDef* only = nullptr;
        for (std::size_t i = 0; i < cls.properties.size(); ++i) {
            if (!cls.properties[i].key) continue;
            if (only) return nullptr;
            only = &cls.properties[i];
            index = i;
        }
        return only;
    }
    const PropertyDef* p = cls.FindProperty(k.name, &index);
    return (p && p->key) ? p : nullptr;
}

}  // namespace

HRESULT ParseObjectPath(std::wstring_view text, ObjectPath& out) {
    out = ObjectPath{};
    if (text.empty() || text.size() > kMaxObjectPath) return WBEM_E_INVALID_OBJECT_PATH;
    for (wchar_t c : text)
        if (c == 0) return WBEM_E_INVALID_OBJECT_PATH;
    std::wstring_view rest = text;
    auto isSep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (rest.size() >= 2 && isSep(rest[0]) && isSep(rest[1])) {
        std::size_t e = 2;
        while (e < rest.size() && !isSep(rest[e]) && rest[e] != L':') ++e;
        if (e == 2 || e >= rest.size() || !isSep(rest[e])) return WBEM_E_INVALID_OBJECT_PATH;
        out.server.assign(rest.substr(2, e - 2));
        rest = rest.substr(e + 1);
        std::size_t colon = rest.find(L':');
        if (colon == std::wstring_view::npos || colon == 0) return WBEM_E_INVALID_OBJECT_PATH;
        out.nspace.assign(rest.substr(0, colon));
        rest = rest.substr(colon + 1);
    } else {
        // A namespace prefix ends at a colon that comes before the class part.
        std::size_t colon = rest.find(L':');
        std::size_t stop = rest.find_first_of(L".=\"'");
        if (colon != std::wstring_view::npos && (stop == std::wstring_view::npos || colon < stop)) {
            if (colon == 0) return WBEM_E_INVALID_OBJECT_PATH;
            out.nspace.assign(rest.substr(0, colon));
            rest = rest.substr(colon + 1);
        }
    }
    for (auto& c : out.nspace)
        if (c == L'/') c = L'\\';
    if (!out.nspace.empty()) {
        // Namespace elements are identifiers separated by single backslashes.
        std::size_t b = 0;
        while (true) {
            std::size_t e = out.nspace.find(L'\\', b);
            std::wstring_view part =
                std::wstring_view(out.nspace).substr(b, e == std::wstring::npos ? std::wstring::npos : e - b);
            if (part.empty() || !IsIdentStart(part[0])) return WBEM_E_INVALID_OBJECT_PATH;
            for (wchar_t c : part)
                if (!IsIdentChar(c)) return WBEM_E_INVALID_OBJECT_PATH;
            if (e == std::wstring::npos) break;
            b = e + 1;
        }
    }
    out.relative.assign(rest);
    Reader r(rest);
    if (!r.Identifier(out.className)) return WBEM_E_INVALID_OBJECT_PATH;
    // Class=value and Class=@ take no blanks around the equals sign.
    if (r.AcceptHere(L'=')) {
        if (r.SpaceHere()) return WBEM_E_INVALID_OBJECT_PATH;
        if (r.Accept(L'@')) {
            out.singleton = true;
        } else {
            KeyBinding k;
            if (!r.Value(k)) return WBEM_E_INVALID_OBJECT_PATH;
            out.keys.push_back(std::move(k));
        }
        return r.AtEnd() ? WBEM_S_NO_ERROR : WBEM_E_INVALID_OBJECT_PATH;
    }
    if (r.AtEnd()) return WBEM_S_NO_ERROR;
    if (!r.Accept(L'.')) return WBEM_E_INVALID_OBJECT_PATH;
    do {
        if (out.keys.size() >= kMaxPathKeys) return WBEM_E_INVALID_OBJECT_PATH;
        KeyBinding k;
        if (!r.Identifier(k.name) || !r.Accept(L'=') || !r.Value(k)) return WBEM_E_INVALID_OBJECT_PATH;
        for (const auto& other : out.keys)
            if (SameName(other.name, k.name)) return WBEM_E_INVALID_OBJECT_PATH;
        out.keys.push_back(std::move(k));
    } while (r.Accept(L','));
    return r.AtEnd() ? WBEM_S_NO_ERROR : WBEM_E_INVALID_OBJECT_PATH;
}

HRESULT MatchKeys(const ObjectPath& path, const ClassDef& cls, const std::vector<CimValue>& values,
                  bool& match) {
    match = false;
    std::size_t keyCount = 0;
    for (const auto& p : cls.properties)
        if (p.key) ++keyCount;
    if (path.singleton) {
        match = cls.singleton;
        return cls.singleton ? WBEM_S_NO_ERROR : WBEM_E_INVALID_OBJECT_PATH;
    }
    if (path.keys.size() != keyCount) return WBEM_E_INVALID_OBJECT_PATH;
    bool all = true;
    for (const auto& k : path.keys) {
        std::size_t index = 0;
        const PropertyDef* p = ResolveKey(k, cls, index);
        if (!p) return WBEM_E_INVALID_OBJECT_PATH;
        if (!KeyEquals(k, *p, values[index])) all = false;
    }
    match = all;
    return WBEM_S_NO_ERROR;
}

HRESULT KeysToValues(const ObjectPath& path, const ClassDef& cls, std::vector<CimValue>& values) {
    for (const auto& k : path.keys) {
        std::size_t index = 0;
        const PropertyDef* p = ResolveKey(k, cls, index);
        if (!p) return WBEM_E_INVALID_OBJECT_PATH;
        CimValue literal;
        CIMTYPE base = p->type & ~CIM_FLAG_ARRAY;
        if (base == CIM_STRING || base == CIM_REFERENCE || base == CIM_DATETIME) {
            literal = CimValue::Of(k.text);
        } else if (base == CIM_BOOLEAN) {
            literal = CimValue::Of(SameName(k.text, L"true"));
        } else {
            bool neg = false;
            std::uint64_t mag = 0;
            if (!ParseInteger(k.text, neg, mag) || (neg && mag > 0x8000000000000000ull))
                return WBEM_E_INVALID_OBJECT_PATH;
            literal = neg ? CimValue::Of(static_cast<std::int64_t>(0ull - mag)) : CimValue::Of(mag);
        }
        if (FAILED(CoerceLiteral(p->type, literal, values[index]))) return WBEM_E_INVALID_OBJECT_PATH;
    }
    return WBEM_S_NO_ERROR;
}

}  // namespace platform::wmi
