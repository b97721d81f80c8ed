#include "reflection/Object.h"

#include <boost/lexical_cast.hpp>
#include <cwctype>
#include <iterator>
#include <typeinfo>
#include <string_view>
#include <utility>

#include "platform/strings.h"
#include "provider/WmiException.h"

namespace kelvo::wmi::reflection {

void object::EnsureTables() {
    if (built_) return;
    properties_ = DeclareProperties();
    methods_ = DeclareMethods();
    built_ = true;
}

PropertyAccessor object::FindProperty(const std::wstring& name) const {
    auto it = properties_.find(name);
    if (it == properties_.end()) throw TypeNotFoundException();
    return it->second;
}

MethodEntry object::GetMethod(const std::wstring& name) const {
    auto it = methods_.find(name);
    if (it == methods_.end()) throw TypeNotFoundException();
    return it->second;
}

namespace {
// Further in, walking to the position costs about what the search does.
constexpr std::size_t kHintedPositions = 16;
}  // namespace

boost::any object::GetPropertyValue(const std::wstring& name) {
    EnsureTables();
    // The objects of one query declare the same table, so the entry is tried where it sat in the
    // previous object's table before the search.
    std::size_t* hint = ComparisonConstant::PositionHint(name);
    if (hint != nullptr && *hint < properties_.size()) {
        auto it = std::next(properties_.begin(), static_cast<std::ptrdiff_t>(*hint));
        if (it->first == name) return it->second.getter();
    }
    auto it = properties_.find(name);
    if (it == properties_.end()) throw TypeNotFoundException();
    if (hint != nullptr) {
        auto position = static_cast<std::size_t>(std::distance(properties_.begin(), it));
        *hint = position < kHintedPositions ? position : static_cast<std::size_t>(-1);
    }
    return it->second.getter();
}

namespace {

template <class T, class U>
int ThreeWay(T value, U constant) {
    if (std::cmp_less(value, constant)) return -1;
    if (std::cmp_greater(value, constant)) return 1;
    return 0;
}

// The value types Compare and Like know.
enum class Held { kBool, kInt, kString, kUInt, kUInt64, kUChar, kOther };

// Identical type_info objects first (no name comparison), then the full comparison.
Held Classify(const std::type_info& t) {
    if (&t == &typeid(unsigned int)) return Held::kUInt;
    if (&t == &typeid(std::wstring)) return Held::kString;
    if (&t == &typeid(int)) return Held::kInt;
    if (&t == &typeid(bool)) return Held::kBool;
    if (&t == &typeid(unsigned long long)) return Held::kUInt64;
    if (&t == &typeid(unsigned char)) return Held::kUChar;
    if (t == typeid(bool)) return Held::kBool;
    if (t == typeid(int)) return Held::kInt;
    if (t == typeid(std::wstring)) return Held::kString;
    if (t == typeid(unsigned int)) return Held::kUInt;
    if (t == typeid(unsigned long long)) return Held::kUInt64;
    if (t == typeid(unsigned char)) return Held::kUChar;
    return Held::kOther;
}

}  // namespace

template <class T>
T ComparisonConstant::Get(Converted<T>& slot) {
    if (!slot.tried) {
        slot.tried = true;
        try {
            slot.value = boost::lexical_cast<T>(text_);
        } catch (const boost::bad_lexical_cast&) {
        }
    }
    if (!slot.value) throw InvalidValueType();
    return *slot.value;
}

bool ComparisonConstant::AsBool() {
    return Get(bool_);
}
int ComparisonConstant::AsInt() {
    return Get(int_);
}
unsigned int ComparisonConstant::AsUInt() {
    return Get(uint_);
}
unsigned long long ComparisonConstant::AsUInt64() {
    return Get(uint64_);
}
unsigned short ComparisonConstant::AsUShort() {
    return Get(ushort_);
}

ComparisonConstant* ComparisonConstant::Current(const std::wstring& name, const std::wstring& text) {
    if (scopeConstant_ == nullptr || scopeName_ != &name || scopeConstant_->Text() != text) return nullptr;
    return scopeConstant_;
}

std::size_t* ComparisonConstant::PositionHint(const std::wstring& name) {
    if (scopeConstant_ == nullptr || scopeName_ != &name) return nullptr;
    return &scopeConstant_->position_;
}

int object::Compare(const std::wstring& name, std::wstring constant) {
    boost::any value = GetPropertyValue(name);
    ComparisonConstant* c = ComparisonConstant::Current(name, constant);
    std::optional<ComparisonConstant> own;
    if (c == nullptr) c = &own.emplace(std::move(constant));
    try {
        switch (Classify(value.type())) {
            case Held::kBool:
                return boost::any_cast<bool>(value) == c->AsBool() ? 0 : -1;
            case Held::kInt:
                return ThreeWay(boost::any_cast<int>(value), c->AsInt());
            case Held::kString:
                return _wcsicmp(boost::any_cast<const std::wstring&>(value).c_str(), c->Text().c_str());
            case Held::kUInt:
                return ThreeWay(boost::any_cast<unsigned int>(value), c->AsUInt());
            case Held::kUInt64:
                return ThreeWay(boost::any_cast<unsigned long long>(value), c->AsUInt64());
            case Held::kUChar:
                return ThreeWay(boost::any_cast<unsigned char>(value), c->AsUShort());
            case Held::kOther:
                break;
        }
    } catch (const boost::bad_any_cast&) {
        throw InvalidValueType();
    }
    throw InvalidValueType();
}

namespace {
bool LikeView(std::wstring_view t, std::wstring_view p);
}  // namespace

bool object::Like(const std::wstring& name, std::wstring pattern) {
    boost::any value = GetPropertyValue(name);
    switch (Classify(value.type())) {
        case Held::kString:
            return LikeView(boost::any_cast<const std::wstring&>(value), pattern);
        case Held::kInt:
            return LikeView(std::to_wstring(boost::any_cast<int>(value)), pattern);
        case Held::kUInt:
            return LikeView(std::to_wstring(boost::any_cast<unsigned int>(value)), pattern);
        case Held::kUInt64:
            return LikeView(std::to_wstring(boost::any_cast<unsigned long long>(value)), pattern);
        case Held::kUChar:
            return LikeView(std::to_wstring(static_cast<unsigned>(boost::any_cast<unsigned char>(value))),
                            pattern);
        default:
            return false;
    }
}

namespace {

wchar_t Lower(wchar_t c) {
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

bool SameAt(std::wstring_view text, std::size_t at, std::wstring_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i)
        if (Lower(text[at + i]) != Lower(piece[i])) return false;
    return true;
}

bool LikeView(std::wstring_view t, std::wstring_view p) {
    std::size_t firstPercent = p.find(L'%');
    if (firstPercent == std::wstring_view::npos) return t.size() == p.size() && SameAt(t, 0, p);
    std::wstring_view first = p.substr(0, firstPercent);
    std::size_t lastPercent = p.rfind(L'%');
    std::wstring_view last = p.substr(lastPercent + 1);
    if (first.size() + last.size() > t.size()) return false;
    if (!SameAt(t, 0, first) || !SameAt(t, t.size() - last.size(), last)) return false;
    // The pieces between bind to their first occurrence inside what the two ends leave.
    std::size_t pos = first.size();
    std::size_t end = t.size() - last.size();
    std::size_t start = firstPercent + 1;
    while (start <= lastPercent) {
        std::size_t next = p.find(L'%', start);
        std::wstring_view piece = p.substr(start, next - start);
        start = next + 1;
        if (piece.empty()) continue;
        std::size_t found = pos;
        while (found + piece.size() <= end && !SameAt(t, found, piece)) ++found;
        if (found + piece.size() > end) return false;
        pos = found + piece.size();
    }
    return true;
}

}  // namespace

bool LikeText(std::wstring text, std::wstring pattern) {
    return LikeView(text, pattern);
}

}  // namespace kelvo::wmi::reflection
