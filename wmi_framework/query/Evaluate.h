// Whether a served object satisfies a WHERE tree, and the text form of operands and expressions.
#pragma once

#include <ostream>
#include <string>

#include "query/Expression.h"
#include "reflection/Object.h"

namespace kelvo::wmi::query {

// The empty expression holds for every object. The leaves ask the object's Compare and Like.
bool EvaluateExpression(reflection::object& obj, const Expression& expression);

std::wstring FormatOperand(const Operand& operand);
// "Expression(" left, a space, the operator code, a space, right, ")".
void FormatExpression(std::wostream& out, const Expression& expression);

}  // namespace kelvo::wmi::query
