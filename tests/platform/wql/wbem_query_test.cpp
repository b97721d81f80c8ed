// The system parser's face (IWbemQuery) as the provider framework reads it: every analysis trait
// its rejections depend on is produced from query text here.
#include <gtest/gtest.h>

#include <string>

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/testing.h"
#include "platform/wmi_codes.h"
#include "platform/wql.h"

namespace {

// Feeds query text to the system parser and checks the RPN analysis it hands back: feature masks,
// list sizes, tokens and constants. Analyze does the two steps in their required order, Parse and
// then GetAnalysis, and notes each result in analyses_. TearDown returns those through FreeMemory
// while the parser still exists. The tests go from whole-query traits to WHERE tokens and single
// comparisons, then to failures and the lifetime of an analysis.
class WbemQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(CoCreateInstance(CLSID_WbemQuery, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(parser_.GetAddressOf())),
                  S_OK);
    }
    void TearDown() override {
        for (void* a : analyses_) EXPECT_EQ(parser_->FreeMemory(a), WBEM_S_NO_ERROR);
        parser_.Reset();
        CoUninitialize();
    }

    // Parses and returns the analysis (freed at the end of the test).
    SWbemRpnEncodedQuery* Analyze(const wchar_t* text) {
        // The parser keeps the parsed query as state, and GetAnalysis works on the latest one.
        // Both checks are non-fatal, so callers must test the result for null before using it.
        EXPECT_EQ(parser_->Parse(L"SQL", text, 0), WBEM_S_NO_ERROR) << text;
        void* a = nullptr;
        EXPECT_EQ(parser_->GetAnalysis(WMIQ_ANALYSIS_RPN_SEQUENCE, 0, &a), WBEM_S_NO_ERROR) << text;
        // A null result is not noted, so TearDown hands back only real analyses.
        if (a) analyses_.push_back(a);
        return static_cast<SWbemRpnEncodedQuery*>(a);
    }

    platform::ComPtr<IWbemQuery> parser_;
    std::vector<void*> analyses_;
};

TEST_F(WbemQueryTest, SelectAndFromTraits) {
    struct Case {
        const wchar_t* query;
        // Feature bits that must all be set, and bits that must all be clear. Zero demands
        // nothing, and bits in neither mask are not checked.
        unsigned long long mustHave, mustLack;
        ULONG selectSize, fromSize;
    };
    // The features the framework answers with "not implemented"; accepted shapes list them under
    // mustLack.
    const ULONG kRejectedFeatures = WMIQ_RPNF_PROJECTION | WMIQ_RPNF_ISA_USED | WMIQ_RPNF_GROUP_BY_HAVING;
    const Case cases[] = {
        // Accepted shapes: *, COUNT(*), one system property.
        {L"SELECT * FROM Device", WMIQ_RPNF_FEATURE_SELECT_STAR,
         kRejectedFeatures | WMIQ_RPNF_WHERE_CLAUSE_PRESENT, 0, 1},
        {L"SELECT COUNT(*) FROM Device", WMIQ_RPNF_COUNT_STAR,
         kRejectedFeatures | WMIQ_RPNF_FEATURE_SELECT_STAR, 0, 1},
        {L"SELECT __RELPATH FROM Device", 0, kRejectedFeatures | WMIQ_RPNF_FEATURE_SELECT_STAR, 1, 1},
        // "not implemented": projection, ISA, GROUP BY / HAVING.
        {L"SELECT Name FROM Device", WMIQ_RPNF_PROJECTION, WMIQ_RPNF_FEATURE_SELECT_STAR, 1, 1},
        {L"SELECT * FROM E WHERE TargetInstance ISA 'Device'", WMIQ_RPNF_ISA_USED, 0, 0, 1},
        {L"SELECT * FROM E GROUP WITHIN 10 HAVING NumberOfEvents > 1", WMIQ_RPNF_GROUP_BY_HAVING, 0, 0, 1},
        // "Incorrect FROM clause": more than one class.
        {L"SELECT * FROM A, B", WMIQ_RPNF_FEATURE_SELECT_STAR, 0, 0, 2},
        // "Invalid SELECT field list": neither *, COUNT(*) nor one plain name, and no projection.
        {L"SELECT __PATH, __RELPATH FROM Device", 0, kRejectedFeatures | WMIQ_RPNF_FEATURE_SELECT_STAR, 2, 1},
        {L"SELECT __PATH.Name FROM Device", WMIQ_RPNF_QUALIFIED_NAMES_USED, kRejectedFeatures, 1, 1},
        // ORDER BY is reported; the framework reads its names from the text.
        {L"SELECT * FROM Device ORDER BY Name", WMIQ_RPNF_ORDER_BY, 0, 0, 1},
    };
    for (const auto& c : cases) {
        auto* a = Analyze(c.query);
        ASSERT_NE(a, nullptr) << c.query;
        // Comparing with the mask itself requires every bit; a plain non-zero test would pass with
        // just one of several.
        EXPECT_EQ(a->m_uParsedFeatureMask & c.mustHave, c.mustHave) << c.query;
        EXPECT_EQ(a->m_uParsedFeatureMask & c.mustLack, 0u) << c.query;
        EXPECT_EQ(a->m_uSelectListSize, c.selectSize) << c.query;
        EXPECT_EQ(a->m_uFromListSize, c.fromSize) << c.query;
        // The size alone does not prove the list is filled, so each name is checked as well.
        for (ULONG i = 0; i < a->m_uFromListSize; ++i) ASSERT_NE(a->m_ppszFromList[i], nullptr);
    }
    auto* two = Analyze(L"SELECT __PATH.Name FROM Device");
    ASSERT_EQ(two->m_uSelectListSize, 1u);
    // A qualified name is one select item with several parts: __PATH.Name counts 1 in the select
    // list and 2 in its name list, with Name at index 1.
    EXPECT_EQ(two->m_ppSelectList[0]->m_uNameListSize, 2u);
    EXPECT_STREQ(two->m_ppSelectList[0]->m_ppszNameList[1], L"Name");
    auto* list = Analyze(L"SELECT * FROM A, B");
    EXPECT_STREQ(list->m_ppszFromList[1], L"B");
    // Two classes after FROM are reported as a class list, in the order written, so B is at index
    // 1.
    EXPECT_EQ(list->m_uFromTargetType, WMIQ_RPN_FROM_CLASS_LIST);
}

