// WQL: the query parser that stands in for the system's (IWbemQuery and its RPN analysis), and the
// evaluation of a parsed query against property values, which the WMI core uses to filter query
// results and event deliveries.
//
// Input is untrusted: texts longer than kMaxQueryLength, nesting deeper than kMaxNesting or more
// than kMaxWhereTokens conditions are refused with WBEM_E_QUOTA_VIOLATION; every other fault with
// WBEM_E_INVALID_SYNTAX. Inside a string a backslash escapes only a backslash or a quote; any other
// escape is a fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"
#include "platform/types.h"

// Analysis types of IWbemQuery::GetAnalysis.
inline constexpr ULONG WMIQ_ANALYSIS_RPN_SEQUENCE = 0x1;
inline constexpr ULONG WMIQ_ANALYSIS_ASSOC_QUERY = 0x2;
inline constexpr ULONG WMIQ_ANALYSIS_PROP_ANALYSIS_MATRIX = 0x3;
inline constexpr ULONG WMIQ_ANALYSIS_QUERY_TEXT = 0x4;

// Token types of SWbemRpnQueryToken::m_uTokenType.
inline constexpr ULONG WMIQ_RPN_TOKEN_EXPRESSION = 1;
inline constexpr ULONG WMIQ_RPN_TOKEN_AND = 2;
inline constexpr ULONG WMIQ_RPN_TOKEN_OR = 3;
inline constexpr ULONG WMIQ_RPN_TOKEN_NOT = 4;

// Operators of SWbemRpnQueryToken::m_uOperator.
inline constexpr ULONG WMIQ_RPN_OP_UNDEFINED = 0;
inline constexpr ULONG WMIQ_RPN_OP_EQ = 1;
inline constexpr ULONG WMIQ_RPN_OP_NE = 2;
inline constexpr ULONG WMIQ_RPN_OP_GE = 3;
inline constexpr ULONG WMIQ_RPN_OP_LE = 4;
inline constexpr ULONG WMIQ_RPN_OP_LT = 5;
inline constexpr ULONG WMIQ_RPN_OP_GT = 6;
inline constexpr ULONG WMIQ_RPN_OP_LIKE = 7;
inline constexpr ULONG WMIQ_RPN_OP_ISA = 8;
inline constexpr ULONG WMIQ_RPN_OP_ISNOTA = 9;
inline constexpr ULONG WMIQ_RPN_OP_ISNULL = 10;
inline constexpr ULONG WMIQ_RPN_OP_ISNOTNULL = 11;

// Shape bits of SWbemRpnQueryToken::m_uSubexpressionShape.
inline constexpr ULONG WMIQ_RPN_LEFT_PROPERTY_NAME = 0x1;
inline constexpr ULONG WMIQ_RPN_RIGHT_PROPERTY_NAME = 0x2;
inline constexpr ULONG WMIQ_RPN_CONST2 = 0x4;
inline constexpr ULONG WMIQ_RPN_CONST = 0x8;
inline constexpr ULONG WMIQ_RPN_RELOP = 0x10;
inline constexpr ULONG WMIQ_RPN_LEFT_FUNCTION = 0x20;
inline constexpr ULONG WMIQ_RPN_RIGHT_FUNCTION = 0x40;

// SWbemRpnEncodedQuery::m_uFromTargetType.
inline constexpr ULONG WMIQ_RPN_FROM_UNARY = 0x1;
inline constexpr ULONG WMIQ_RPN_FROM_PATH = 0x2;
inline constexpr ULONG WMIQ_RPN_FROM_CLASS_LIST = 0x4;
inline constexpr ULONG WMIQ_RPN_FROM_MULTIPLE = 0x8;

