#include "query/Evaluate.h"

#include <boost/any.hpp>
#include <cstdio>
#include <optional>
#include <sstream>

#include "provider/WmiException.h"

namespace kelvo::wmi::query {
namespace {

const Field& FieldOf(const Operand& operand) {
    const Field* f = boost::get<Field>(&operand);
    if (f == nullptr) throw WQLSyntaxError();
    return *f;
}

const Expression& SubExpression(const Operand& operand) {
    const ExpressionPtr* e = boost::get<ExpressionPtr>(&operand);
    if (e == nullptr || !*e) throw WQLSyntaxError();
    return **e;
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// As Boost prints a time: 2002-Jan-01 10:00:01, with the fraction when there is one.
std::wstring FormatDateTime(DateTime t) {
    using namespace std::chrono;
    auto day = floor<days>(t);
    year_month_day ymd(day);
    auto rest = t - day;
    auto h = duration_cast<hours>(rest);
    auto m = duration_cast<minutes>(rest - h);
    auto s = duration_cast<seconds>(rest - h - m);
    auto us = (rest - h - m - s).count();
    char text[64];
    int n =
        std::snprintf(text, sizeof text, "%04d-%s-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                      kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                      static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
    if (us != 0 && n > 0)
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06lld",
                      static_cast<long long>(us));
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

// Decimal text of an integer (std::to_wstring goes through swprintf).
std::wstring Decimal(long long value) {
    wchar_t buffer[24];
    wchar_t* end = buffer + 24;
    wchar_t* p = end;
    unsigned long long magnitude =
        value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = L'-';
    return std::wstring(p, end);
}

}  // namespace

// What one evaluator keeps of a node, made on the node's first visit.
struct ExpressionEvaluator::Node {
    std::optional<reflection::ComparisonConstant> constant;
    std::unique_ptr<Node> left, right;
};

namespace {

ExpressionEvaluator::Node& Child(std::unique_ptr<ExpressionEvaluator::Node>& slot) {
    if (!slot) slot = std::make_unique<ExpressionEvaluator::Node>();
    return *slot;
}

reflection::ComparisonConstant& ConstantOf(ExpressionEvaluator::Node& node, const Expression& expression) {
    if (!node.constant) node.constant.emplace(FormatOperand(expression.Right()));
    return *node.constant;
}

bool Evaluate(reflection::object& obj, const Expression& expression, ExpressionEvaluator::Node& node) {
    if (expression.IsEmpty()) return true;
    try {
        switch (expression.Op()) {
            case EQ:
            case GE:
            case GT:
            case LE:
            case LT:
            case NE: {
                const std::wstring& name = FieldOf(expression.Left()).Name();
                reflection::ComparisonConstant& constant = ConstantOf(node, expression);
                int r;
                {
                    reflection::ComparisonConstant::Scope scope(name, constant);
                    r = obj.Compare(name, constant.Text());
                }
                switch (expression.Op()) {
                    case EQ:
                        return r == 0;
                    case GE:
                        return r >= 0;
                    case GT:
                        return r > 0;
                    case LE:
                        return r <= 0;
                    case LT:
                        return r < 0;
                    default:
                        return r != 0;
                }
            }
            case LIKE: {
                const std::wstring& name = FieldOf(expression.Left()).Name();
                reflection::ComparisonConstant& pattern = ConstantOf(node, expression);
                reflection::ComparisonConstant::Scope scope(name, pattern);
                return obj.Like(name, pattern.Text());
            }
            case IS_NULL:
                return obj.GetPropertyValue(FieldOf(expression.Left()).Name()).empty();
            case IS_NOT_NULL:
                return !obj.GetPropertyValue(FieldOf(expression.Left()).Name()).empty();
            case AND:
                return Evaluate(obj, SubExpression(expression.Left()), Child(node.left)) &&
                       Evaluate(obj, SubExpression(expression.Right()), Child(node.right));
            case OR:
                return Evaluate(obj, SubExpression(expression.Left()), Child(node.left)) ||
                       Evaluate(obj, SubExpression(expression.Right()), Child(node.right));
            case NOT:
                return !Evaluate(obj, SubExpression(expression.Left()), Child(node.left));
            default:
                throw reflection::InvalidValueType();
        }
    } catch (const boost::bad_any_cast&) {
        throw reflection::InvalidValueType();
    }
}

}  // namespace

ExpressionEvaluator::ExpressionEvaluator(const Expression& expression)
    : expression_(expression), root_(std::make_unique<Node>()) {}

ExpressionEvaluator::~ExpressionEvaluator() = default;

bool ExpressionEvaluator::operator()(reflection::object& obj) {
    return Evaluate(obj, expression_, *root_);
}

bool EvaluateExpression(reflection::object& obj, const Expression& expression) {
    return ExpressionEvaluator(expression)(obj);
}

std::wstring FormatOperand(const Operand& operand) {
    switch (operand.which()) {
        case kInt:
            return Decimal(boost::get<int>(operand));
        case kInt64:
            return Decimal(boost::get<long long>(operand));
        case kBool:
            return boost::get<bool>(operand) ? L"1" : L"0";
        case kString:
            return boost::get<std::wstring>(operand);
        case kDateTime:
            return FormatDateTime(boost::get<DateTime>(operand));
        case kField:
            return L"Field<" + boost::get<Field>(operand).Name() + L">";
        default:
            break;
    }
    std::wostringstream out;
    if (operand.which() == kExpression) {
        if (const auto& e = boost::get<ExpressionPtr>(operand))
            FormatExpression(out, *e);
        else
            out << static_cast<const void*>(nullptr);
    } else {
        out << boost::get<void*>(operand);
    }
    return out.str();
}

void FormatExpression(std::wostream& out, const Expression& expression) {
    out << L"Expression(" << FormatOperand(expression.Left()) << L" " << static_cast<int>(expression.Op())
        << L" " << FormatOperand(expression.Right()) << L")";
}

}  // namespace kelvo::wmi::query
