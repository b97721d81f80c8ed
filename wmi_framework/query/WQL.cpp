#include "query/WQL.h"

#include <cwctype>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/wmi_codes.h"
#include "platform/wql.h"
#include "provider/WmiException.h"

namespace kelvo::wmi::query {
namespace {

constexpr unsigned kNotImplementedFeatures =
    WMIQ_RPNF_PROJECTION | WMIQ_RPNF_ISA_USED | WMIQ_RPNF_GROUP_BY_HAVING;
constexpr ULONG kRefusedShape = WMIQ_RPN_RIGHT_PROPERTY_NAME | WMIQ_RPN_CONST2 | WMIQ_RPN_RIGHT_FUNCTION;
constexpr ULONG kNeededShape = WMIQ_RPN_LEFT_PROPERTY_NAME | WMIQ_RPN_CONST | WMIQ_RPN_RELOP;

// The parser and the analysis it handed out, released on every path.
class ParserHold {
public:
    ~ParserHold() {
        if (parser && analysis) parser->FreeMemory(analysis);
    }
    platform::ComPtr<IWbemQuery> parser;
    void* analysis = nullptr;
};

Operand ConvertConstant(const SWbemRpnQueryToken& token) {
    switch (token.m_uConstApparentType) {
        case VT_I4:
            return static_cast<int>(token.m_Const.m_lLongVal);
        case VT_UI4:
            if (token.m_Const.m_uLongVal > 0x7FFFFFFFu) throw WQLSyntaxError("Unsupported value type");
            return static_cast<int>(token.m_Const.m_uLongVal);
        case VT_I8:
            return static_cast<long long>(token.m_Const.m_lVal64);
        case VT_BOOL:
            return token.m_Const.m_bBoolVal == 1;
        case 31:  // VT_LPWSTR
            if (token.m_Const.m_pszStrVal == nullptr) throw WQLSyntaxError("Error in WBEM parser");
            return std::wstring(token.m_Const.m_pszStrVal);
        default:
            throw WQLSyntaxError("Unsupported value type");
    }
}

Operator MapOperator(ULONG op) {
    switch (op) {
        case WMIQ_RPN_OP_EQ:
            return EQ;
        case WMIQ_RPN_OP_NE:
            return NE;
        case WMIQ_RPN_OP_GE:
            return GE;
        case WMIQ_RPN_OP_LE:
            return LE;
        case WMIQ_RPN_OP_LT:
            return LT;
        case WMIQ_RPN_OP_GT:
            return GT;
        case WMIQ_RPN_OP_LIKE:
            return LIKE;
        default:
            throw WQLSyntaxError("Unsupported query operator");
    }
}

}  // namespace

ExpressionPtr ComparisonFromToken(const SWbemRpnQueryToken& token) {
    if ((token.m_uSubexpressionShape & kRefusedShape) != 0 ||
        (token.m_uSubexpressionShape & kNeededShape) == 0)
        throw WQLSyntaxError("Only left property comparisons with one const are supported");
    std::wstring name;
    const SWbemQueryQualifiedName* ident = token.m_pLeftIdent;
    if (ident != nullptr && ident->m_uNameListSize > 0 && ident->m_ppszNameList != nullptr &&
        ident->m_ppszNameList[0] != nullptr)
        name = ident->m_ppszNameList[0];
    Field field(name);
    if (token.m_uOperator == WMIQ_RPN_OP_ISNULL) return MakeNullTest(field, IS_NULL);
    if (token.m_uOperator == WMIQ_RPN_OP_ISNOTNULL) return MakeNullTest(field, IS_NOT_NULL);
    Operand constant = ConvertConstant(token);
    Operator op = MapOperator(token.m_uOperator);
    try {
        return MakeComparison(field, constant, op);
    } catch (const InvalidOperatorException&) {
        throw WQLSyntaxError("Logical operator is invalid in context");
    }
}

WQL::WQL(const std::wstring& query) : query_(query), where_(std::make_shared<Expression>()) {
    ParserHold hold;
    HRESULT hr = CoCreateInstance(CLSID_WbemQuery, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemQuery,
                                  reinterpret_cast<void**>(hold.parser.GetAddressOf()));
    if (FAILED(hr) || !hold.parser) throw WQLSyntaxError("failed to init parser");
    if (FAILED(hold.parser->Parse(L"SQL", query_.c_str(), 0))) throw WQLSyntaxError("failed to parse");
    if (FAILED(hold.parser->GetAnalysis(WMIQ_ANALYSIS_RPN_SEQUENCE, 0, &hold.analysis)) || !hold.analysis)
        throw WQLSyntaxError("can't analyze");
    ReadAnalysis(*static_cast<const SWbemRpnEncodedQuery*>(hold.analysis));
}

void WQL::ReadAnalysis(const SWbemRpnEncodedQuery& analysis) {
    auto mask = static_cast<unsigned>(analysis.m_uParsedFeatureMask & 0xFFFFFFFFu);
    if (mask & kNotImplementedFeatures) throw WQLSyntaxError("not implemented");
    ReadSelectAndFrom(analysis);
    if (mask & WMIQ_RPNF_WHERE_CLAUSE_PRESENT) ReadWhere(analysis);
    if (mask & WMIQ_RPNF_ORDER_BY) ReadOrderBy();
}

void WQL::ReadSelectAndFrom(const SWbemRpnEncodedQuery& analysis) {
    if (analysis.m_uFromListSize != 1 || analysis.m_ppszFromList == nullptr ||
        analysis.m_ppszFromList[0] == nullptr)
        throw WQLSyntaxError("Incorrect FROM clause");
    className_ = analysis.m_ppszFromList[0];
    auto mask = analysis.m_uParsedFeatureMask;
    if (mask & WMIQ_RPNF_FEATURE_SELECT_STAR) return;
    if (!(mask & WMIQ_RPNF_COUNT_STAR)) {
        const SWbemQueryQualifiedName* entry =
            analysis.m_uSelectListSize == 1 && analysis.m_ppSelectList != nullptr ? analysis.m_ppSelectList[0]
                                                                                  : nullptr;
        if (entry == nullptr || entry->m_uNameListSize != 1 || entry->m_ppszNameList == nullptr ||
            entry->m_ppszNameList[0] == nullptr)
            throw WQLSyntaxError("Invalid SELECT field list");
    }
    selectFlag_ = 1;
}

void WQL::ReadWhere(const SWbemRpnEncodedQuery& analysis) {
    if (analysis.m_uWhereClauseSize > 0 && analysis.m_ppRpnWhereClause == nullptr)
        throw WQLSyntaxError("Error in WBEM parser");
    std::vector<ExpressionPtr> stack;
    for (ULONG i = 0; i < analysis.m_uWhereClauseSize; ++i) {
        const SWbemRpnQueryToken* token = analysis.m_ppRpnWhereClause[i];
        if (token == nullptr) throw WQLSyntaxError("Error in WBEM parser");
        switch (token->m_uTokenType) {
            case WMIQ_RPN_TOKEN_EXPRESSION:
                stack.push_back(ComparisonFromToken(*token));
                break;
            case WMIQ_RPN_TOKEN_AND:
            case WMIQ_RPN_TOKEN_OR: {
                if (stack.size() < 2) throw WQLSyntaxError("Error in WBEM parser");
                ExpressionPtr right = std::move(stack.back());
                stack.pop_back();
                ExpressionPtr left = std::move(stack.back());
                stack.pop_back();
                stack.push_back(token->m_uTokenType == WMIQ_RPN_TOKEN_AND ? MakeAnd(left, right)
                                                                          : MakeOr(left, right));
                break;
            }
            case WMIQ_RPN_TOKEN_NOT: {
                if (stack.empty()) throw WQLSyntaxError("Error in WBEM parser");
                ExpressionPtr operand = std::move(stack.back());
                stack.pop_back();
                stack.push_back(MakeNot(operand));
                break;
            }
            default:
                throw WQLSyntaxError("Unexpected expression token type " +
                                     std::to_string(token->m_uTokenType));
        }
    }
    if (stack.size() != 1) throw WQLSyntaxError("Error in WBEM parser");
    where_ = std::move(stack.back());
}

void WQL::ReadOrderBy() {
    std::wstring lower = query_;
    for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    const std::wstring marker = L" order by ";
    auto at = lower.find(marker);
    if (at == std::wstring::npos) return;
    orderBy_.clear();
    std::wstring rest = lower.substr(at + marker.size());
    std::size_t start = 0;
    while (true) {
        std::size_t comma = rest.find(L',', start);
        std::wstring piece =
            rest.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
        std::wstring name;
        for (wchar_t c : piece)
            if (c != L' ') name.push_back(c);
        orderBy_.push_back(std::move(name));
        if (comma == std::wstring::npos) break;
        start = comma + 1;
    }
}

}  // namespace kelvo::wmi::query
