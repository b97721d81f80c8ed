// Evaluation of a parsed WQL WHERE clause against an object's properties.
#include <charconv>
#include <cmath>
#include <cwctype>

#include "dmtf.h"
#include "platform/wql.h"

namespace platform::wql {
namespace {

using Kind = Value::Kind;

// ASCII is folded by hand and so doesn't depend on the locale; other characters go through
// towlower, which follows the C locale. One character always gives one character, so folding never
// changes a length.
wchar_t Fold(wchar_t c) {
    if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

// Compares folded characters by their code, not by any language's collation. When one text is a
// prefix of the other, the shorter comes first: `ab` is below `ABC`.
int CompareText(std::wstring_view a, std::wstring_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t x = Fold(a[i]), y = Fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Bool counts as a number here, so a boolean can be compared with an integer or real as 0 or 1.
// Null is in neither this group nor the text group.
bool IsNumeric(Kind k) {
    return k == Kind::Signed || k == Kind::Unsigned || k == Kind::Real || k == Kind::Bool;
}
bool IsText(Kind k) {
    return k == Kind::String || k == Kind::DateTime || k == Kind::Reference;
}

// Reads a decimal integer or real number from text (surrounding blanks allowed).
bool TextToNumber(std::wstring_view text, Value& out) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == L' ' || text[b] == L'\t')) ++b;
    while (e > b && (text[e - 1] == L' ' || text[e - 1] == L'\t')) --e;
    // Blank text is no number, not zero. The cap of 64 characters bounds the copy made below.
    if (b == e || e - b > 64) return false;
    std::string narrow;
    for (std::size_t i = b; i < e; ++i) {
        wchar_t c = text[i];
        // This character check also makes the narrowing cast lossless and keeps out words such as
        // `inf` and `nan`, which from_chars would accept for a double.
        if (!((c >= L'0' && c <= L'9') || c == L'-' || c == L'+' || c == L'.' || c == L'e' || c == L'E'))
            return false;
        narrow.push_back(static_cast<char>(c));
    }
    const char* first = narrow.data();
    const char* last = first + narrow.size();
    // from_chars takes a leading minus but no plus, so the plus is skipped here.
    if (*first == '+') ++first;
    if (first == last) return false;
    // Integers are tried before reals so that 64-bit values stay exact: 9007199254740993 has no
    // exact double. Text with a minus needs the signed type, since the unsigned from_chars refuses
    // a sign; other text gets the full unsigned range.
    if (*first == '-') {
        long long v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
            out.kind = Kind::Signed;
            out.i = v;
            return true;
        }
    } else {
        unsigned long long v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
            out.kind = Kind::Unsigned;
            out.u = v;
            return true;
        }
    }
    // Reached when the integer parse failed or stopped early. `1.5` stops at the point, and an
    // integer too large for 64 bits overflows; both are then read as a double, with a loss of
    // precision in the second case.
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
    out.kind = Kind::Real;
    out.r = d;
    return true;
}

// The default branch is not reached from CompareNumbers, whose callers pass numeric kinds only.
long double AsLongDouble(const Value& v) {
    switch (v.kind) {
        case Kind::Signed:
            return static_cast<long double>(v.i);
        case Kind::Unsigned:
            return static_cast<long double>(v.u);
        case Kind::Real:
            return static_cast<long double>(v.r);
        case Kind::Bool:
            return v.b ? 1.0L : 0.0L;
        default:
            return 0;
    }
}

