// WQL texts through the system's parser into the framework's tree, and analyses the parser could
// hand out that the conversion must refuse.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/testing.h"
#include "platform/wmi_codes.h"
#include "platform/wql.h"
#include "provider/WmiException.h"
#include "query/Evaluate.h"
#include "query/WQL.h"

namespace {

using namespace kelvo::wmi;
using namespace kelvo::wmi::query;

std::string Utf8(const std::wstring& s) {
    return WideToUtf8(s);
}

std::wstring Tree(const ExpressionPtr& e) {
    if (e->IsEmpty()) return L"(none)";
    std::wostringstream out;
    FormatExpression(out, *e);
    return out.str();
}

// The tree of the query, or the refusal's text.
std::wstring Outcome(const std::wstring& text, std::wstring* className = nullptr) {
    try {
        WQL q(text);
        if (className) *className = q.GetClassName();
        return Tree(q.GetWhere());
    } catch (const WQLSyntaxError& e) {
        EXPECT_EQ(static_cast<unsigned>(e.Code()), 0xC0001C3Cu);
        std::string what = e.what();
        return L"! " + Utf8ToWide(what.substr(0, what.rfind(": 0x")));
    }
}

class WqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(WqlTest, QueriesThroughTheSystemParser) {
    const std::wstring where = L"SELECT * FROM Device WHERE ";
    struct Case {
        std::wstring query;
        std::wstring outcome;
    };
    const Case cases[] = {
        {L"SELECT * FROM Device", L"(none)"},
        {where + L"SecurityLevel >= 2", L"Expression(Field<SecurityLevel> 1 2)"},
        {where + L"A = 1 AND B = 2 OR C = 3",
         L"Expression(Expression(Expression(Field<A> 0 1) 9 Expression(Field<B> 0 2)) 10 Expression(Field<C> "
         L"0 3))"},
        {where + L"NOT (A = 1 OR B = 'x')",
         L"Expression(Expression(Expression(Field<A> 0 1) 10 Expression(Field<B> 0 x)) 11 0)"},
        {where + L"A <> -5", L"Expression(Field<A> 5 -5)"},
        {where + L"A < 1", L"Expression(Field<A> 4 1)"},
        {where + L"A <= 1", L"Expression(Field<A> 3 1)"},
        {where + L"A > 1", L"Expression(Field<A> 2 1)"},
        {where + L"Name LIKE 'kel%'", L"Expression(Field<Name> 6 kel%)"},
        {where + L"Flag = TRUE", L"Expression(Field<Flag> 0 1)"},
        {where + L"Flag = FALSE", L"Expression(Field<Flag> 0 0)"},
        {where + L"A IS NULL", L"Expression(Field<A> 7 0)"},
        {where + L"A IS NOT NULL", L"Expression(Field<A> 8 0)"},
        {where + L"A = 2147483647", L"Expression(Field<A> 0 2147483647)"},
        {where + L"A = 2147483648", L"! Unsupported value type"},
        {where + L"A = 5000000000", L"Expression(Field<A> 0 5000000000)"},
        {where + L"A = 18446744073709551615", L"! Unsupported value type"},
        {where + L"A = 1.5", L"! Unsupported value type"},
        {where + L"A = B", L"! Only left property comparisons with one const are supported"},
        {where + L"2 < A", L"! Only left property comparisons with one const are supported"},
        {L"SELECT Name FROM Device", L"! not implemented"},
        {L"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA 'Device'",
         L"! not implemented"},
        {L"SELECT * FROM Device GROUP BY Name", L"! not implemented"},
        {L"", L"! failed to parse"},
        {L"SELECT * FROM", L"! failed to parse"},
        {L"DELETE FROM Device", L"! failed to parse"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8(Outcome(c.query)), Utf8(c.outcome)) << Utf8(c.query);
    std::wstring cls;
    Outcome(L"select * from Gadget where a = 1", &cls);
    EXPECT_EQ(cls, L"Gadget");
}

TEST_F(WqlTest, SelectFlagAndOrderBy) {
    WQL star(L"SELECT * FROM Device");
    EXPECT_EQ(star.GetSelectFlag(), 0);
    EXPECT_TRUE(star.GetOrderBy().empty());
    WQL system(L"SELECT __PATH FROM Device");
    EXPECT_EQ(system.GetSelectFlag(), 1);
    WQL ordered(L"SELECT * FROM Device ORDER BY Name , Vendor DESC");
    EXPECT_EQ(ordered.GetOrderBy(), (std::vector<std::wstring>{L"name", L"vendordesc"}));
    WQL spaced(L"SELECT * FROM Device ORDER  BY Name");
    EXPECT_TRUE(spaced.GetOrderBy().empty());
}

// ---- analyses built by hand ---------------------------------------------------------------------

// Parses nothing: hands out the analysis it was given, and counts what is freed.
class FakeParser final : public platform::ComObject<IWbemQuery> {
public:
    SWbemRpnEncodedQuery analysis{};
    HRESULT parseResult = WBEM_S_NO_ERROR;
    int freed = 0;
    HRESULT Empty() override { return WBEM_S_NO_ERROR; }
    HRESULT Parse(LPCWSTR, LPCWSTR, ULONG) override { return parseResult; }
    HRESULT GetAnalysis(ULONG, ULONG, LPVOID* out) override {
        *out = &analysis;
        return WBEM_S_NO_ERROR;
    }
    HRESULT FreeMemory(LPVOID p) override {
        if (p == &analysis) ++freed;
        return WBEM_S_NO_ERROR;
    }
};

class AnalysisTest : public WqlTest {
protected:
    void SetUp() override {
        WqlTest::SetUp();
        parser_ = platform::ComPtr<FakeParser>::Adopt(new FakeParser);
        auto parser = parser_;
        platform::RegisterMachineClass(
            CLSID_WbemQuery, [parser](REFIID riid, void** ppv) { return parser->QueryInterface(riid, ppv); });
        from_ = L"Device";
        fromList_[0] = from_.c_str();
        auto& a = parser_->analysis;
        a.m_uParsedFeatureMask = WMIQ_RPNF_FEATURE_SELECT_STAR | WMIQ_RPNF_WHERE_CLAUSE_PRESENT;
        a.m_uFromListSize = 1;
        a.m_ppszFromList = fromList_;
    }
    void TearDown() override {
        platform::UnregisterMachineClass(CLSID_WbemQuery);
        WqlTest::TearDown();
    }

