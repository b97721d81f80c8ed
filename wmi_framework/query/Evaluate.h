// Whether a served object satisfies a WHERE tree, and the text form of operands and expressions.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "query/Expression.h"
#include "reflection/Object.h"

namespace kelvo::wmi::query {

// The empty expression holds for every object. The leaves ask the object's Compare and Like.
bool EvaluateExpression(reflection::object& obj, const Expression& expression);

// Evaluates one tree against many objects: each constant's text is formed, and converted to a
// property type, once for all of them. Same results and failures as EvaluateExpression; one
// evaluator serves one thread, and the tree must outlive it.
class ExpressionEvaluator {
public:
    explicit ExpressionEvaluator(const Expression& expression);
    ~ExpressionEvaluator();
    ExpressionEvaluator(const ExpressionEvaluator&) = delete;
    ExpressionEvaluator& operator=(const ExpressionEvaluator&) = delete;

    bool operator()(reflection::object& obj);

    struct Node;

private:
    const Expression& expression_;
    std::unique_ptr<Node> root_;
};

std::wstring FormatOperand(const Operand& operand);
// "Expression(" left, a space, the operator code, a space, right, ")".
void FormatExpression(std::wostream& out, const Expression& expression);

}  // namespace kelvo::wmi::query
