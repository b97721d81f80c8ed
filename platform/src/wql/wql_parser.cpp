// WQL lexer and recursive-descent parser producing the RPN form of the WHERE clause.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/wmi_codes.h"
#include "platform/wql.h"

namespace platform::wql {
namespace {

enum class Tk {
    End,
    Ident,
    Integer,
    Real,
    String,
    Star,
    Comma,
    Dot,
    LParen,
    RParen,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    Minus,
    Plus
};

// `pos` is the offset in the query text where the lexeme starts, used for error reports. `text` is
// filled for identifiers, numbers and strings only; strings are stored without quotes and with
// escapes resolved.
struct Lexeme {
    Tk kind = Tk::End;
    std::size_t pos = 0;
    std::wstring text;
};

// Thrown by the lexer and the parser and caught in Parse, which turns it into the return code and
// the error details. `message` points to string literals, so it stays valid after the stack
// unwinds.
struct Failure {
    HRESULT code;
    std::size_t pos;
    const char* message;
};

bool IsSpace(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
}
bool IsDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}
// Everything from 0x80 up counts as a letter except 0xFEFF, the byte order mark, which the lexer
// then reports as an unexpected character.
bool IsIdentStart(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' ||
           (c >= 0x80 && c != 0xFEFF && !IsSpace(c));
}
bool IsIdentChar(wchar_t c) {
    return IsIdentStart(c) || IsDigit(c);
}

wchar_t FoldAscii(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

// Only the query's text is folded, so keywords passed in must be lower case. The folding is ASCII
// only and independent of the locale.
bool EqualsKeyword(const std::wstring& text, const char* keyword) {
    std::size_t n = std::strlen(keyword);
    if (text.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (FoldAscii(text[i]) != static_cast<wchar_t>(keyword[i])) return false;
    return true;
}

// These words can't be class or property names. `count`, `asc`, `desc` and `__class` are not in
// the list: they are recognised by position and remain usable as names.
const char* const kReserved[] = {"select", "from", "where", "and",   "or", "not",   "like",   "is",    "null",
                                 "isa",    "true", "false", "order", "by", "group", "having", "within"};

bool IsReserved(const std::wstring& text) {
    for (const char* k : kReserved)
        if (EqualsKeyword(text, k)) return true;
    return false;
}

// Turns the whole query into lexemes before parsing begins. The list always ends with an End
// lexeme placed at the text's length, and the parser depends on it as a stop mark.
std::vector<Lexeme> Lex(std::wstring_view s) {
    std::vector<Lexeme> out;
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && IsSpace(s[i])) ++i;
        Lexeme lx;
        lx.pos = i;
        if (i >= s.size()) {
            out.push_back(std::move(lx));
            return out;
        }
        wchar_t c = s[i];
        if (IsIdentStart(c)) {
            std::size_t b = i;
            while (i < s.size() && IsIdentChar(s[i])) ++i;
            lx.kind = Tk::Ident;
            lx.text.assign(s.substr(b, i - b));
        } else if (IsDigit(c)) {
            std::size_t b = i;
            bool real = false;
            while (i < s.size() && IsDigit(s[i])) ++i;
            // A point belongs to the number only when a digit follows. In `1.x` the 1 is an
            // integer and the point is a lexeme of its own.
            if (i < s.size() && s[i] == L'.' && i + 1 < s.size() && IsDigit(s[i + 1])) {
                real = true;
                ++i;
                while (i < s.size() && IsDigit(s[i])) ++i;
            }
            if (i < s.size() && (s[i] == L'e' || s[i] == L'E')) {
                // The exponent is looked at through `j` first, so `i` moves only when at least one
                // digit follows. `1e+5` is a real; in `1e` the letter stays unread and the check
                // below reports it.
                std::size_t j = i + 1;
                if (j < s.size() && (s[j] == L'+' || s[j] == L'-')) ++j;
                if (j < s.size() && IsDigit(s[j])) {
                    real = true;
                    i = j;
                    while (i < s.size() && IsDigit(s[i])) ++i;
                }
            }
            // A number must not run straight into a name: `5abc` is an error rather than 5
            // followed by `abc`.
            if (i < s.size() && IsIdentChar(s[i]))
                throw Failure{WBEM_E_INVALID_SYNTAX, i, "malformed number"};
            lx.kind = real ? Tk::Real : Tk::Integer;
            lx.text.assign(s.substr(b, i - b));
        } else if (c == L'\'' || c == L'"') {
            wchar_t quote = c;
            ++i;
            lx.kind = Tk::String;
            while (true) {
                // The error points to the opening quote, not to the end of the text where the
                // missing quote was noticed.
                if (i >= s.size()) throw Failure{WBEM_E_INVALID_SYNTAX, lx.pos, "unterminated string"};
                wchar_t d = s[i];
                // Only the quote that opened the string closes it, so the other kind can appear
                // inside unescaped. This test sees raw characters; an escaped quote is consumed by
                // the branch below and never gets here.
                if (d == quote) {
                    ++i;
                    break;
                }
                if (d == L'\\') {
                    if (i + 1 >= s.size())
                        throw Failure{WBEM_E_INVALID_SYNTAX, lx.pos, "unterminated string"};
                    // Only a backslash and the two quotes are escaped.
                    d = s[i + 1];
                    if (d != L'\\' && d != L'"' && d != L'\'')
                        throw Failure{WBEM_E_INVALID_SYNTAX, i, "unknown escape"};
                    i += 2;
                } else {
                    ++i;
                }
                if (d == 0) throw Failure{WBEM_E_INVALID_SYNTAX, i - 1, "NUL character"};
                lx.text.push_back(d);
            }
        } else {
            ++i;
            switch (c) {
                case L'*':
                    lx.kind = Tk::Star;
                    break;
                case L',':
                    lx.kind = Tk::Comma;
                    break;
                case L'.':
                    lx.kind = Tk::Dot;
                    break;
                case L'(':
                    lx.kind = Tk::LParen;
                    break;
                case L')':
                    lx.kind = Tk::RParen;
                    break;
                case L'=':
                    lx.kind = Tk::Eq;
                    break;
                case L'-':
                    lx.kind = Tk::Minus;
                    break;
                case L'+':
                    lx.kind = Tk::Plus;
                    break;
                case L'!':
                    // `!=` and `<>` both become Ne, so the parser knows a single inequality.
                    // Two-character operators are tried first; otherwise `<=` would split into `<`
                    // and `=`.
                    if (i < s.size() && s[i] == L'=') {
                        ++i;
                        lx.kind = Tk::Ne;
                        break;
                    }
                    throw Failure{WBEM_E_INVALID_SYNTAX, lx.pos, "unexpected character"};
                case L'<':
                    if (i < s.size() && s[i] == L'=') {
                        ++i;
                        lx.kind = Tk::Le;
                    } else if (i < s.size() && s[i] == L'>') {
                        ++i;
                        lx.kind = Tk::Ne;
                    } else {
                        lx.kind = Tk::Lt;
                    }
                    break;
                case L'>':
                    if (i < s.size() && s[i] == L'=') {
                        ++i;
                        lx.kind = Tk::Ge;
                    } else {
                        lx.kind = Tk::Gt;
                    }
                    break;
                default:
                    throw Failure{WBEM_E_INVALID_SYNTAX, lx.pos, "unexpected character"};
            }
        }
        out.push_back(std::move(lx));
    }
}

// Recursive-descent parser over a finished lexeme list. Each method starts at pos_ and leaves it
// after what it has consumed; any error is thrown as a Failure, so no method returns a status. One
// object parses one query, as pos_ is never rewound.
class Parser {
public:
    explicit Parser(std::vector<Lexeme> lexemes) : lx_(std::move(lexemes)) {}

