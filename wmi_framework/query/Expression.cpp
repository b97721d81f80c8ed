#include "query/Expression.h"

#include "provider/WmiException.h"

namespace kelvo::wmi::query {

ExpressionPtr MakeComparison(const Field& field, const Operand& constant, Operator op) {
    if (op < EQ || op > IS_NOT_NULL) throw InvalidOperatorException();
    switch (constant.which()) {
        case kInt:
            return std::make_shared<Expression>(field, boost::get<int>(constant), op);
        case kInt64:
            return std::make_shared<Expression>(field, boost::get<long long>(constant), op);
        case kBool:
            return std::make_shared<Expression>(field, boost::get<bool>(constant), op);
        case kString:
            return std::make_shared<Expression>(field, boost::get<std::wstring>(constant), op);
        case kDateTime:
            return std::make_shared<Expression>(field, boost::get<DateTime>(constant), op);
        default:
            throw InvalidOperatorException();
    }
}

ExpressionPtr MakeNullTest(const Field& field, Operator op) {
    return std::make_shared<Expression>(field, op);
}

ExpressionPtr MakeAnd(ExpressionPtr left, ExpressionPtr right) {
    return std::make_shared<Expression>(std::move(left), std::move(right), AND);
}

ExpressionPtr MakeOr(ExpressionPtr left, ExpressionPtr right) {
    return std::make_shared<Expression>(std::move(left), std::move(right), OR);
}

ExpressionPtr MakeNot(ExpressionPtr operand) {
    return std::make_shared<Expression>(std::move(operand), ExpressionPtr(), NOT);
}

}  // namespace kelvo::wmi::query