// Feature bits of SWbemRpnEncodedQuery::m_uParsedFeatureMask.
inline constexpr ULONG WMIQ_RPNF_WHERE_CLAUSE_PRESENT = 0x1;
inline constexpr ULONG WMIQ_RPNF_QUERY_IS_CONJUNCTIVE = 0x2;  // no OR, no NOT
inline constexpr ULONG WMIQ_RPNF_QUERY_IS_DISJUNCTIVE = 0x4;  // no AND, no NOT
inline constexpr ULONG WMIQ_RPNF_PROJECTION = 0x8;            // the select list names a non-system property
inline constexpr ULONG WMIQ_RPNF_FEATURE_SELECT_STAR = 0x10;
inline constexpr ULONG WMIQ_RPNF_EQUALITY_TESTS_ONLY = 0x20;
inline constexpr ULONG WMIQ_RPNF_COUNT_STAR = 0x40;
inline constexpr ULONG WMIQ_RPNF_QUALIFIED_NAMES_USED = 0x80;
inline constexpr ULONG WMIQ_RPNF_SYSPROP_CLASS_USED = 0x100;
inline constexpr ULONG WMIQ_RPNF_PROP_TO_PROP_TESTS = 0x200;
inline constexpr ULONG WMIQ_RPNF_ORDER_BY = 0x400;
inline constexpr ULONG WMIQ_RPNF_ISA_USED = 0x800;
inline constexpr ULONG WMIQ_RPNF_GROUP_BY_HAVING = 0x1000;
inline constexpr ULONG WMIQ_RPNF_ARRAY_ACCESS_USED = 0x2000;

// A property name, possibly qualified (TargetInstance.Name is two names).
struct SWbemQueryQualifiedName {
    ULONG m_uVersion;
    ULONG m_uTokenType;
    ULONG m_uNameListSize;
    LPCWSTR* m_ppszNameList;
    BOOL m_bArraysUsed;
    BOOL* m_pbArrayElUsed;
    ULONG* m_puArrayIndex;
};

union SWbemRpnConst {
    LPCWSTR m_pszStrVal;
    BOOL m_bBoolVal;  // 1 for TRUE, 0 for FALSE
    LONG m_lLongVal;
    ULONG m_uLongVal;
    double m_dblVal;
    long long m_lVal64;
    unsigned long long m_uVal64;
};

// One token of the WHERE clause in reverse-Polish order. m_uConstApparentType is the VARTYPE of
// the constant: VT_I4, VT_UI4 (2^31 to 2^32-1), VT_I8, VT_UI8 (2^63 to 2^64-1), VT_R8, VT_BOOL,
// VT_LPWSTR, or VT_NULL (the constant NULL, and IS [NOT] NULL tests).
// A comparison is written as it stands: 2 < A has the shape RIGHT_PROPERTY_NAME | CONST | RELOP.
struct SWbemRpnQueryToken {
    ULONG m_uVersion;
    ULONG m_uTokenType;
    ULONG m_uSubexpressionShape;
    ULONG m_uOperator;
    SWbemQueryQualifiedName* m_pRightIdent;
    SWbemQueryQualifiedName* m_pLeftIdent;
    ULONG m_uConstApparentType;
    SWbemRpnConst m_Const;
    ULONG m_uConst2ApparentType;
    SWbemRpnConst m_Const2;
    LPCWSTR m_pszRightFunc;
    LPCWSTR m_pszLeftFunc;
};

struct SWbemRpnEncodedQuery {
    ULONG m_uVersion;
    ULONG m_uTokenType;
    unsigned long long m_uParsedFeatureMask;
    ULONG m_uDetectedArraySize;
    ULONG* m_puDetectedFeatures;
    ULONG m_uSelectListSize;
    SWbemQueryQualifiedName** m_ppSelectList;
    ULONG m_uFromTargetType;
    LPCWSTR m_pszOptionalFromPath;
    ULONG m_uFromListSize;
    LPCWSTR* m_ppszFromList;
    ULONG m_uWhereClauseSize;
    SWbemRpnQueryToken** m_ppRpnWhereClause;
    double m_dblWithinPolling;
    double m_dblWithinWindow;
    ULONG m_uOrderByListSize;
    LPCWSTR* m_ppszOrderByList;
    ULONG* m_uOrderDirectionEl;  // 0 ascending, 1 descending
};

// The system's query parser. Parse takes the language "SQL" or "WQL"; GetAnalysis with
// WMIQ_ANALYSIS_RPN_SEQUENCE hands out an SWbemRpnEncodedQuery that stays valid until FreeMemory
// (or the parser's release). Parse fails with WBEM_E_INVALID_SYNTAX or WBEM_E_QUOTA_VIOLATION
// (see the caps below), GetAnalysis before a successful Parse with WBEM_E_INVALID_OPERATION.
// Fault points: "IWbemQuery::Parse" and "IWbemQuery::GetAnalysis".
struct IWbemQuery : IUnknown {
    static constexpr IID kIID{0x81166F58, 0xDD98, 0x11D3, {0xA1, 0x20, 0x00, 0x10, 0x5A, 0x1F, 0x51, 0x5A}};
    virtual HRESULT Empty() = 0;
    virtual HRESULT Parse(LPCWSTR pszLang, LPCWSTR pszQuery, ULONG uFlags) = 0;
    virtual HRESULT GetAnalysis(ULONG uAnalysisType, ULONG uFlags, LPVOID* pAnalysis) = 0;
    virtual HRESULT FreeMemory(LPVOID pMem) = 0;
};
inline constexpr IID IID_IWbemQuery = IWbemQuery::kIID;
extern const CLSID CLSID_WbemQuery;  // {EAC8A024-21E2-4523-AD73-A71A0AA2F56A}