    void ParseQuery(Query& q) {
        // Clauses are accepted in this fixed order only. One out of place is left unread and ends
        // in the error at the bottom of this method.
        ExpectKeyword("select");
        ParseSelectList(q);
        ExpectKeyword("from");
        q.from.push_back(ExpectName("class name expected"));
        while (Accept(Tk::Comma)) q.from.push_back(ExpectName("class name expected"));
        if (AcceptKeyword("within")) q.within = ParseInterval();
        if (AcceptKeyword("where")) {
            ParseOr(q.where);
        }
        if (AcceptKeyword("group")) {
            q.features |= WMIQ_RPNF_GROUP_BY_HAVING;
            if (AcceptKeyword("within")) q.groupWithin = ParseInterval();
            if (AcceptKeyword("by")) {
                q.groupBy.push_back(ParseName());
                while (Accept(Tk::Comma)) q.groupBy.push_back(ParseName());
            }
            if (AcceptKeyword("having")) {
                std::vector<Token> having;
                ParseOr(having);
            }
        }
        if (AcceptKeyword("order")) {
            ExpectKeyword("by");
            q.features |= WMIQ_RPNF_ORDER_BY;
            do {
                // The name is read before the direction is looked for, so `ORDER BY desc desc`
                // sorts by a property named `desc`.
                Name n = ParseName();
                std::wstring joined;
                // A qualified name is stored as one string with points: parts `a` and `b` give
                // `a.b`.
                for (std::size_t i = 0; i < n.size(); ++i) joined += (i ? L"." : L"") + n[i];
                q.orderBy.push_back(std::move(joined));
                ULONG desc = 0;
                if (Peek().kind == Tk::Ident && EqualsKeyword(Peek().text, "desc")) {
                    desc = 1;
                    ++pos_;
                } else if (Peek().kind == Tk::Ident && EqualsKeyword(Peek().text, "asc")) {
                    ++pos_;
                }
                // Pushed once for each name, also when no direction is given (0, ascending), so
                // orderDescending stays parallel to orderBy.
                q.orderDescending.push_back(desc);
            } while (Accept(Tk::Comma));
        }
        // Without this check, a valid query followed by leftover text would be accepted and the
        // rest silently ignored.
        if (Peek().kind != Tk::End) Fail("unexpected text after the query");
    }

private:
    // Needs no bounds check because End is never consumed: pos_ moves only past lexemes already
    // seen to be of another kind.
    const Lexeme& Peek() const { return lx_[pos_]; }
    // Looking past the end yields the final End lexeme.
    const Lexeme& PeekAt(std::size_t ahead) const {
        std::size_t i = pos_ + ahead;
        return i < lx_.size() ? lx_[i] : lx_.back();
    }
    [[noreturn]] void Fail(const char* message) const {
        throw Failure{WBEM_E_INVALID_SYNTAX, Peek().pos, message};
    }