int Sign(long double a, long double b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Three-way numeric order of two numeric values, exact for every pair of 64-bit integers.
std::optional<int> CompareNumbers(const Value& a, const Value& b) {
    // Splits an integer or boolean into sign and magnitude, so signed and unsigned values share
    // one form. It returns false for a real, which sends the pair to the long double path.
    auto asInt = [](const Value& v, bool& neg, unsigned long long& mag) {
        if (v.kind == Kind::Signed) {
            neg = v.i < 0;
            // Negating in unsigned arithmetic is defined even for the smallest signed value, whose
            // magnitude 2^63 has no positive signed counterpart.
            mag = neg ? 0ull - static_cast<unsigned long long>(v.i) : static_cast<unsigned long long>(v.i);
            return true;
        }
        if (v.kind == Kind::Unsigned) {
            neg = false;
            mag = v.u;
            return true;
        }
        if (v.kind == Kind::Bool) {
            neg = false;
            mag = v.b ? 1 : 0;
            return true;
        }
        return false;
    };
    bool na = false, nb = false;
    unsigned long long ma = 0, mb = 0;
    if (asInt(a, na, ma) && asInt(b, nb, mb)) {
        // Different signs decide at once, so signed -1 is below unsigned 18446744073709551615.
        // Zero is never marked negative, so signed and unsigned zero are equal.
        if (na != nb) return na ? -1 : 1;
        if (ma == mb) return 0;
        bool less = ma < mb;
        // Among negatives the larger magnitude is the smaller number: for -5 and -3, 5 < 3 is
        // false, and flipping it gives the right answer, less.
        if (na) less = !less;
        return less ? -1 : 1;
    }
    long double x = AsLongDouble(a), y = AsLongDouble(b);
    // NaN has no order. The empty result makes EvaluateToken return false for every operator, `<>`
    // included.
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return Sign(x, y);
}

// Accepts just the two words, in any case and without surrounding blanks. Text `1` is not a
// boolean, although a numeric 1 does equal true.
std::optional<bool> TextToBool(std::wstring_view s) {
    if (CompareText(s, L"true") == 0) return true;
    if (CompareText(s, L"false") == 0) return false;
    return std::nullopt;
}

// Gives the three-way order of two values, or nothing when they can't be compared. Same-family
// pairs are settled first; a text paired with a number or boolean is converted and compared in a
// second call, which always lands in one of the first two branches, so the recursion is one level
// deep.
std::optional<int> CompareValues(const Value& a, const Value& b) {
    if (a.kind == Kind::Bool && b.kind == Kind::Bool) return a.b == b.b ? 0 : (a.b ? 1 : -1);
    if (IsNumeric(a.kind) && IsNumeric(b.kind)) return CompareNumbers(a, b);
    if (IsText(a.kind) && IsText(b.kind)) {
        // One DateTime side is enough to compare as times, so a string constant with another UTC
        // offset can equal a property. If either text doesn't convert, for instance because of
        // wildcards, or an interval meets a date, the plain text comparison decides.
        if (a.kind == Kind::DateTime || b.kind == Kind::DateTime) {
            auto x = dmtf::ToMicroseconds(a.s), y = dmtf::ToMicroseconds(b.s);
            if (x && y && dmtf::IsInterval(a.s) == dmtf::IsInterval(b.s))
                return *x < *y ? -1 : (*x > *y ? 1 : 0);
        }
        return CompareText(a.s, b.s);
    }
    // Text against a number or a boolean: the text is read as one.
    const Value& text = IsText(a.kind) ? a : b;
    const Value& other = IsText(a.kind) ? b : a;
    if (!IsText(text.kind) || !IsNumeric(other.kind)) return std::nullopt;
    Value converted;
    if (other.kind == Kind::Bool) {
        auto bv = TextToBool(text.s);
        if (!bv) return std::nullopt;
        converted.kind = Kind::Bool;
        converted.b = *bv;
    } else if (!TextToNumber(text.s, converted)) {
        return std::nullopt;
    }
    // The converted value goes back to the side its text came from; swapping the sides would
    // reverse the sign of the result.
    auto r = CompareValues(&text == &a ? converted : a, &text == &a ? b : converted);
    return r;
}

// The 32-bit and 64-bit constant types differ only in how the parser labels them and share a field
// here. A NULL constant, like any type not listed, becomes a Null value.
Value FromConstant(const Constant& c) {
    Value v;
    switch (c.type) {
        case kConstI4:
        case kConstI8:
            v.kind = Kind::Signed;
            v.i = c.i;
            break;
        case kConstUI4:
        case kConstUI8:
            v.kind = Kind::Unsigned;
            v.u = c.u;
            break;
        case kConstR8:
            v.kind = Kind::Real;
            v.r = c.r;
            break;
        case kConstBool:
            v.kind = Kind::Bool;
            v.b = c.b;
            break;
        case kConstString:
            v.kind = Kind::String;
            v.s = c.s;
            break;
        default:
            v.kind = Kind::Null;
            break;
    }
    return v;
}

// The text LIKE sees: text as it is, numbers in decimal (kept in `buffer`).
bool AsText(const Value& v, std::wstring& buffer, std::wstring_view& out) {
    // `out` views either the property's own text or `buffer`, so both must outlive its use. Null
    // and real values give false, which makes LIKE fail on them.
    switch (v.kind) {
        case Kind::String:
        case Kind::DateTime:
        case Kind::Reference:
            out = v.s;
            return true;
        case Kind::Signed:
            buffer = std::to_wstring(v.i);
            break;
        case Kind::Unsigned:
            buffer = std::to_wstring(v.u);
            break;
        case Kind::Bool:
            buffer = v.b ? L"TRUE" : L"FALSE";
            break;
        default:
            return false;
    }
    out = buffer;
    return true;
}

// An operand of a comparison. `known` and `constant` matter beyond the value: a missing property
// differs from one that is null, and a NULL written in the query differs from a property that
// happens to be null.
struct Side {
    Value value;
    bool known = true;  // false: the object has no such property
    bool constant = false;
};

bool EvaluateToken(const Token& t, const PropertySource& object) {
    auto prop = [&](const Name& n, Side& side) { side.known = object.Lookup(n, side.value); };
    switch (t.op) {
        case WMIQ_RPN_OP_ISNULL:
        case WMIQ_RPN_OP_ISNOTNULL: {
            Side s;
            prop(t.left, s);
            // A property the object lacks satisfies neither IS NULL nor IS NOT NULL.
            if (!s.known) return false;
            bool isNull = s.value.kind == Kind::Null;
            return t.op == WMIQ_RPN_OP_ISNULL ? isNull : !isNull;
        }
        case WMIQ_RPN_OP_ISA:
            return object.IsA(t.left, t.c.s);
        case WMIQ_RPN_OP_ISNOTA:
            return !object.IsA(t.left, t.c.s);
        case WMIQ_RPN_OP_LIKE: {
            Side s;
            prop(t.left, s);
            std::wstring buffer;
            std::wstring_view text;
            if (!s.known || !AsText(s.value, buffer, text)) return false;
            return Like(text, t.c.s);
        }
        default:
            break;
    }
    Side a, b;
    ULONG shape = t.shape;
    // The operands keep the order they have in the query, because the operator is applied as
    // written. For `5 < Size` the constant becomes `a` and the property `b`.
    if ((shape & WMIQ_RPN_LEFT_PROPERTY_NAME) && (shape & WMIQ_RPN_RIGHT_PROPERTY_NAME)) {
        prop(t.left, a);
        prop(t.right, b);
    } else if (shape & WMIQ_RPN_LEFT_PROPERTY_NAME) {
        prop(t.left, a);
        b.value = FromConstant(t.c);
        b.constant = true;
    } else if (shape & WMIQ_RPN_RIGHT_PROPERTY_NAME) {
        a.value = FromConstant(t.c);
        a.constant = true;
        prop(t.right, b);
    } else {
        a.value = FromConstant(t.c);
        a.constant = true;
        b.value = FromConstant(t.c2);
        b.constant = true;
    }
    if (!a.known || !b.known) return false;
    bool aNull = a.value.kind == Kind::Null, bNull = b.value.kind == Kind::Null;
    if (aNull || bNull) {
        // Only an explicit NULL constant tests for null; a null property compares with nothing else.
        bool explicitNull = (aNull && a.constant) || (bNull && b.constant);
        if (!explicitNull) return false;
        bool bothNull = aNull && bNull;
        // With an explicit NULL, only `=` and `<>` can hold: `P = NULL` is true for a null P, `P
        // <> NULL` for any other value, and `P < NULL` is false either way.
        if (t.op == WMIQ_RPN_OP_EQ) return bothNull;
        if (t.op == WMIQ_RPN_OP_NE) return !bothNull;
        return false;
    }
    auto r = CompareValues(a.value, b.value);
    if (!r) return false;
    switch (t.op) {
        case WMIQ_RPN_OP_EQ:
            return *r == 0;
        case WMIQ_RPN_OP_NE:
            return *r != 0;
        case WMIQ_RPN_OP_GE:
            return *r >= 0;
        case WMIQ_RPN_OP_LE:
            return *r <= 0;
        case WMIQ_RPN_OP_LT:
            return *r < 0;
        case WMIQ_RPN_OP_GT:
            return *r > 0;
        default:
            return false;
    }
}

// LIKE patterns are read in place: an element is %, _, a [set] or one character, and a [ without
// its ] (looked for from the character after the next) is a plain character.
std::size_t SetClose(std::wstring_view p, std::size_t open) {
    // Starting two past the bracket makes the first character of a set literal even when it is
    // `]`: in `[]a]` the set is `]a`.
    if (open + 2 > p.size()) return std::wstring_view::npos;
    return p.find(L']', open + 2);
}

// The next % outside a set, from `from`; npos when there is none.
std::size_t NextPercent(std::wstring_view p, std::size_t from) {
    for (std::size_t i = from; i < p.size(); ++i) {
        if (p[i] == L'%') return i;
        // A % inside a set is an ordinary character, so `[%]` matches a percent sign and doesn't
        // split the pattern.
        if (p[i] == L'[') {
            std::size_t close = SetClose(p, i);
            if (close != std::wstring_view::npos) i = close;
        }
    }
    return std::wstring_view::npos;
}

bool SetMatches(std::wstring_view set, bool negate, wchar_t c) {
    wchar_t fc = Fold(c);
    bool hit = false;
    for (std::size_t i = 0; i < set.size() && !hit; ++i) {
        // A dash forms a range only with a character on both sides; in `[a-]` it stands for
        // itself. Both ends are folded like the tested character, so `[A-F]` also takes `c`.
        if (i + 2 < set.size() && set[i + 1] == L'-') {
            wchar_t lo = Fold(set[i]), hi = Fold(set[i + 2]);
            hit = fc >= lo && fc <= hi;
            i += 2;
        } else {
            hit = Fold(set[i]) == fc;
        }
    }
    return hit != negate;
}

// Number of characters a segment of the pattern (no % in it) matches.
std::size_t SegmentLength(std::wstring_view seg) {
    std::size_t n = 0;
    // A whole set counts as one character: `a[0-9]_` has length 3. The result is exact, not a
    // minimum, and Like relies on that to place segments.
    for (std::size_t i = 0; i < seg.size(); ++i, ++n) {
        if (seg[i] == L'[') {
            std::size_t close = SetClose(seg, i);
            if (close != std::wstring_view::npos) i = close;
        }
    }
    return n;
}

bool SegmentAt(std::wstring_view text, std::size_t at, std::wstring_view seg, std::size_t length) {
    // This bound is what lets the loop read text[t] unchecked, provided `length` is the
    // SegmentLength of the same segment.
    if (at + length > text.size()) return false;
    std::size_t t = at;
    for (std::size_t i = 0; i < seg.size(); ++i, ++t) {
        wchar_t c = seg[i];
        if (c == L'_') continue;
        if (c == L'[') {
            std::size_t close = SetClose(seg, i);
            if (close != std::wstring_view::npos) {
                std::size_t b = i + 1;
                // A closed set has at least one character after its bracket, so seg[b] exists.
                bool negate = seg[b] == L'^';
                if (negate) ++b;
                if (!SetMatches(seg.substr(b, close - b), negate, text[t])) return false;
                i = close;
                continue;
            }
        }
        if (Fold(c) != Fold(text[t])) return false;
    }
    return true;
}

}  // namespace

