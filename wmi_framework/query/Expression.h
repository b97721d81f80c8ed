// The WHERE tree of a parsed query: comparisons of one property (a Field) with one constant,
// null tests, and AND, OR and NOT over sub-expressions. Nodes never change once built.
#pragma once

#include <boost/variant.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace kelvo::wmi::query {

enum Operator : int {
    EQ = 0,
    GE = 1,
    GT = 2,
    LE = 3,
    LT = 4,
    NE = 5,
    LIKE = 6,
    IS_NULL = 7,
    IS_NOT_NULL = 8,
    AND = 9,
    OR = 10,
    NOT = 11,
};

// A date and time constant (UTC, microseconds). The WQL parser never produces one.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

class Field {
public:
    explicit Field(const wchar_t* name) : name_(name ? name : L"") {}
    explicit Field(std::wstring name) : name_(std::move(name)) {}
    virtual ~Field() = default;
    Field(const Field&) = default;
    Field& operator=(const Field&) = default;
    const std::wstring& Name() const { return name_; }

private:
    std::wstring name_;
};

class Expression;

// The alternatives' positions are their type indexes (which()).
using Operand =
    boost::variant<int, long long, bool, std::wstring, DateTime, Field, std::shared_ptr<Expression>, void*>;

enum OperandIndex : int {
    kInt = 0,
    kInt64 = 1,
    kBool = 2,
    kString = 3,
    kDateTime = 4,
    kField = 5,
    kExpression = 6,
    kPointer = 7,
};

class Expression {
public:
    // The empty expression: a query without WHERE clause.
    Expression() : op_(EQ), left_(static_cast<void*>(nullptr)), right_(static_cast<void*>(nullptr)) {}
    // A null test; the right operand is the integer 0.
    Expression(const Field& field, Operator op) : op_(op), left_(field), right_(0) {}
    Expression(const Field& field, int constant, Operator op) : op_(op), left_(field), right_(constant) {}
    Expression(const Field& field, long long constant, Operator op)
        : op_(op), left_(field), right_(constant) {}
    Expression(const Field& field, bool constant, Operator op) : op_(op), left_(field), right_(constant) {}
    Expression(const Field& field, const std::wstring& constant, Operator op)
        : op_(op), left_(field), right_(constant) {}
    Expression(const Field& field, const wchar_t* constant, Operator op)
        : Expression(field, std::wstring(constant ? constant : L""), op) {}
    Expression(const Field& field, DateTime constant, Operator op)
        : op_(op), left_(field), right_(constant) {}
    // AND, OR, and NOT (whose right operand is an empty pointer).
    Expression(std::shared_ptr<Expression> left, std::shared_ptr<Expression> right, Operator op)
        : op_(op), left_(std::move(left)), right_(std::move(right)) {}
    virtual ~Expression() = default;

    Operator Op() const { return op_; }
    const Operand& Left() const { return left_; }
    const Operand& Right() const { return right_; }
    bool IsEmpty() const { return left_.which() == kPointer; }

private:
    Operator op_;
    Operand left_;
    Operand right_;
};

using ExpressionPtr = std::shared_ptr<Expression>;

// InvalidOperatorException for an operator above IS_NOT_NULL or a constant that is not one of the
// first five alternatives.
ExpressionPtr MakeComparison(const Field& field, const Operand& constant, Operator op);
ExpressionPtr MakeNullTest(const Field& field, Operator op);
ExpressionPtr MakeAnd(ExpressionPtr left, ExpressionPtr right);
ExpressionPtr MakeOr(ExpressionPtr left, ExpressionPtr right);
ExpressionPtr MakeNot(ExpressionPtr operand);

}  // namespace kelvo::wmi::query