    bool Accept(Tk kind) {
        if (Peek().kind != kind) return false;
        ++pos_;
        return true;
    }
    bool IsKeyword(const char* keyword) const {
        return Peek().kind == Tk::Ident && EqualsKeyword(Peek().text, keyword);
    }
    bool AcceptKeyword(const char* keyword) {
        if (!IsKeyword(keyword)) return false;
        ++pos_;
        return true;
    }
    void ExpectKeyword(const char* keyword) {
        if (!AcceptKeyword(keyword)) Fail("keyword expected");
    }
    // Reserved words are refused here, which is why a missing name, as in `select from X`, is
    // reported at `from` instead of being read as a property.
    std::wstring ExpectName(const char* message) {
        if (Peek().kind != Tk::Ident || IsReserved(Peek().text)) Fail(message);
        return lx_[pos_++].text;
    }
    Name ParseName() {
        Name n;
        n.push_back(ExpectName("property name expected"));
        while (Peek().kind == Tk::Dot) {
            ++pos_;
            n.push_back(ExpectName("property name expected"));
        }
        return n;
    }

    void ParseSelectList(Query& q) {
        if (Accept(Tk::Star)) {
            q.features |= WMIQ_RPNF_FEATURE_SELECT_STAR;
            return;
        }
        // `count` is special only with an opening parenthesis after it; `select count from X`
        // selects a property of that name.
        if (IsKeyword("count") && PeekAt(1).kind == Tk::LParen) {
            pos_ += 2;
            if (!Accept(Tk::Star) || !Accept(Tk::RParen)) Fail("COUNT(*) expected");
            q.features |= WMIQ_RPNF_COUNT_STAR;
            return;
        }
        do {
            q.select.push_back(ParseName());
        } while (Accept(Tk::Comma));
    }