namespace platform::wql {

inline constexpr std::size_t kMaxQueryLength = 16384;
inline constexpr int kMaxNesting = 32;
inline constexpr std::size_t kMaxWhereTokens = 1024;

// Numbers of the VARTYPEs a constant can have.
inline constexpr ULONG kConstNull = 1;     // VT_NULL
inline constexpr ULONG kConstI4 = 3;       // VT_I4
inline constexpr ULONG kConstR8 = 5;       // VT_R8
inline constexpr ULONG kConstBool = 11;    // VT_BOOL
inline constexpr ULONG kConstUI4 = 19;     // VT_UI4
inline constexpr ULONG kConstI8 = 20;      // VT_I8
inline constexpr ULONG kConstUI8 = 21;     // VT_UI8
inline constexpr ULONG kConstString = 31;  // VT_LPWSTR

struct Constant {
    ULONG type = 0;            // 0: no constant
    long long i = 0;           // VT_I4, VT_I8
    unsigned long long u = 0;  // VT_UI4, VT_UI8
    double r = 0;              // VT_R8
    bool b = false;            // VT_BOOL
    std::wstring s;            // VT_LPWSTR
};

using Name = std::vector<std::wstring>;  // the parts of a qualified name

struct Token {
    ULONG type = WMIQ_RPN_TOKEN_EXPRESSION;
    ULONG shape = 0;
    ULONG op = WMIQ_RPN_OP_UNDEFINED;
    Name left;    // with WMIQ_RPN_LEFT_PROPERTY_NAME
    Name right;   // with WMIQ_RPN_RIGHT_PROPERTY_NAME
    Constant c;   // with WMIQ_RPN_CONST
    Constant c2;  // with WMIQ_RPN_CONST2 (a comparison of two constants)
};

struct Query {
    unsigned long long features = 0;
    std::vector<Name> select;  // empty for * and COUNT(*)
    std::vector<std::wstring> from;
    std::vector<Token> where;      // reverse-Polish order
    std::optional<double> within;  // FROM ... WITHIN n
    std::optional<double> groupWithin;
    std::vector<Name> groupBy;
    std::vector<std::wstring> orderBy;
    std::vector<ULONG> orderDescending;
};

struct ParseError {
    HRESULT code = 0;
    std::size_t offset = 0;  // character offset of the fault
    std::string message;
};

// Parses a WQL data or event query. Returns S_OK, WBEM_E_INVALID_SYNTAX or WBEM_E_QUOTA_VIOLATION.
HRESULT Parse(std::wstring_view text, Query& out, ParseError* error = nullptr);

// A value to compare, as the evaluation sees a property. Text is not copied: the source keeps it
// alive for as long as the source itself lives.
struct Value {
    enum class Kind { Null, Signed, Unsigned, Real, Bool, String, DateTime, Reference, Object, Array };
    Kind kind = Kind::Null;
    long long i = 0;
    unsigned long long u = 0;
    double r = 0;
    bool b = false;
    std::wstring_view s;
};

// What an evaluation asks of the object it tests.
class PropertySource {
public:
    virtual ~PropertySource() = default;
    // The property's value; false when the object has no such property.
    virtual bool Lookup(const Name& name, Value& out) const = 0;
    // Whether the property holds an embedded object of the class or of a class derived from it.
    virtual bool IsA(const Name& name, std::wstring_view className) const = 0;
};

// Whether the object satisfies the WHERE clause (true without one). String comparisons ignore
// case; a comparison with a null property is false except = NULL and IS NULL; numbers compare by
// value across signed, unsigned and real; LIKE knows %, _, [set], [^set] and [a-z].
bool Evaluate(const Query& query, const PropertySource& object);

// LIKE on its own: whether text matches pattern.
bool Like(std::wstring_view text, std::wstring_view pattern);

}  // namespace platform::wql
