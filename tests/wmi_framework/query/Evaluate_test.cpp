// Served objects against WHERE trees of real queries.
#include <gtest/gtest.h>

#include "platform/com.h"
#include "platform/testing.h"
#include "provider/WmiException.h"
#include "query/Evaluate.h"
#include "query/WQL.h"
#include "reflection/Object.h"

namespace {

using namespace kelvo::wmi;
using namespace kelvo::wmi::query;
using reflection::InvalidValueType;
using reflection::TypeNotFoundException;

// An object whose properties are the entries of a value map.
class MapObject : public reflection::object {
public:
    explicit MapObject(reflection::ValueMap v) : values(std::move(v)) {}
    reflection::ValueMap values;
    reflection::PropertyTable DeclareProperties() override {
        reflection::PropertyTable t;
        for (auto& [name, value] : values) {
            std::wstring n = name;
            t[n] = {[this, n] { return values.at(n); },
                    [this, n](boost::any v) { values[n] = std::move(v); }};
        }
        return t;
    }
    reflection::MethodTable DeclareMethods() override { return NoMethods(); }
};

class EvaluateTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override { CoUninitialize(); }
};

// "1" matched, "0" not, or the exception's name.
std::string Evaluate(reflection::object& o, const std::wstring& condition) {
    try {
        WQL q(L"SELECT * FROM Device" + (condition.empty() ? std::wstring() : L" WHERE " + condition));
        return EvaluateExpression(o, *q.GetWhere()) ? "1" : "0";
    } catch (const InvalidValueType&) {
        return "InvalidValueType";
    } catch (const TypeNotFoundException&) {
        return "TypeNotFound";
    } catch (const WQLSyntaxError& e) {
        return e.what();
    }
}

TEST_F(EvaluateTest, ConditionsOverOneObject) {
    MapObject o({{L"SecurityLevel", 2u},
                 {L"Big", 4294967296ull},
                 {L"Top", 0x80000000u},
                 {L"Signed", 2147483647},
                 {L"Vendor", std::wstring(L"ABC")},
                 {L"Code", 1234},
                 {L"Flag", true},
                 {L"Off", false},
                 {L"Depth", static_cast<unsigned char>(3)},
                 {L"Unset", boost::any()},
                 {L"Bytes", std::vector<unsigned char>{1}}});
    struct Case {
        std::wstring condition;
        std::string outcome;
    };
    const Case cases[] = {
        {L"", "1"},
        {L"SecurityLevel = 2", "1"},
        {L"SecurityLevel = 'abc'", "InvalidValueType"},
        {L"SecurityLevel >= 2 AND SecurityLevel <= 2 AND SecurityLevel <> 3", "1"},
        {L"Big = 0", "0"},
        {L"Big > 0", "1"},
        {L"Top > 1", "1"},
        {L"Signed > -1", "1"},
        {L"Depth < 4", "1"},
        {L"Flag = TRUE", "1"},
        {L"Off = TRUE", "0"},
        {L"Off > TRUE", "0"},  // every difference orders before
        {L"Off >= TRUE", "0"},
        {L"Off < TRUE", "1"},
        {L"Flag <= FALSE", "1"},
        {L"Vendor = 'abc'", "1"},
        {L"Vendor < 'abd'", "1"},
        {L"Vendor > 'AB'", "1"},
        {L"Vendor LIKE 'a%'", "1"},
        {L"Code LIKE '12%'", "1"},
        {L"Flag LIKE '%'", "0"},
        {L"Unset IS NULL", "1"},
        {L"Unset IS NOT NULL", "0"},
        {L"NOT (Unset IS NULL)", "0"},
        {L"Vendor IS NULL", "0"},
        {L"Vendor IS NOT NULL", "1"},
        {L"NOT (Vendor IS NULL)", "1"},
        {L"Vendor IS NULL OR Code = 1234", "1"},
        {L"Missing IS NULL", "TypeNotFound"},
        {L"Missing = 1", "TypeNotFound"},
        {L"NOT (Bytes = 1)", "InvalidValueType"},  // no catching inside the tree
        // Short circuits: the right side is not evaluated.
        {L"Code = 1 AND Bytes = 1", "0"},
        {L"Code = 1234 OR Bytes = 1", "1"},
        {L"Code = 1234 AND Bytes = 1", "InvalidValueType"},
    };
    for (const auto& c : cases) EXPECT_EQ(Evaluate(o, c.condition), c.outcome) << WideToUtf8(c.condition);
}