    SWbemRpnQueryToken* Compare(const wchar_t* name, LONG value, ULONG op = WMIQ_RPN_OP_EQ) {
        auto& t = Token(WMIQ_RPN_TOKEN_EXPRESSION);
        t.m_uSubexpressionShape = WMIQ_RPN_LEFT_PROPERTY_NAME | WMIQ_RPN_CONST | WMIQ_RPN_RELOP;
        t.m_uOperator = op;
        names_.push_back(name);
        auto& q = idents_.emplace_back();
        q.m_uNameListSize = 1;
        q.m_ppszNameList = &names_.back();
        t.m_pLeftIdent = &q;
        t.m_uConstApparentType = VT_I4;
        t.m_Const.m_lLongVal = value;
        return &t;
    }
    SWbemRpnQueryToken& Token(ULONG type) {
        auto& t = tokens_.emplace_back();
        t.m_uTokenType = type;
        return t;
    }
    std::wstring Run(std::vector<SWbemRpnQueryToken*> where) {
        where_ = std::move(where);
        parser_->analysis.m_uWhereClauseSize = static_cast<ULONG>(where_.size());
        parser_->analysis.m_ppRpnWhereClause = where_.data();
        int before = parser_->freed;
        std::wstring out = Outcome(L"SELECT * FROM Device");
        EXPECT_EQ(parser_->freed, before + 1);  // released on every path
        return out;
    }