TEST_F(WbemQueryTest, WhereTokens) {
    // NOT (A = 1 OR B = 'x') AND C IS NULL, in RPN.
    auto* a = Analyze(L"SELECT * FROM D WHERE NOT (A = 1 OR B = 'x') AND C IS NULL");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->m_uParsedFeatureMask & WMIQ_RPNF_WHERE_CLAUSE_PRESENT);
    // Fatal on purpose: the loop and the checks below index up to token 5.
    ASSERT_EQ(a->m_uWhereClauseSize, 6u);
    // Operands come before their operator: A = 1, B = 'x', OR, NOT, C IS NULL, AND. NOT follows OR
    // because it applies to the whole bracket, and AND comes last because it joins that result
    // with the third comparison.
    const ULONG types[] = {WMIQ_RPN_TOKEN_EXPRESSION, WMIQ_RPN_TOKEN_EXPRESSION, WMIQ_RPN_TOKEN_OR,
                           WMIQ_RPN_TOKEN_NOT,        WMIQ_RPN_TOKEN_EXPRESSION, WMIQ_RPN_TOKEN_AND};
    for (ULONG i = 0; i < 6; ++i) {
        ASSERT_NE(a->m_ppRpnWhereClause[i], nullptr);
        EXPECT_EQ(a->m_ppRpnWhereClause[i]->m_uTokenType, types[i]) << i;
    }
    const SWbemRpnQueryToken& eq = *a->m_ppRpnWhereClause[0];
    // The shape is a set of bits: property on the left, one constant, a relational operator.
    EXPECT_EQ(eq.m_uSubexpressionShape, WMIQ_RPN_LEFT_PROPERTY_NAME | WMIQ_RPN_CONST | WMIQ_RPN_RELOP);
    EXPECT_EQ(eq.m_uOperator, WMIQ_RPN_OP_EQ);
    ASSERT_NE(eq.m_pLeftIdent, nullptr);
    ASSERT_EQ(eq.m_pLeftIdent->m_uNameListSize, 1u);
    EXPECT_STREQ(eq.m_pLeftIdent->m_ppszNameList[0], L"A");
    EXPECT_EQ(eq.m_uConstApparentType, static_cast<ULONG>(VT_I4));
    EXPECT_EQ(eq.m_Const.m_lLongVal, 1);
    // String constants are marked with the parser's own kConstString, while numbers use VARIANT
    // type codes.
    EXPECT_EQ(a->m_ppRpnWhereClause[1]->m_uConstApparentType, platform::wql::kConstString);
    EXPECT_STREQ(a->m_ppRpnWhereClause[1]->m_Const.m_pszStrVal, L"x");
    EXPECT_EQ(a->m_ppRpnWhereClause[4]->m_uOperator, WMIQ_RPN_OP_ISNULL);
    // Token 3 is the NOT, an operator without operands of its own, so it carries no identifier.
    EXPECT_EQ(a->m_ppRpnWhereClause[3]->m_pLeftIdent, nullptr);
}