// Without a %, the pattern must cover the whole text. Otherwise the parts before the first % and
// after the last one are pinned to the ends, and the parts between are searched for from left to
// right in the room that remains.
bool Like(std::wstring_view text, std::wstring_view pattern) {
    std::size_t firstEnd = NextPercent(pattern, 0);
    if (firstEnd == std::wstring_view::npos) {
        std::size_t n = SegmentLength(pattern);
        return n == text.size() && SegmentAt(text, 0, pattern, n);
    }
    // Anchored first and last segments; the middle ones match at their leftmost place, which is
    // optimal for fixed-length segments.
    std::wstring_view first = pattern.substr(0, firstEnd);
    std::size_t lastStart = firstEnd;
    for (std::size_t p = firstEnd; p != std::wstring_view::npos; p = NextPercent(pattern, p + 1))
        lastStart = p;
    std::wstring_view last = pattern.substr(lastStart + 1);
    std::size_t firstLength = SegmentLength(first), lastLength = SegmentLength(last);
    // Keeps the two pinned parts from overlapping: `ab%ba` needs four characters and so refuses
    // `aba`. It also stops the subtraction for `end` from wrapping below zero.
    if (firstLength + lastLength > text.size()) return false;
    if (!SegmentAt(text, 0, first, firstLength)) return false;
    std::size_t end = text.size() - lastLength;
    if (!SegmentAt(text, end, last, lastLength)) return false;
    std::size_t pos = firstLength;
    std::size_t segStart = firstEnd + 1;
    // With a single %, segStart is already past lastStart and the loop is skipped. `%%` gives an
    // empty segment, which matches at once without moving `pos`.
    while (segStart <= lastStart) {
        std::size_t segEnd = NextPercent(pattern, segStart);
        std::wstring_view seg = pattern.substr(segStart, segEnd - segStart);
        std::size_t length = SegmentLength(seg);
        bool found = false;
        while (pos + length <= end) {
            if (SegmentAt(text, pos, seg, length)) {
                found = true;
                break;
            }
            ++pos;
        }
        if (!found) return false;
        pos += length;
        segStart = segEnd + 1;
    }
    return true;
}