    double ParseInterval() {
        const Lexeme& l = Peek();
        if (l.kind != Tk::Integer && l.kind != Tk::Real) Fail("interval expected");
        double v = ToDouble(l.text);
        // Zero is refused too. The test is written as a negated `>` so that a NaN would also fail
        // it.
        if (!(v > 0) || !std::isfinite(v)) Fail("interval out of range");
        ++pos_;
        return v;
    }

    // Must be called before the number is consumed, since Fail reports the current position. A
    // real too large or too small for a double, such as 1e999, is an error and isn't rounded to
    // infinity or zero.
    double ToDouble(const std::wstring& text) const {
        std::string narrow(text.begin(), text.end());  // digits, '.', 'e', signs only
        double v = 0;
        auto res = std::from_chars(narrow.data(), narrow.data() + narrow.size(), v);
        if (res.ec != std::errc() || res.ptr != narrow.data() + narrow.size() || !std::isfinite(v))
            Fail("number out of range");
        return v;
    }

    // Bounds the recursion, and with it the use of the call stack. Only NOT and parentheses
    // recurse, and both call this; chains of AND and OR are loops. A throw skips Leave, which does
    // no harm because the parser is then abandoned.
    void Enter() {
        if (++depth_ > kMaxNesting) throw Failure{WBEM_E_QUOTA_VIOLATION, Peek().pos, "nesting too deep"};
    }
    void Leave() { --depth_; }

    void Emit(std::vector<Token>& out, Token t) {
        // The limit counts AND, OR and NOT tokens as well as conditions.
        if (out.size() >= kMaxWhereTokens)
            throw Failure{WBEM_E_QUOTA_VIOLATION, Peek().pos, "too many conditions"};
        out.push_back(std::move(t));
    }

    // Operators are emitted after both operands, which yields the postfix order that Evaluate
    // expects. OR calls AND, which calls NOT, so the deepest binds tightest: `a = 1 or b = 2 and c
    // = 3` comes out as a, b, c, AND, OR.
    void ParseOr(std::vector<Token>& out) {
        ParseAnd(out);
        while (AcceptKeyword("or")) {
            ParseAnd(out);
            Token t;
            t.type = WMIQ_RPN_TOKEN_OR;
            Emit(out, std::move(t));
        }
    }
    void ParseAnd(std::vector<Token>& out) {
        ParseNot(out);
        // Looping groups from the left: three conditions come out as a, b, AND, c, AND, so a long
        // chain never needs more than two stack entries at its own level.
        while (AcceptKeyword("and")) {
            ParseNot(out);
            Token t;
            t.type = WMIQ_RPN_TOKEN_AND;
            Emit(out, std::move(t));
        }
    }
    // NOT applies to the next condition or parenthesis only: `not a = 1 and b = 2` gives a, NOT,
    // b, AND. Calling itself allows repeated NOTs, each counted as a nesting level.
    void ParseNot(std::vector<Token>& out) {
        if (AcceptKeyword("not")) {
            Enter();
            ParseNot(out);
            Leave();
            Token t;
            t.type = WMIQ_RPN_TOKEN_NOT;
            Emit(out, std::move(t));
            return;
        }
        if (Accept(Tk::LParen)) {
            Enter();
            ParseOr(out);
            Leave();
            if (!Accept(Tk::RParen)) Fail("')' expected");
            // Parentheses leave no token behind, as the postfix order already expresses the
            // grouping.
            return;
        }
        Emit(out, ParseComparison());
    }