// Each comparison the framework turns down (or takes) shows the trait it tests.
TEST_F(WbemQueryTest, ComparisonTable) {
    // Short names for the shape bits keep each table row on one line.
    const ULONG relop = WMIQ_RPN_RELOP;
    const ULONG lp = WMIQ_RPN_LEFT_PROPERTY_NAME, rp = WMIQ_RPN_RIGHT_PROPERTY_NAME, c1 = WMIQ_RPN_CONST,
                c2 = WMIQ_RPN_CONST2;
    struct Case {
        const wchar_t* where;
        // Expected type of the constant; 0 where the comparison has none, as in A = B.
        ULONG shape, op, constType;
    };
    // Integer constants get the first type that holds them: 2147483647 is VT_I4, 2147483648
    // VT_UI4, 9223372036854775807 VT_I8 and 18446744073709551615 VT_UI8. IS NOT NULL has no
    // constant bit in its shape yet reports VT_NULL, whereas A = NULL has both.
    const Case cases[] = {
        {L"SecurityLevel >= 2", lp | c1 | relop, WMIQ_RPN_OP_GE, VT_I4},
        {L"A <> 1", lp | c1 | relop, WMIQ_RPN_OP_NE, VT_I4},
        {L"A <= 1", lp | c1 | relop, WMIQ_RPN_OP_LE, VT_I4},
        {L"A < 1", lp | c1 | relop, WMIQ_RPN_OP_LT, VT_I4},
        {L"A > 1", lp | c1 | relop, WMIQ_RPN_OP_GT, VT_I4},
        {L"Name LIKE 'a%'", lp | c1 | relop, WMIQ_RPN_OP_LIKE, platform::wql::kConstString},
        {L"A IS NOT NULL", lp | relop, WMIQ_RPN_OP_ISNOTNULL, VT_NULL},
        {L"Flag = TRUE", lp | c1 | relop, WMIQ_RPN_OP_EQ, VT_BOOL},
        {L"A = 2147483647", lp | c1 | relop, WMIQ_RPN_OP_EQ, VT_I4},
        {L"A = -2147483648", lp | c1 | relop, WMIQ_RPN_OP_EQ, VT_I4},
        // "Unsupported value type": real, unsigned 64-bit, unsigned 32-bit above 2^31-1, NULL.
        {L"A = 1.5", lp | c1 | relop, WMIQ_RPN_OP_EQ, VT_R8},
        {L"A = 18446744073709551615", lp | c1 | relop, WMIQ_RPN_OP_EQ, VT_UI8},
        {L"A = 2147483648", lp | c1 | relop, WMIQ_RPN_OP_EQ, VT_UI4},
        {L"A = NULL", lp | c1 | relop, WMIQ_RPN_OP_EQ, VT_NULL},
        {L"A = 9223372036854775807", lp | c1 | relop, WMIQ_RPN_OP_EQ, VT_I8},
        // "Only left property comparisons with one const are supported".
        {L"A = B", lp | rp | relop, WMIQ_RPN_OP_EQ, 0},
        {L"1 = A", rp | c1 | relop, WMIQ_RPN_OP_EQ, VT_I4},
        {L"1 = 2", c1 | c2 | relop, WMIQ_RPN_OP_EQ, VT_I4},
        // ISA inside WHERE.
        {L"T ISA 'X'", lp | c1 | relop, WMIQ_RPN_OP_ISA, platform::wql::kConstString},
    };
    for (const auto& c : cases) {
        std::wstring text = std::wstring(L"SELECT * FROM D WHERE ") + c.where;
        auto* a = Analyze(text.c_str());
        ASSERT_NE(a, nullptr);
        // A lone comparison must give exactly one token, with no operator token beside it.
        ASSERT_EQ(a->m_uWhereClauseSize, 1u) << c.where;
        const SWbemRpnQueryToken& t = *a->m_ppRpnWhereClause[0];
        EXPECT_EQ(t.m_uSubexpressionShape, c.shape) << c.where;
        EXPECT_EQ(t.m_uOperator, c.op) << c.where;
        EXPECT_EQ(t.m_uConstApparentType, c.constType) << c.where;
        // No row calls a function on either side, so both function names stay null.
        EXPECT_EQ(t.m_pszLeftFunc, nullptr);
        EXPECT_EQ(t.m_pszRightFunc, nullptr);
    }
    auto* b = Analyze(L"SELECT * FROM D WHERE Flag = TRUE OR Flag = FALSE");
    // Booleans are stored as 1 and 0, not as the -1 that VARIANT_TRUE would give.
    EXPECT_EQ(b->m_ppRpnWhereClause[0]->m_Const.m_bBoolVal, 1);
    EXPECT_EQ(b->m_ppRpnWhereClause[1]->m_Const.m_bBoolVal, 0);
    auto* u = Analyze(L"SELECT * FROM D WHERE A = 4294967295");
    // 4294967295 is above the signed 32-bit range, so it is read through the unsigned member.
    EXPECT_EQ(u->m_ppRpnWhereClause[0]->m_Const.m_uLongVal, 4294967295u);
    auto* r = Analyze(L"SELECT * FROM D WHERE 1 = A");
    ASSERT_NE(r->m_ppRpnWhereClause[0]->m_pRightIdent, nullptr);
    // For 1 = A the operands are not swapped: the name stays on the right and the left identifier
    // is null.
    EXPECT_EQ(r->m_ppRpnWhereClause[0]->m_pLeftIdent, nullptr);
}

