// IWbemQuery over the WQL parser: the RPN analysis in the system's structures.
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/machine.h"
#include "platform/wmi_codes.h"
#include "platform/wql.h"

// Implements IWbemQuery on top of the WQL parser and registers it as a built-in class. Parse turns
// the query text into a Query that the object keeps; GetAnalysis copies it into a separately
// allocated Analysis and hands out the address of the structure inside. That address is also the
// key by which FreeMemory finds and drops the Analysis. One mutex guards the parsed query and the
// handed-out analyses, and Parse has to succeed before GetAnalysis can.
const CLSID CLSID_WbemQuery{0xEAC8A024, 0x21E2, 0x4523, {0xAD, 0x73, 0xA7, 0x1A, 0x0A, 0xA2, 0xF5, 0x6A}};

namespace platform::wql {
namespace {

// One analysis handed out: the structure and everything it points to.
struct Analysis {
    SWbemRpnEncodedQuery query{};
    // Deques, because push_back leaves existing elements where they are. In a vector, growth would
    // move short strings and break the c_str pointers already stored in tokens and lists.
    std::deque<std::wstring> strings;
    std::deque<std::vector<LPCWSTR>> nameLists;
    std::deque<SWbemQueryQualifiedName> names;
    std::vector<SWbemQueryQualifiedName*> selectList;
    std::vector<LPCWSTR> fromList;
    std::deque<SWbemRpnQueryToken> tokens;
    std::vector<SWbemRpnQueryToken*> where;
    std::vector<LPCWSTR> orderBy;
    std::vector<ULONG> orderDirections;

    LPCWSTR Keep(const std::wstring& s) {
        strings.push_back(s);
        return strings.back().c_str();
    }
    SWbemQueryQualifiedName* KeepName(const Name& n) {
        auto& list = nameLists.emplace_back();
        for (const auto& part : n) list.push_back(Keep(part));
        SWbemQueryQualifiedName q{};
        q.m_uVersion = 1;
        q.m_uTokenType = 1;
        q.m_uNameListSize = static_cast<ULONG>(list.size());
        q.m_ppszNameList = list.empty() ? nullptr : list.data();
        names.push_back(q);
        return &names.back();
    }
    void SetConstant(const Constant& c, ULONG& type, SWbemRpnConst& value) {
        type = c.type;
        value = SWbemRpnConst{};
        switch (c.type) {
            case kConstI4:
                value.m_lLongVal = static_cast<LONG>(c.i);
                break;
            case kConstUI4:
                value.m_uLongVal = static_cast<ULONG>(c.u);
                break;
            case kConstI8:
                value.m_lVal64 = c.i;
                break;
            case kConstUI8:
                value.m_uVal64 = c.u;
                break;
            case kConstR8:
                value.m_dblVal = c.r;
                break;
            case kConstBool:
                value.m_bBoolVal = c.b ? 1 : 0;
                break;
            case kConstString:
                value.m_pszStrVal = Keep(c.s);
                break;
            default:
                break;
        }
    }

    explicit Analysis(const Query& q) {
        query.m_uVersion = 1;
        query.m_uTokenType = 1;
        query.m_uParsedFeatureMask = q.features;
        for (const auto& n : q.select) selectList.push_back(KeepName(n));
        for (const auto& f : q.from) fromList.push_back(Keep(f));
        for (const auto& t : q.where) {
            SWbemRpnQueryToken tok{};
            tok.m_uVersion = 1;
            tok.m_uTokenType = t.type;
            tok.m_uSubexpressionShape = t.shape;
            tok.m_uOperator = t.op;
            // Only expression tokens carry operands; other tokens keep null identifiers and zeroed
            // constants.
            if (t.type == WMIQ_RPN_TOKEN_EXPRESSION) {
                if (t.shape & WMIQ_RPN_LEFT_PROPERTY_NAME) tok.m_pLeftIdent = KeepName(t.left);
                if (t.shape & WMIQ_RPN_RIGHT_PROPERTY_NAME) tok.m_pRightIdent = KeepName(t.right);
                SetConstant(t.c, tok.m_uConstApparentType, tok.m_Const);
                SetConstant(t.c2, tok.m_uConst2ApparentType, tok.m_Const2);
            }
            tokens.push_back(tok);
            where.push_back(&tokens.back());
        }
        for (const auto& o : q.orderBy) orderBy.push_back(Keep(o));
        orderDirections = q.orderDescending;
        // The structure gets its pointers last, when the vectors no longer grow. An empty list
        // becomes a null pointer with size 0.
        query.m_uSelectListSize = static_cast<ULONG>(selectList.size());
        query.m_ppSelectList = selectList.empty() ? nullptr : selectList.data();
        // Two classes give CLASS_LIST; one class, or none, gives UNARY.
        query.m_uFromTargetType = fromList.size() > 1 ? WMIQ_RPN_FROM_CLASS_LIST : WMIQ_RPN_FROM_UNARY;
        query.m_uFromListSize = static_cast<ULONG>(fromList.size());
        query.m_ppszFromList = fromList.empty() ? nullptr : fromList.data();
        query.m_uWhereClauseSize = static_cast<ULONG>(where.size());
        query.m_ppRpnWhereClause = where.empty() ? nullptr : where.data();
        query.m_dblWithinPolling = q.within.value_or(0);
        query.m_dblWithinWindow = q.groupWithin.value_or(0);
        query.m_uOrderByListSize = static_cast<ULONG>(orderBy.size());
        query.m_ppszOrderByList = orderBy.empty() ? nullptr : orderBy.data();
        query.m_uOrderDirectionEl = orderDirections.empty() ? nullptr : orderDirections.data();
    }
};

// Ignores ASCII case, but b must already be lower case, as only a is folded. L"WQL" equals L"wql"
// because 'W' + 32 is 'w', while L"wq" fails at the end since b still has a character left.
bool SameWord(LPCWSTR a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b) {
        wchar_t x = *a >= L'A' && *a <= L'Z' ? static_cast<wchar_t>(*a + 32) : *a;
        if (x != *b) return false;
    }
    return *a == 0 && *b == 0;
}

class QueryParser final : public ComObject<IWbemQuery> {
public:
    HRESULT Empty() override {
        std::lock_guard<std::mutex> lock(mutex_);
        parsed_.reset();
        return WBEM_S_NO_ERROR;
    }