    // A property name or a constant.
    bool ParseOperand(Name& name, Constant& c) {
        const Lexeme& l = Peek();
        if (l.kind == Tk::Ident) {
            // The literal words must be tested before ParseName, which would refuse them as
            // reserved. The return value tells the caller which argument was filled: true for the
            // name, false for the constant.
            if (EqualsKeyword(l.text, "true") || EqualsKeyword(l.text, "false")) {
                c.type = kConstBool;
                c.b = EqualsKeyword(l.text, "true");
                ++pos_;
                return false;
            }
            if (EqualsKeyword(l.text, "null")) {
                c.type = kConstNull;
                ++pos_;
                return false;
            }
            name = ParseName();
            return true;
        }
        if (l.kind == Tk::String) {
            c.type = kConstString;
            c.s = l.text;
            ++pos_;
            return false;
        }
        bool negative = false;
        if (l.kind == Tk::Minus || l.kind == Tk::Plus) {
            negative = l.kind == Tk::Minus;
            ++pos_;
        }
        // Read again because a sign may have been consumed. A sign is valid only before a number,
        // so `-Size` and `-'5'` fail below; blanks between sign and digits are allowed.
        const Lexeme& n = Peek();
        if (n.kind == Tk::Real) {
            double v = ToDouble(n.text);
            c.type = kConstR8;
            c.r = negative ? -v : v;
            ++pos_;
            return false;
        }
        if (n.kind != Tk::Integer) Fail("operand expected");
        unsigned long long mag = 0;
        for (wchar_t d : n.text) {
            unsigned digit = static_cast<unsigned>(d - L'0');
            // Tests for overflow before it can happen. With mag 1844674407370955161, a next digit
            // 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
            if (mag > (std::numeric_limits<unsigned long long>::max() - digit) / 10)
                Fail("integer out of range");
            mag = mag * 10 + digit;
        }
        ++pos_;
        if (!negative) {
            // Picks the narrowest type, trying signed before unsigned at each width: 2147483647 is
            // I4, 2147483648 is UI4, 4294967296 is I8, and 9223372036854775808 is UI8. Signed
            // types fill `i` and unsigned ones `u`, the same pairing that FromConstant reads.
            if (mag <= 0x7FFFFFFFull) {
                c.type = kConstI4;
                c.i = static_cast<long long>(mag);
            } else if (mag <= 0xFFFFFFFFull) {
                c.type = kConstUI4;
                c.u = mag;
            } else if (mag <= 0x7FFFFFFFFFFFFFFFull) {
                c.type = kConstI8;
                c.i = static_cast<long long>(mag);
            } else {
                c.type = kConstUI8;
                c.u = mag;
            }
        } else {
            // The negative range reaches one further than the positive, so -2147483648 is still
            // I4. There is no unsigned choice here, and anything below -2^63 is an error.
            if (mag <= 0x80000000ull) {
                c.type = kConstI4;
                c.i = -static_cast<long long>(mag);
            } else if (mag <= 0x8000000000000000ull) {
                c.type = kConstI8;
                // The magnitude 2^63 doesn't fit a signed 64-bit value, so it can't be converted
                // and then negated like the others.
                c.i = mag == 0x8000000000000000ull ? std::numeric_limits<long long>::min()
                                                   : -static_cast<long long>(mag);
            } else {
                Fail("integer out of range");
            }
        }
        return false;
    }