    platform::ComPtr<FakeParser> parser_;
    std::wstring from_;
    LPCWSTR fromList_[2] = {};
    std::deque<SWbemRpnQueryToken> tokens_;
    std::deque<LPCWSTR> names_;
    std::deque<SWbemQueryQualifiedName> idents_;
    std::vector<SWbemRpnQueryToken*> where_;
};

TEST_F(AnalysisTest, WhereClauseShapes) {
    SWbemRpnQueryToken* a = Compare(L"A", 1);
    SWbemRpnQueryToken* b = Compare(L"B", 2);
    SWbemRpnQueryToken* andToken = &Token(WMIQ_RPN_TOKEN_AND);
    SWbemRpnQueryToken* notToken = &Token(WMIQ_RPN_TOKEN_NOT);
    SWbemRpnQueryToken* odd = &Token(5);
    EXPECT_EQ(Utf8(Run({a, b, andToken})), "Expression(Expression(Field<A> 0 1) 9 Expression(Field<B> 0 2))");
    EXPECT_EQ(Utf8(Run({a, nullptr})), "! Error in WBEM parser");
    EXPECT_EQ(Utf8(Run({a, andToken})), "! Error in WBEM parser");
    EXPECT_EQ(Utf8(Run({notToken})), "! Error in WBEM parser");
    EXPECT_EQ(Utf8(Run({a, b})), "! Error in WBEM parser");
    EXPECT_EQ(Utf8(Run({})), "! Error in WBEM parser");
    EXPECT_EQ(Utf8(Run({a, odd})), "! Unexpected expression token type 5");
    // A clause count without its array.
    where_.clear();
    parser_->analysis.m_uWhereClauseSize = 3;
    parser_->analysis.m_ppRpnWhereClause = nullptr;
    EXPECT_EQ(Utf8(Outcome(L"x")), "! Error in WBEM parser");
}

TEST_F(AnalysisTest, TokenContents) {
    SWbemRpnQueryToken* t = Compare(L"A", 1);
    auto run = [&] { return Utf8(Run({t})); };
    t->m_uConstApparentType = 31;  // VT_LPWSTR without its text
    t->m_Const.m_pszStrVal = nullptr;
    EXPECT_EQ(run(), "! Error in WBEM parser");
    t->m_uConstApparentType = VT_UI4;
    t->m_Const.m_uLongVal = 0x80000000u;
    EXPECT_EQ(run(), "! Unsupported value type");
    t->m_Const.m_uLongVal = 0x7FFFFFFFu;
    EXPECT_EQ(run(), "Expression(Field<A> 0 2147483647)");
    t->m_uConstApparentType = VT_BOOL;
    t->m_Const.m_bBoolVal = 2;  // only 1 is TRUE
    EXPECT_EQ(run(), "Expression(Field<A> 0 0)");
    // The constant is converted before the operator is looked up.
    t->m_uConstApparentType = VT_R8;
    t->m_uOperator = WMIQ_RPN_OP_ISA;
    EXPECT_EQ(run(), "! Unsupported value type");
    t->m_uConstApparentType = VT_I4;
    EXPECT_EQ(run(), "! Unsupported query operator");
    t->m_uOperator = WMIQ_RPN_OP_UNDEFINED;
    EXPECT_EQ(run(), "! Unsupported query operator");
    t->m_uOperator = WMIQ_RPN_OP_ISNULL;
    t->m_uConstApparentType = VT_R8;  // not read for a null test
    EXPECT_EQ(run(), "Expression(Field<A> 7 0)");
    // No identifier, or an empty one, is the empty name; a left function is ignored.
    t->m_uOperator = WMIQ_RPN_OP_EQ;
    t->m_uConstApparentType = VT_I4;
    t->m_Const.m_lLongVal = 1;
    t->m_pLeftIdent = nullptr;
    t->m_uSubexpressionShape |= WMIQ_RPN_LEFT_FUNCTION;
    EXPECT_EQ(run(), "Expression(Field<> 0 1)");
    t->m_uSubexpressionShape = WMIQ_RPN_CONST;  // one of the needed bits is enough
    EXPECT_EQ(run(), "Expression(Field<> 0 1)");
    t->m_uSubexpressionShape = 0;
    EXPECT_EQ(run(), "! Only left property comparisons with one const are supported");
    t->m_uSubexpressionShape = WMIQ_RPN_LEFT_PROPERTY_NAME | WMIQ_RPN_CONST | WMIQ_RPN_CONST2;
    EXPECT_EQ(run(), "! Only left property comparisons with one const are supported");
}

TEST_F(AnalysisTest, SelectAndFromLists) {
    auto& a = parser_->analysis;
    a.m_uParsedFeatureMask = WMIQ_RPNF_FEATURE_SELECT_STAR;
    a.m_uFromListSize = 0;
    EXPECT_EQ(Utf8(Outcome(L"x")), "! Incorrect FROM clause");
    a.m_uFromListSize = 2;
    EXPECT_EQ(Utf8(Outcome(L"x")), "! Incorrect FROM clause");
    a.m_uFromListSize = 1;
    fromList_[0] = nullptr;
    EXPECT_EQ(Utf8(Outcome(L"x")), "! Incorrect FROM clause");
    fromList_[0] = from_.c_str();
    std::wstring cls;
    EXPECT_EQ(Utf8(Outcome(L"x", &cls)), "(none)");
    EXPECT_EQ(cls, L"Device");

    a.m_uParsedFeatureMask = 0;  // neither * nor COUNT(*): exactly one plain name
    EXPECT_EQ(Utf8(Outcome(L"x")), "! Invalid SELECT field list");
    LPCWSTR parts[2] = {L"Name", L"Sub"};
    SWbemQueryQualifiedName name{};
    name.m_uNameListSize = 2;
    name.m_ppszNameList = parts;
    SWbemQueryQualifiedName* list[2] = {&name, &name};
    a.m_uSelectListSize = 1;
    a.m_ppSelectList = list;
    EXPECT_EQ(Utf8(Outcome(L"x")), "! Invalid SELECT field list");
    name.m_uNameListSize = 1;
    EXPECT_EQ(Utf8(Outcome(L"x")), "(none)");
    a.m_uSelectListSize = 2;
    EXPECT_EQ(Utf8(Outcome(L"x")), "! Invalid SELECT field list");
    a.m_uParsedFeatureMask = WMIQ_RPNF_COUNT_STAR;
    EXPECT_EQ(Utf8(Outcome(L"x")), "(none)");
    a.m_uParsedFeatureMask = WMIQ_RPNF_FEATURE_SELECT_STAR | WMIQ_RPNF_ISA_USED;
    EXPECT_EQ(Utf8(Outcome(L"x")), "! not implemented");
    // Only the low 32 bits of the mask are read.
    a.m_uParsedFeatureMask = WMIQ_RPNF_FEATURE_SELECT_STAR | (0x8ull << 32);
    EXPECT_EQ(Utf8(Outcome(L"x")), "(none)");
}

TEST_F(AnalysisTest, ParserFailures) {
    parser_->parseResult = WBEM_E_INVALID_SYNTAX;
    EXPECT_EQ(Utf8(Outcome(L"x")), "! failed to parse");
    platform::UnregisterMachineClass(CLSID_WbemQuery);
    platform::CurrentMachine().faults().Inject("IWbemQuery::GetAnalysis", WBEM_E_FAILED);
    EXPECT_EQ(Utf8(Outcome(L"SELECT * FROM A")), "! can't analyze");
    platform::CurrentMachine().faults().Inject("CoCreateInstance", REGDB_E_CLASSNOTREG);
    EXPECT_EQ(Utf8(Outcome(L"SELECT * FROM A")), "! failed to init parser");
}

TEST(ExpressionBuilders, RefuseWhatNoComparisonHolds) {
    Field f(L"A");
    EXPECT_THROW(MakeComparison(f, Operand(1), AND), InvalidOperatorException);
    EXPECT_THROW(MakeComparison(f, Operand(f), EQ), InvalidOperatorException);
    EXPECT_THROW(MakeComparison(f, Operand(static_cast<void*>(nullptr)), EQ), InvalidOperatorException);
    EXPECT_EQ(MakeComparison(f, Operand(std::wstring(L"x")), LIKE)->Right().which(), kString);
    EXPECT_EQ(MakeComparison(f, Operand(1), IS_NOT_NULL)->Op(), IS_NOT_NULL);
    Expression text(f, L"abc", EQ);
    EXPECT_EQ(text.Right().which(), kString);
    DateTime when = std::chrono::sys_days{std::chrono::year{2002} / 1 / 1} + std::chrono::hours{10} +
                    std::chrono::seconds{1};
    EXPECT_EQ(FormatOperand(Operand(when)), L"2002-Jan-01 10:00:01");
    EXPECT_EQ(FormatOperand(Operand(when + std::chrono::microseconds{5})), L"2002-Jan-01 10:00:01.000005");
    EXPECT_EQ(FormatOperand(Operand(-7LL)), L"-7");
    EXPECT_EQ(FormatOperand(Operand(true)), L"1");
}

}  // namespace
