/*
 * Checks the WQL parser, the condition evaluator and the LIKE matcher, mostly with tables of query
 * texts. The parsing tests turn the condition tokens of a Query back into one string with Rpn, so
 * a single comparison covers token order, operators, operand kinds and constant types, and they
 * compare the feature bits beside it. The rejection test pins the error code for each bad text and
 * the clearing of the output object. The evaluation tests parse a condition and then run it
 * against a MapSource, whose keys are dotted names built by JoinName, the helper that Rpn uses
 * too.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/wmi_codes.h"
#include "platform/wql.h"

namespace {

using namespace platform::wql;

// The dot goes before each part but the first, so the parts TargetInstance and Name give
// "TargetInstance.Name", and a name without parts gives an empty string.
std::wstring JoinName(const Name& n) {
    std::wstring s;
    for (std::size_t i = 0; i < n.size(); ++i) s += (i ? L"." : L"") + n[i];
    return s;
}

// The type prefix is what tells equal digits apart: 2147483648 held as UI4 and the same number
// held as I8 give different texts, so the tables pin the type the parser chose as well as the
// value.
std::wstring ConstText(const Constant& c) {
    std::wostringstream o;
    switch (c.type) {
        case kConstI4:
            o << L"I4:" << c.i;
            break;
        case kConstI8:
            o << L"I8:" << c.i;
            break;
        case kConstUI4:
            o << L"UI4:" << c.u;
            break;
        case kConstUI8:
            o << L"UI8:" << c.u;
            break;
        case kConstR8:
            // The stream keeps its default precision of six significant digits, so 1.5 prints
            // exactly, but a table row with a longer fraction would compare a rounded text.
            o << L"R8:" << c.r;
            break;
        case kConstBool:
            o << L"BOOL:" << (c.b ? 1 : 0);
            break;
        case kConstString:
            o << L"STR:" << c.s;
            break;
        case kConstNull:
            o << L"NULL";
            break;
        default:
            // A type outside the list prints with its number, so the mismatch shows in the test
            // output instead of passing as an empty text.
            o << L"?" << c.type;
            break;
    }
    return o.str();
}

// The operator code is used directly as the index, so the order of the names has to follow the
// numeric values of the WMIQ_RPN_OP_ constants. Word operators carry their own spaces, and the two
// null tests have only a leading one because nothing follows them.
const wchar_t* OpText(ULONG op) {
    static const wchar_t* names[] = {L"?", L"=",      L"<>",    L">=",       L"<=",      L"<",
                                     L">", L" LIKE ", L" ISA ", L" ISNOTA ", L" ISNULL", L" ISNOTNULL"};
    return op < 12 ? names[op] : L"??";
}

// RPN as text: each comparison as left op right, logical tokens by name.
std::wstring Rpn(const Query& q) {
    std::wstring out;
    // Tokens are printed in stored order, which is postfix. "A = 1 OR B = 2 AND C = 3" gives the
    // three comparisons, then AND, then OR, which shows that AND binds tighter.
    for (const Token& t : q.where) {
        if (!out.empty()) out += L" ";
        if (t.type == WMIQ_RPN_TOKEN_AND)
            out += L"AND";
        else if (t.type == WMIQ_RPN_TOKEN_OR)
            out += L"OR";
        else if (t.type == WMIQ_RPN_TOKEN_NOT)
            out += L"NOT";
        else {
            // The left side is a property only if the shape says so; otherwise it is the constant
            // c. For "2 < A" the constant 2 is in c and the property in right, which prints as
            // "I4:2<A".
            std::wstring l = (t.shape & WMIQ_RPN_LEFT_PROPERTY_NAME) ? JoinName(t.left) : ConstText(t.c);
            std::wstring r;
            // The null tests have no right operand. Without this check the text would end in
            // whatever constant the token happens to hold.
            if (t.op != WMIQ_RPN_OP_ISNULL && t.op != WMIQ_RPN_OP_ISNOTNULL) {
                // A constant on the right is normally in c. Only when c is already taken by a
                // constant on the left does c2 hold the right one, as in "1 = 2", where c is 1 and
                // c2 is 2.
                if (t.shape & WMIQ_RPN_RIGHT_PROPERTY_NAME)
                    r = JoinName(t.right);
                else if (t.shape & WMIQ_RPN_CONST2)
                    r = ConstText(t.c2);
                else
                    r = ConstText(t.c);
            }
            out += l + OpText(t.op) + r;
        }
    }
    return out;
}

// The features are compared for equality, so a row fails on a bit too many as well as on a missing
// one.
struct AnalysisCase {
    const wchar_t* query;
    const wchar_t* rpn;
    unsigned long long features;
};

TEST(WqlParse, RpnAndFeatures) {
    // A lone comparison counts as both conjunctive and disjunctive. A chain of AND keeps only C, a
    // chain of OR keeps only D, and a mix or a NOT clears both. E needs every comparison to be
    // "=": one "<>", "<", LIKE, ISA or IS NULL in the condition drops it.
    const unsigned long long W = WMIQ_RPNF_WHERE_CLAUSE_PRESENT, S = WMIQ_RPNF_FEATURE_SELECT_STAR,
                             C = WMIQ_RPNF_QUERY_IS_CONJUNCTIVE, D = WMIQ_RPNF_QUERY_IS_DISJUNCTIVE,
                             E = WMIQ_RPNF_EQUALITY_TESTS_ONLY;
    // The integer rows sit on the type borders: 2147483647 is still I4, 2147483648 becomes UI4,
    // 4294967296 becomes I8, and only a value above the signed 64-bit range becomes UI8. A HAVING
    // condition sets its own feature bit but adds no tokens and no W. Selecting only __PATH and
    // __RELPATH does not count as a projection.
    const AnalysisCase cases[] = {
        {L"SELECT * FROM Device", L"", S},
        {L"select * from Device where SecurityLevel >= 2", L"SecurityLevel>=I4:2", S | W | C | D},
        {L"SELECT * FROM D WHERE A = 1 AND B = 2 OR C = 3", L"A=I4:1 B=I4:2 AND C=I4:3 OR", S | W | E},
        {L"SELECT * FROM D WHERE A = 1 OR B = 2 AND C = 3", L"A=I4:1 B=I4:2 C=I4:3 AND OR", S | W | E},
        {L"SELECT * FROM D WHERE NOT (A = 1 OR B = 'x')", L"A=I4:1 B=STR:x OR NOT", S | W | E},
        {L"SELECT * FROM D WHERE NOT NOT A <> 1", L"A<>I4:1 NOT NOT", S | W},
        {L"SELECT * FROM D WHERE A != -5", L"A<>I4:-5", S | W | C | D},
        {L"SELECT * FROM D WHERE A < 2147483647", L"A<I4:2147483647", S | W | C | D},
        {L"SELECT * FROM D WHERE A < 2147483648", L"A<UI4:2147483648", S | W | C | D},
        {L"SELECT * FROM D WHERE A = 4294967296", L"A=I8:4294967296", S | W | C | D | E},
        {L"SELECT * FROM D WHERE A = -2147483649", L"A=I8:-2147483649", S | W | C | D | E},
        {L"SELECT * FROM D WHERE A = 18446744073709551615", L"A=UI8:18446744073709551615", S | W | C | D | E},
        {L"SELECT * FROM D WHERE A = 1.5", L"A=R8:1.5", S | W | C | D | E},
        {L"SELECT * FROM D WHERE Flag = TRUE AND Other = false", L"Flag=BOOL:1 Other=BOOL:0 AND",
         S | W | C | E},
        {L"SELECT * FROM D WHERE A IS NULL OR B IS NOT NULL", L"A ISNULL B ISNOTNULL OR", S | W | D},
        {L"SELECT * FROM D WHERE A = NULL", L"A=NULL", S | W | C | D | E},
        {L"SELECT * FROM D WHERE Name LIKE \"ab%\"", L"Name LIKE STR:ab%", S | W | C | D},
        {L"SELECT * FROM D WHERE Name = 'it\\'s \\\\ \"q\"'", L"Name=STR:it's \\ \"q\"", S | W | C | D | E},
        {L"SELECT * FROM D WHERE 2 < A", L"I4:2<A", S | W | C | D},
        {L"SELECT * FROM D WHERE A = B", L"A=B", S | W | C | D | E | WMIQ_RPNF_PROP_TO_PROP_TESTS},
        {L"SELECT * FROM D WHERE 1 = 2", L"I4:1=I4:2", S | W | C | D | E},
        {L"SELECT * FROM E WHERE TargetInstance ISA 'Device'", L"TargetInstance ISA STR:Device",
         S | W | C | D | WMIQ_RPNF_ISA_USED},
        {L"SELECT * FROM E WHERE TargetInstance.Name = 'x'", L"TargetInstance.Name=STR:x",
         S | W | C | D | E | WMIQ_RPNF_QUALIFIED_NAMES_USED},
        {L"SELECT * FROM D WHERE __CLASS = 'D'", L"__CLASS=STR:D",
         S | W | C | D | E | WMIQ_RPNF_SYSPROP_CLASS_USED},
        {L"SELECT Name FROM D", L"", WMIQ_RPNF_PROJECTION},
        {L"SELECT __PATH, __RELPATH FROM D", L"", 0},
        {L"SELECT COUNT(*) FROM D", L"", WMIQ_RPNF_COUNT_STAR},
        {L"SELECT * FROM D ORDER BY Name DESC, Vendor", L"", S | WMIQ_RPNF_ORDER_BY},
        {L"SELECT * FROM E GROUP WITHIN 10 BY Name HAVING NumberOfEvents > 2", L"",
         S | WMIQ_RPNF_GROUP_BY_HAVING},
        {L"SELECT * FROM E WITHIN 5 WHERE A=1", L"A=I4:1", S | W | C | D | E},
        {L"  SELECT\t*\r\nFROM\nD\n", L"", S},
    };
    for (const auto& c : cases) {
        Query q;
        ParseError err;
        // ASSERT ends the whole test at the first query that fails to parse, since the checks
        // below would then read a Query without a valid result. Building the std::string narrows
        // character by character, which is enough for these ASCII queries.
        ASSERT_EQ(Parse(c.query, q, &err), S_OK)
            << std::string(c.query, c.query + wcslen(c.query)) << ": " << err.message;
        EXPECT_EQ(Rpn(q), c.rpn) << std::wstring(c.query);
        EXPECT_EQ(q.features, c.features) << std::wstring(c.query);
    }
}

TEST(WqlParse, Lists) {
    Query q;
    ASSERT_EQ(
        Parse(L"SELECT Name, TargetInstance.Id FROM A, B WHERE x=1 ORDER BY Name DESC, Vendor ASC, Z", q),
        S_OK);
    // The size is asserted first because the next check indexes the second element.
    ASSERT_EQ(q.select.size(), 2u);
    EXPECT_EQ(JoinName(q.select[1]), L"TargetInstance.Id");
    EXPECT_EQ(q.from, (std::vector<std::wstring>{L"A", L"B"}));
    EXPECT_EQ(q.orderBy, (std::vector<std::wstring>{L"Name", L"Vendor", L"Z"}));
    // orderDescending runs parallel to orderBy, one entry per column: 1 for DESC, 0 for ASC and
    // also 0 when no direction is written, as for Z.
    EXPECT_EQ(q.orderDescending, (std::vector<ULONG>{1, 0, 0}));
    EXPECT_TRUE(q.features & WMIQ_RPNF_QUALIFIED_NAMES_USED);

    // The Query of the first parse is used again, so the parser has to cope with an object that
    // already holds a result. WITHIN takes fractions, and GROUP WITHIN is accepted without a BY
    // list.
    ASSERT_EQ(Parse(L"SELECT * FROM E WITHIN 2.5 GROUP WITHIN 30", q), S_OK);
    EXPECT_EQ(q.within, 2.5);
    EXPECT_EQ(q.groupWithin, 30.0);
}

TEST(WqlParse, Rejections) {
    // Malformed text and numbers out of range give the syntax error; text that is well formed but
    // too deep or too long gives the quota error. 18446744073709551616 is one above the unsigned
    // 64-bit maximum and -9223372036854775809 one below the signed minimum. The row with an
    // embedded NUL passes its length, 31, because a string built from the bare literal would end
    // at the NUL.
    const std::pair<std::wstring, HRESULT> cases[] = {
        {L"", WBEM_E_INVALID_SYNTAX},
        {L"SELECT", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * D", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A =", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE (A = 1", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A = 1)", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A = 'open", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A = 'x\\", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A = 12ab", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A = 18446744073709551616", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A = -9223372036854775809", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A = 1e999", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A LIKE B", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE 'x' LIKE 'y'", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE 1 IS NULL", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A IS 5", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A = 1 AND", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D WHERE A # 1", WBEM_E_INVALID_SYNTAX},
        {L"SELECT *, Name FROM D", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM where", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D ORDER Name", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM D trailing", WBEM_E_INVALID_SYNTAX},
        {L"SELECT * FROM E WITHIN 0", WBEM_E_INVALID_SYNTAX},
        {std::wstring(L"SELECT * FROM D WHERE A = 'a\0b'", 31), WBEM_E_INVALID_SYNTAX},
        {std::wstring(L"SELECT * FROM D WHERE ") + std::wstring(kMaxNesting + 1, L'(') + L"A=1" +
             std::wstring(kMaxNesting + 1, L')'),
         WBEM_E_QUOTA_VIOLATION},
        {std::wstring(L"SELECT * FROM D WHERE ") +
             [] {
                 std::wstring s;
                 // Each NOT counts as a nesting level just as a parenthesis does, so one more than
                 // kMaxNesting is refused.
                 for (int i = 0; i < kMaxNesting + 1; ++i) s += L"NOT ";
                 return s;
             }() +
             L"A=1",
         WBEM_E_QUOTA_VIOLATION},
        {L"SELECT * FROM D WHERE A = '" + std::wstring(kMaxQueryLength, L'x') + L"'", WBEM_E_QUOTA_VIOLATION},
    };
    for (const auto& [text, code] : cases) {
        Query q;
        // The leftover entry proves that a failed parse clears the output; without it an untouched
        // Query would pass the check below.
        q.from.push_back(L"stale");
        EXPECT_EQ(Parse(text, q), code) << text;
        EXPECT_TRUE(q.from.empty()) << text;
    }
    // Nesting up to the cap parses; many flat conditions hit the token cap.
    std::wstring deep = L"SELECT * FROM D WHERE " + std::wstring(kMaxNesting, L'(') + L"A=1" +
                        std::wstring(kMaxNesting, L')');
    Query q;
    EXPECT_EQ(Parse(deep, q), S_OK);
    std::wstring wide = L"SELECT * FROM D WHERE A=1";
    // Each round adds two tokens, a comparison and an OR, to the first comparison. With an even
    // cap N that makes 1 + 2 * (N / 2) = N + 1 tokens, one more than allowed.
    for (std::size_t i = 0; i < kMaxWhereTokens / 2; ++i) wide += L" OR A=1";
    EXPECT_EQ(Parse(wide, q), WBEM_E_QUOTA_VIOLATION);
}

// Properties held in a map; names are joined with dots.
class MapSource : public PropertySource {
public:
    std::map<std::wstring, Value> values;
    std::map<std::wstring, std::wstring> objectClasses;  // property -> class of its embedded object
    // False means that the property does not exist, which differs from a property found with a
    // null value: "Empty IS NULL" holds, while "Missing IS NULL" does not.
    bool Lookup(const Name& name, Value& out) const override {
        auto it = values.find(JoinName(name));
        if (it == values.end()) return false;
        out = it->second;
        return true;
    }
    // The class has to match exactly, letter case included, and no base classes are searched. A
    // property without an entry belongs to no class.
    bool IsA(const Name& name, std::wstring_view className) const override {
        auto it = objectClasses.find(JoinName(name));
        return it != objectClasses.end() && it->second == className;
    }
};

// These builders set the kind together with the one member that goes with it; a kind paired with
// another member would make the evaluator read a field that was not filled.
Value Signed(long long v) {
    Value x;
    x.kind = Value::Kind::Signed;
    x.i = v;
    return x;
}
Value Unsigned(unsigned long long v) {
    Value x;
    x.kind = Value::Kind::Unsigned;
    x.u = v;
    return x;
}
Value Text(const wchar_t* s, Value::Kind k = Value::Kind::String) {
    Value x;
    x.kind = k;
    x.s = s;  // literals outlive the test
    return x;
}
Value Boolean(bool b) {
    Value x;
    x.kind = Value::Kind::Bool;
    x.b = b;
    return x;
}

TEST(WqlEvaluate, Table) {
    // The values are chosen so that a careless conversion shows. Big is 2^32, whose low 32 bits
    // are zero, so cut to 32 bits it would equal 0. Top has all 64 bits set and would turn
    // negative if read as signed. Neg has the same bit pattern as Top, yet it must not equal
    // 18446744073709551615.
    MapSource o;
    o.values[L"Level"] = Unsigned(2);
    o.values[L"Big"] = Unsigned(4294967296ull);
    o.values[L"Top"] = Unsigned(0xFFFFFFFFFFFFFFFFull);
    o.values[L"Neg"] = Signed(-1);
    o.values[L"Max"] = Signed(2147483647);
    o.values[L"Name"] = Text(L"ABCdef");
    o.values[L"Num"] = Text(L"42");
    o.values[L"Flag"] = Boolean(true);
    o.values[L"Empty"] = Value{};
    // The offset is in minutes: 12:00 at +060 is 11:00 at +000, so this value equals the 11:00 row
    // and comes before the 11:30 row, although its digits are larger.
    o.values[L"When"] = Text(L"20240101120000.000000+060", Value::Kind::DateTime);
    o.values[L"Target.Name"] = Text(L"dev");
    o.objectClasses[L"Target"] = L"Device";
    // Comparing a null value with a number is false for "=" and for "<>" alike, and NOT then turns
    // that false into true: there is no third, unknown result. Text compares without regard to
    // case, and LIKE has to cover the whole text, so 'abc' does not match ABCdef.
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"Level = 2", true},
        {L"Level = '2'", true},
        {L"Level = 'abc'", false},
        {L"Level <> 2", false},
        {L"Level > 1 AND Level < 3", true},
        {L"Big > 0", true},
        {L"Big = 0", false},
        {L"Big = 4294967296", true},
        {L"Top = 18446744073709551615", true},
        {L"Top > 9223372036854775807", true},
        {L"Neg < 0", true},
        {L"Neg = 18446744073709551615", false},
        {L"Max > -1", true},
        {L"Level = 2.0", true},
        {L"Level < 2.5", true},
        {L"2 < Level", false},
        {L"3 > Level", true},
        {L"Name = 'abcDEF'", true},
        {L"Name < 'b'", true},
        {L"Name LIKE 'abc%'", true},
        {L"Name LIKE '%DEF'", true},
        {L"Name LIKE 'a_c%'", true},
        {L"Name LIKE '[a-b]bc%'", true},
        {L"Name LIKE '[^a]%'", false},
        {L"Name LIKE 'abc'", false},
        {L"Name LIKE '%'", true},
        {L"Num = 42", true},
        {L"Num LIKE '4%'", true},
        {L"Level LIKE '2'", true},
        {L"Flag = TRUE", true},
        {L"Flag = 1", true},
        {L"Flag <> FALSE", true},
        {L"Flag LIKE 'true'", true},
        {L"Empty IS NULL", true},
        {L"Empty IS NOT NULL", false},
        {L"Empty = NULL", true},
        {L"Level = NULL", false},
        {L"Level <> NULL", true},
        {L"Empty = 1", false},
        {L"Empty <> 1", false},
        {L"NOT Empty = 1", true},
        {L"Missing = 1", false},
        {L"Missing IS NULL", false},
        {L"When = '20240101110000.000000+000'", true},
        {L"When < '20240101113000.000000+000'", true},
        {L"Target ISA 'Device'", true},
        {L"Target ISA 'Other'", false},
        {L"Target.Name = 'DEV'", true},
        {L"Level = Level", true},
        {L"Level < Big", true},
        {L"1 = 1", true},
        {L"NOT (Level = 2 OR Name = 'x')", false},
        {L"Level = 3 OR Name = 'x' OR Flag = TRUE", true},
    };
    for (const auto& [where, expected] : cases) {
        Query q;
        std::wstring text = std::wstring(L"SELECT * FROM X WHERE ") + where;
        ASSERT_EQ(Parse(text, q), S_OK) << text;
        EXPECT_EQ(Evaluate(q, o), expected) << text;
    }
    // A query without a condition accepts any object, even one that has no properties.
    Query all;
    ASSERT_EQ(Parse(L"SELECT * FROM X", all), S_OK);
    EXPECT_TRUE(Evaluate(all, MapSource{}));
}

// The empty text matches only patterns that can match nothing, so "%%" fits but "_" does not. Each
// literal between percent signs uses up its own characters, which is why "%a%a%a%" needs at least
// three letters.
TEST(WqlEvaluate, LikeEdges) {
    EXPECT_TRUE(Like(L"", L""));
    EXPECT_TRUE(Like(L"", L"%"));
    EXPECT_TRUE(Like(L"", L"%%"));
    EXPECT_FALSE(Like(L"", L"_"));
    EXPECT_TRUE(Like(L"abcabc", L"%c"));
    EXPECT_TRUE(Like(L"abc", L"a%c"));
    EXPECT_FALSE(Like(L"ac", L"a%bc"));
    EXPECT_TRUE(Like(L"aXbXc", L"a%b%c"));
    EXPECT_FALSE(Like(L"abc", L"abc_"));
    EXPECT_TRUE(Like(L"50%", L"50[%]"));
    EXPECT_TRUE(Like(L"[x", L"[x"));  // an unclosed bracket is a plain character
    EXPECT_TRUE(Like(L"aaa", L"%a%a%a%"));
    EXPECT_FALSE(Like(L"aa", L"%a%a%a%"));
    // Long inputs stay linear in practice and never read past either text.
    std::wstring longText(20000, L'a');
    // The text holds no b, so the matcher must give up after trying the possible starts for it;
    // repeated backtracking over 20000 characters would show here as a very slow test.
    EXPECT_FALSE(Like(longText, L"%a%b%"));
    EXPECT_TRUE(Like(longText, L"%" + std::wstring(100, L'a') + L"%"));
}

}  // namespace