    HRESULT Parse(LPCWSTR pszLang, LPCWSTR pszQuery, ULONG) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Dropped before any check, so after a failed Parse GetAnalysis returns
        // WBEM_E_INVALID_OPERATION instead of an analysis of the previous query.
        parsed_.reset();
        if (!pszLang || !pszQuery) return WBEM_E_INVALID_PARAMETER;
        if (!SameWord(pszLang, L"sql") && !SameWord(pszLang, L"wql")) return WBEM_E_INVALID_QUERY_TYPE;
        // Scans at most one character past the limit, so an overlong text still measures longer
        // than kMaxQueryLength without being read to its end.
        std::size_t length = wcsnlen(pszQuery, kMaxQueryLength + 1);
        if (auto err = InjectedFault("IWbemQuery::Parse", std::wstring_view(pszQuery, length)))
            return static_cast<HRESULT>(*err);
        auto q = std::make_unique<Query>();
        HRESULT hr = wql::Parse(std::wstring_view(pszQuery, length), *q);
        if (FAILED(hr)) return hr;
        parsed_ = std::move(q);
        return WBEM_S_NO_ERROR;
    }

    HRESULT GetAnalysis(ULONG uAnalysisType, ULONG, LPVOID* pAnalysis) override {
        if (!pAnalysis) return WBEM_E_INVALID_PARAMETER;
        *pAnalysis = nullptr;
        if (auto err = InjectedFault("IWbemQuery::GetAnalysis")) return static_cast<HRESULT>(*err);
        if (uAnalysisType != WMIQ_ANALYSIS_RPN_SEQUENCE) return WBEM_E_NOT_SUPPORTED;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!parsed_) return WBEM_E_INVALID_OPERATION;
        // A full copy, so a later Parse or Empty leaves analyses already handed out intact.
        auto a = std::make_unique<Analysis>(*parsed_);
        void* key = &a->query;
        handedOut_[key] = std::move(a);
        *pAnalysis = key;
        return WBEM_S_NO_ERROR;
    }

    // Looks the pointer up instead of using it, so an unknown or already freed one gets
    // WBEM_E_INVALID_PARAMETER. Null counts as success.
    HRESULT FreeMemory(LPVOID pMem) override {
        if (!pMem) return WBEM_S_NO_ERROR;
        // Declared before the lock and so destroyed after it: the Analysis is freed once the mutex
        // is released.
        std::unique_ptr<Analysis> freed;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handedOut_.find(pMem);
        if (it == handedOut_.end()) return WBEM_E_INVALID_PARAMETER;
        freed = std::move(it->second);
        handedOut_.erase(it);
        return WBEM_S_NO_ERROR;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<Query> parsed_;
    // Owns each analysis until FreeMemory; those never freed go with this object.
    std::map<void*, std::unique_ptr<Analysis>> handedOut_;
};

// The variable exists for its initialiser, which registers the class during static initialisation.
// The factory's Release gives up its own reference, so after a successful QueryInterface the
// caller's reference is the one that remains.
[[maybe_unused]] const bool registered = RegisterBuiltinClass(CLSID_WbemQuery, [](REFIID riid, void** ppv) {
    auto* q = new QueryParser;
    HRESULT hr = q->QueryInterface(riid, ppv);
    q->Release();
    return hr;
});

}  // namespace
}  // namespace platform::wql