// Runs the postfix tokens over a stack of booleans: a condition pushes its result, AND and OR
// replace two entries with one, NOT replaces one. Every condition is evaluated, with no short cut.
// An empty clause accepts the object; a token list that underflows the stack or doesn't end with
// exactly one entry rejects it.
bool Evaluate(const Query& query, const PropertySource& object) {
    if (query.where.empty()) return true;
    // A fixed stack for ordinary queries, a vector beyond that.
    bool fixed[64];
    std::vector<bool> spill;
    std::size_t depth = 0;
    auto push = [&](bool v) {
        if (depth < 64)
            fixed[depth] = v;
        else
            spill.push_back(v);
        ++depth;
    };
    // Entries 1 to 64 live in `fixed`, later ones in `spill`, so `spill` holds depth - 64 values
    // once depth passes 64. push tests the depth before it grows, hence `< 64` there and `<= 64`
    // here. The caller must ensure that depth isn't 0.
    auto top = [&]() -> bool { return depth <= 64 ? fixed[depth - 1] : spill.back(); };
    auto pop = [&] {
        bool v = top();
        if (depth > 64) spill.pop_back();
        --depth;
        return v;
    };
    for (const Token& t : query.where) {
        switch (t.type) {
            case WMIQ_RPN_TOKEN_AND:
            case WMIQ_RPN_TOKEN_OR: {
                if (depth < 2) return false;
                // Both pops must happen before the operator is applied; putting them inside `&&`
                // or `||` could skip one and leave a stale entry.
                bool r = pop();
                bool l = pop();
                push(t.type == WMIQ_RPN_TOKEN_AND ? (l && r) : (l || r));
                break;
            }
            case WMIQ_RPN_TOKEN_NOT:
                if (depth == 0) return false;
                push(!pop());
                break;
            default:
                push(EvaluateToken(t, object));
                break;
        }
    }
    return depth == 1 && top();
}

}  // namespace platform::wql