TEST_F(WbemQueryTest, Failures) {
    // "failed to parse": any syntax error, the empty text.
    for (const wchar_t* bad : {L"", L"SELECT", L"SELECT * FROM D WHERE A = ", L"DELETE FROM D"})
        EXPECT_EQ(parser_->Parse(L"SQL", bad, 0), WBEM_E_INVALID_SYNTAX) << bad;
    // Starts as a non-null dummy, so the null check below proves that the failing call cleared it.
    void* a = reinterpret_cast<void*>(1);
    // The last Parse failed, so there is no query to analyse.
    EXPECT_EQ(parser_->GetAnalysis(WMIQ_ANALYSIS_RPN_SEQUENCE, 0, &a), WBEM_E_INVALID_OPERATION);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(parser_->Parse(L"XQL", L"SELECT * FROM D", 0), WBEM_E_INVALID_QUERY_TYPE);
    // The lower-case name is accepted too. This parse also leaves a valid query behind, so the
    // next refusal is due to the analysis type and not to missing state.
    EXPECT_EQ(parser_->Parse(L"wql", L"SELECT * FROM D", 0), WBEM_S_NO_ERROR);
    EXPECT_EQ(parser_->GetAnalysis(WMIQ_ANALYSIS_QUERY_TEXT, 0, &a), WBEM_E_NOT_SUPPORTED);
    int local = 0;
    // The address did not come from GetAnalysis, and the parser is expected to refuse it.
    EXPECT_EQ(parser_->FreeMemory(&local), WBEM_E_INVALID_PARAMETER);

    // "can't analyze" and "failed to init parser" come from fault points.
    auto& m = platform::CurrentMachine();
    // The query parsed above is still current, so the injected fault is what makes this call fail.
    m.faults().Inject("IWbemQuery::GetAnalysis", WBEM_E_OUT_OF_MEMORY);
    EXPECT_EQ(parser_->GetAnalysis(WMIQ_ANALYSIS_RPN_SEQUENCE, 0, &a), WBEM_E_OUT_OF_MEMORY);
    EXPECT_EQ(a, nullptr);
    m.faults().Inject("CoCreateInstance", REGDB_E_CLASSNOTREG, 1, platform::GuidToString(CLSID_WbemQuery));
    // A separate pointer leaves parser_ intact for TearDown. The fault names this class id and is
    // injected only after the fixture has created its own parser.
    platform::ComPtr<IWbemQuery> other;
    EXPECT_EQ(
        CoCreateInstance(CLSID_WbemQuery, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(other.GetAddressOf())),
        REGDB_E_CLASSNOTREG);
}

TEST_F(WbemQueryTest, AnalysisOutlivesNextParse) {
    auto* first = Analyze(L"SELECT * FROM First WHERE Name = 'one'");
    auto* second = Analyze(L"SELECT * FROM Second");
    // Read only after the second parse, which shows that each analysis owns its strings and does
    // not point into the parser's current query.
    EXPECT_STREQ(first->m_ppszFromList[0], L"First");
    EXPECT_STREQ(first->m_ppRpnWhereClause[0]->m_Const.m_pszStrVal, L"one");
    EXPECT_STREQ(second->m_ppszFromList[0], L"Second");
    // A parser released with analyses outstanding frees them itself.
    void* leaked = nullptr;
    // Bypasses Analyze so that the result stays out of analyses_ and TearDown does not free it,
    // leaving it to the parser's release.
    parser_->Parse(L"SQL", L"SELECT * FROM Third", 0);
    parser_->GetAnalysis(WMIQ_ANALYSIS_RPN_SEQUENCE, 0, &leaked);
    EXPECT_NE(leaked, nullptr);
}

}  // namespace