    Token ParseComparison() {
        Token t;
        t.type = WMIQ_RPN_TOKEN_EXPRESSION;
        Name leftName;
        Constant leftConst;
        // Kept because the operand is consumed before its kind can be judged; errors about a wrong
        // left side then point to where it starts.
        std::size_t startPos = Peek().pos;
        bool leftIsProp = ParseOperand(leftName, leftConst);

        if (AcceptKeyword("is")) {
            if (!leftIsProp) throw Failure{WBEM_E_INVALID_SYNTAX, startPos, "IS needs a property"};
            bool neg = AcceptKeyword("not");
            ExpectKeyword("null");
            t.op = neg ? WMIQ_RPN_OP_ISNOTNULL : WMIQ_RPN_OP_ISNULL;
            t.shape = WMIQ_RPN_LEFT_PROPERTY_NAME | WMIQ_RPN_RELOP;
            t.left = std::move(leftName);
            t.c.type = kConstNull;
            return t;
        }
        // The word is remembered before pos_ moves past it, since the operator is chosen only
        // after the checks that follow.
        if (IsKeyword("isa") || IsKeyword("like")) {
            bool isa = IsKeyword("isa");
            ++pos_;
            if (!leftIsProp) throw Failure{WBEM_E_INVALID_SYNTAX, startPos, "ISA and LIKE need a property"};
            // The right side must be a string literal; a property or number after ISA or LIKE is
            // refused.
            if (Peek().kind != Tk::String) Fail("string expected");
            t.op = isa ? WMIQ_RPN_OP_ISA : WMIQ_RPN_OP_LIKE;
            t.shape = WMIQ_RPN_LEFT_PROPERTY_NAME | WMIQ_RPN_CONST | WMIQ_RPN_RELOP;
            t.left = std::move(leftName);
            t.c.type = kConstString;
            t.c.s = lx_[pos_++].text;
            return t;
        }
        switch (Peek().kind) {
            case Tk::Eq:
                t.op = WMIQ_RPN_OP_EQ;
                break;
            case Tk::Ne:
                t.op = WMIQ_RPN_OP_NE;
                break;
            case Tk::Ge:
                t.op = WMIQ_RPN_OP_GE;
                break;
            case Tk::Le:
                t.op = WMIQ_RPN_OP_LE;
                break;
            case Tk::Lt:
                t.op = WMIQ_RPN_OP_LT;
                break;
            case Tk::Gt:
                t.op = WMIQ_RPN_OP_GT;
                break;
            default:
                Fail("comparison operator expected");
        }
        ++pos_;
        Name rightName;
        Constant rightConst;
        bool rightIsProp = ParseOperand(rightName, rightConst);
        // `shape` records which sides are properties, and EvaluateToken relies on it to find the
        // operands. The operator is never mirrored: `5 < Size` keeps LT, with the name in `right`
        // and the constant in `c`. `c2` is used only when both sides are constants.
        t.shape = WMIQ_RPN_RELOP;
        if (leftIsProp && rightIsProp) {
            t.shape |= WMIQ_RPN_LEFT_PROPERTY_NAME | WMIQ_RPN_RIGHT_PROPERTY_NAME;
            t.left = std::move(leftName);
            t.right = std::move(rightName);
        } else if (leftIsProp) {
            t.shape |= WMIQ_RPN_LEFT_PROPERTY_NAME | WMIQ_RPN_CONST;
            t.left = std::move(leftName);
            t.c = std::move(rightConst);
        } else if (rightIsProp) {
            t.shape |= WMIQ_RPN_RIGHT_PROPERTY_NAME | WMIQ_RPN_CONST;
            t.right = std::move(rightName);
            t.c = std::move(leftConst);
        } else {
            t.shape |= WMIQ_RPN_CONST | WMIQ_RPN_CONST2;
            t.c = std::move(leftConst);
            t.c2 = std::move(rightConst);
        }
        return t;
    }

