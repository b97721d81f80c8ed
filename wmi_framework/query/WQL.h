// A parsed WQL query: the one class after FROM and the WHERE tree. The text goes through the
// system's query parser (IWbemQuery); its RPN analysis is converted, and everything outside the
// supported subset is refused with WQLSyntaxError.
#pragma once

#include <string>
#include <vector>

#include "query/Expression.h"

struct SWbemRpnEncodedQuery;
struct SWbemRpnQueryToken;

namespace kelvo::wmi::query {

class WQL {
public:
    explicit WQL(const std::wstring& query);
    virtual ~WQL() = default;

    std::wstring GetClassName() const { return className_; }
    // Never null: the empty expression when the query has no WHERE clause.
    ExpressionPtr GetWhere() const { return where_; }
    // 0 for SELECT *, 1 otherwise.
    int GetSelectFlag() const { return selectFlag_; }
    // The ORDER BY names, lower-cased and without spaces.
    const std::vector<std::wstring>& GetOrderBy() const { return orderBy_; }

private:
    void ReadAnalysis(const SWbemRpnEncodedQuery& analysis);
    void ReadSelectAndFrom(const SWbemRpnEncodedQuery& analysis);
    void ReadWhere(const SWbemRpnEncodedQuery& analysis);
    void ReadOrderBy();

    std::wstring query_;
    int selectFlag_ = 0;
    std::vector<std::wstring> orderBy_;
    std::wstring className_;
    ExpressionPtr where_;
};

// The comparison or null test of one expression token.
ExpressionPtr ComparisonFromToken(const SWbemRpnQueryToken& token);

}  // namespace kelvo::wmi::query