TEST_F(EvaluateTest, MalformedTrees) {
    MapObject o({{L"A", 1}});
    auto leaf = std::make_shared<Expression>(Field(L"A"), 1, EQ);
    EXPECT_TRUE(EvaluateExpression(o, Expression()));
    EXPECT_TRUE(EvaluateExpression(o, *MakeNot(MakeNot(leaf))));
    // A comparison without a field, a logical node without its operands, an unknown code.
    EXPECT_THROW(EvaluateExpression(o, Expression(leaf, leaf, EQ)), WQLSyntaxError);
    EXPECT_THROW(EvaluateExpression(o, Expression(Field(L"A"), 1, AND)), WQLSyntaxError);
    EXPECT_THROW(EvaluateExpression(o, Expression(leaf, nullptr, AND)), WQLSyntaxError);
    EXPECT_TRUE(EvaluateExpression(o, Expression(leaf, nullptr, OR)));  // the right side is not looked at
    EXPECT_THROW(EvaluateExpression(o, Expression(nullptr, nullptr, NOT)), WQLSyntaxError);
    EXPECT_THROW(EvaluateExpression(o, Expression(Field(L"A"), 1, static_cast<Operator>(12))),
                 InvalidValueType);
    // A property getter whose value is not what Compare extracts.
    class Odd : public MapObject {
    public:
        Odd() : MapObject({{L"A", 1}}) {}
        int Compare(const std::wstring&, std::wstring) override { throw boost::bad_any_cast(); }
    } odd;
    EXPECT_THROW(EvaluateExpression(odd, *leaf), InvalidValueType);
}

// One evaluator over objects whose property P has different types: each object gets what an
// evaluation of its own gives, although the constant is converted once per type.
TEST_F(EvaluateTest, OneEvaluatorOverObjectsOfMixedTypes) {
    std::vector<std::shared_ptr<reflection::object>> objects;
    for (boost::any v : {boost::any(2u), boost::any(std::wstring(L"2")), boost::any(-1), boost::any(true),
                         boost::any(4294967295u), boost::any(static_cast<unsigned char>(255)),
                         boost::any(2ull), boost::any(2.5), boost::any(std::wstring(L"abc"))})
        objects.push_back(std::make_shared<MapObject>(reflection::ValueMap{{L"P", v}}));
    // Overrides that call the base with the query's text and with another one.
    class Shifted : public MapObject {
    public:
        Shifted() : MapObject({{L"P", 5u}}) {}
        int Compare(const std::wstring& name, std::wstring) override { return object::Compare(name, L"5"); }
    };
    class Forwarding : public MapObject {
    public:
        Forwarding() : MapObject({{L"P", 2u}}) {}
        int Compare(const std::wstring& name, std::wstring c) override { return object::Compare(name, c); }
    };
    objects.push_back(std::make_shared<Shifted>());
    objects.push_back(std::make_shared<Forwarding>());
    auto outcome = [](auto&& evaluate) -> std::string {
        try {
            return evaluate() ? "1" : "0";
        } catch (const InvalidValueType&) {
            return "InvalidValueType";
        }
    };
    for (const wchar_t* condition :
         {L"P = 2", L"P >= 2", L"P < 3", L"P = -1", L"P = 'abc'", L"P = TRUE", L"P LIKE '2%'", L"P <> 255"}) {
        WQL q(std::wstring(L"SELECT * FROM Device WHERE ") + condition);
        std::string one, each;
        ExpressionEvaluator evaluator(*q.GetWhere());
        for (auto& o : objects) {
            one += outcome([&] { return evaluator(*o); }) + " ";
            each += outcome([&] { return EvaluateExpression(*o, *q.GetWhere()); }) + " ";
        }
        EXPECT_EQ(one, each) << WideToUtf8(condition);
    }
    WQL q(L"SELECT * FROM Device WHERE P = 2");
    ExpressionEvaluator evaluator(*q.GetWhere());
    EXPECT_TRUE(evaluator(*objects[objects.size() - 2]));  // 5 = 5: the override's own constant counts
    EXPECT_TRUE(evaluator(*objects.back()));
}

}  // namespace