    std::vector<Lexeme> lx_;
    // Index of the next unread lexeme, at most that of End.
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Looks at the first part only, so `__A.b` counts as a system name.
bool IsSystemName(const Name& n) {
    return !n.empty() && n[0].size() >= 2 && n[0][0] == L'_' && n[0][1] == L'_';
}

bool IsClassName(const Name& n) {
    return n.size() == 1 && n[0].size() == 7 && EqualsKeyword(n[0], "__class");
}

// Derives the feature bits that depend on the finished select list and WHERE tokens. It only adds
// bits to those ParseQuery set for star, count, grouping and ordering.
void ComputeFeatures(Query& q) {
    for (const Name& n : q.select) {
        // Selecting nothing but system properties doesn't count as a projection; one other name is
        // enough to set the bit.
        if (!IsSystemName(n)) q.features |= WMIQ_RPNF_PROJECTION;
        if (n.size() > 1) q.features |= WMIQ_RPNF_QUALIFIED_NAMES_USED;
    }
    if (q.where.empty()) return;
    q.features |= WMIQ_RPNF_WHERE_CLAUSE_PRESENT;
    // `onlyEq` starts true and is cleared by any condition with another operator, including IS
    // NULL and LIKE. AND, OR and NOT tokens have no say in it.
    bool anyAnd = false, anyOr = false, anyNot = false, onlyEq = true;
    for (const Token& t : q.where) {
        switch (t.type) {
            case WMIQ_RPN_TOKEN_AND:
                anyAnd = true;
                break;
            case WMIQ_RPN_TOKEN_OR:
                anyOr = true;
                break;
            case WMIQ_RPN_TOKEN_NOT:
                anyNot = true;
                break;
            default:
                if (t.op != WMIQ_RPN_OP_EQ) onlyEq = false;
                if (t.op == WMIQ_RPN_OP_ISA || t.op == WMIQ_RPN_OP_ISNOTA) q.features |= WMIQ_RPNF_ISA_USED;
                if ((t.shape & WMIQ_RPN_LEFT_PROPERTY_NAME) && (t.shape & WMIQ_RPN_RIGHT_PROPERTY_NAME))
                    q.features |= WMIQ_RPNF_PROP_TO_PROP_TESTS;
                if (t.left.size() > 1 || t.right.size() > 1) q.features |= WMIQ_RPNF_QUALIFIED_NAMES_USED;
                if (IsClassName(t.left) || IsClassName(t.right)) q.features |= WMIQ_RPNF_SYSPROP_CLASS_USED;
                break;
        }
    }
    // A single plain condition has none of the three connectives and so gets both bits. A NOT
    // anywhere rules out both.
    if (!anyOr && !anyNot) q.features |= WMIQ_RPNF_QUERY_IS_CONJUNCTIVE;
    if (!anyAnd && !anyNot) q.features |= WMIQ_RPNF_QUERY_IS_DISJUNCTIVE;
    if (onlyEq) q.features |= WMIQ_RPNF_EQUALITY_TESTS_ONLY;
}

}  // namespace

HRESULT Parse(std::wstring_view text, Query& out, ParseError* error) {
    // `out` is cleared at the start and again on failure, so the caller never sees a half-filled
    // query or feature bits from an earlier one. `error` may be null and is written only on
    // failure. Exceptions other than Failure, such as running out of memory, pass through to the
    // caller.
    out = Query{};
    try {
        // Checked before any other work, so an oversized text is never scanned or copied into
        // lexemes. The reported offset is the first position past the limit.
        if (text.size() > kMaxQueryLength)
            throw Failure{WBEM_E_QUOTA_VIOLATION, kMaxQueryLength, "query too long"};
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == 0) throw Failure{WBEM_E_INVALID_SYNTAX, i, "NUL character"};
        Parser parser(Lex(text));
        parser.ParseQuery(out);
        // Must follow ParseQuery, as it reads the completed clauses.
        ComputeFeatures(out);
        return S_OK;
    } catch (const Failure& f) {
        out = Query{};
        if (error) {
            error->code = f.code;
            error->offset = f.pos;
            error->message = f.message;
        }
        return f.code;
    }
}

}  // namespace platform::wql
