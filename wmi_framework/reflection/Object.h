// The base of every served class: it declares its properties (getter and setter over boost::any)
// and its instance methods, and answers property reads, comparisons and LIKE by name.
#pragma once

#include <boost/any.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kelvo::wmi::reflection {

// Direction of a method parameter.
enum param_type_enum : int { param_in = 0, param_out = 1, param_inout = 2 };

// Value type of a method parameter or of a class's key.
enum value_type_enum : int {
    type_bool = 0,
    type_int = 1,
    type_uint = 2,
    type_wstring = 3,
    type_uint64 = 4,
    type_uchar = 5,
    type_byte_array = 11,
};

struct PropertyAccessor {
    std::function<boost::any()> getter;
    std::function<void(boost::any)> setter;
};
using PropertyTable = std::map<std::wstring, PropertyAccessor>;

using ValueMap = std::map<std::wstring, boost::any>;
using MethodParameter = std::tuple<std::wstring, param_type_enum, value_type_enum>;
using MethodFunction = std::function<ValueMap(ValueMap&)>;
using MethodEntry = std::tuple<MethodFunction, std::vector<MethodParameter>>;
using MethodTable = std::map<std::wstring, MethodEntry>;

class property_collection {};

// Markers naming what a served class registers; they carry nothing.
class enumerable {};
class keyable {};
class puttable {};
class eventType {};

class object : public property_collection {
public:
    object() = default;
    // The tables hold accessors bound to the object they were declared by, so a copy or an
    // assigned object declares its own again on first use.
    object(const object&) : property_collection() {}
    object& operator=(const object&) {
        ClearTables();
        return *this;
    }
    virtual ~object() = default;

    // The current value of a declared property; TypeNotFoundException for any other name.
    virtual boost::any GetPropertyValue(const std::wstring& name);
    // Negative, zero or positive as the property's value orders before, equal to or after the
    // constant; InvalidValueType for a type or constant that cannot be compared.
    virtual int Compare(const std::wstring& name, std::wstring constant);
    // WQL LIKE with "%" as the only wild card, ignoring case; false for non-text, non-integer values.
    virtual bool Like(const std::wstring& name, std::wstring pattern);
    virtual PropertyTable DeclareProperties() = 0;
    virtual MethodTable DeclareMethods() = 0;

    // Fills the tables from the declarations on first use.
    void EnsureTables();
    PropertyAccessor FindProperty(const std::wstring& name) const;
    // Needs EnsureTables first.
    MethodEntry GetMethod(const std::wstring& name) const;

    static MethodTable NoMethods() { return {}; }
    static MethodTable NoStaticMethods() { return {}; }

private:
    void ClearTables() {
        built_ = false;
        properties_.clear();
        methods_.clear();
    }

    bool built_ = false;
    PropertyTable properties_;
    MethodTable methods_;
};

// The constant of one comparison as an evaluation holds it: its text and, converted on first need
// and then kept for the rest of that evaluation, its value as each numeric property type. A text
// that does not convert gives InvalidValueType every time that value is asked for.
class ComparisonConstant {
public:
    explicit ComparisonConstant(std::wstring text) : text_(std::move(text)) {}
    const std::wstring& Text() const { return text_; }
    bool AsBool();
    int AsInt();
    unsigned int AsUInt();
    unsigned long long AsUInt64();
    unsigned short AsUShort();

    // While a scope lives on a thread, the base Compare called with exactly this name object and
    // this text takes the constant from it instead of converting the text again.
    class Scope {
    public:
        Scope(const std::wstring& name, ComparisonConstant& constant)
            : previousName_(scopeName_), previous_(scopeConstant_) {
            scopeName_ = &name;
            scopeConstant_ = &constant;
        }
        ~Scope() {
            scopeName_ = previousName_;
            scopeConstant_ = previous_;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const std::wstring* previousName_;
        ComparisonConstant* previous_;
    };
    // The constant of the innermost scope when it was opened for this name and text, else null.
    static ComparisonConstant* Current(const std::wstring& name, const std::wstring& text);
    // Where the innermost scope's property sat in the last object's table, when that scope was
    // opened for this name object; else null.
    static std::size_t* PositionHint(const std::wstring& name);

private:
    template <class T>
    struct Converted {
        bool tried = false;
        std::optional<T> value;
    };
    template <class T>
    T Get(Converted<T>& slot);

    static inline constinit thread_local const std::wstring* scopeName_ = nullptr;
    static inline constinit thread_local ComparisonConstant* scopeConstant_ = nullptr;

    std::wstring text_;
    std::size_t position_ = static_cast<std::size_t>(-1);
    Converted<bool> bool_;
    Converted<int> int_;
    Converted<unsigned int> uint_;
    Converted<unsigned long long> uint64_;
    Converted<unsigned short> ushort_;
};

// WQL LIKE on a text: "%" matches any run of characters, case is ignored; the empty pattern
// matches only the empty text.
bool LikeText(std::wstring text, std::wstring pattern);

}  // namespace kelvo::wmi::reflection
