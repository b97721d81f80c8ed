// The MOF compiler: text to classes, checked, then stored all at once.
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "core.h"
#include "platform/strings.h"

namespace platform::wmi {
namespace {

// Turns MOF text into class definitions in one pass. Lexer cuts the text into tokens; Compiler, a
// recursive-descent parser with one current token in tok_, builds a ClassDef for each declaration
// and finds superclasses among those already parsed or in Core. Errors in the text throw Failure
// with a position, which Compile converts into an HRESULT and a MofResult. CommitClasses is
// reached only after the whole text has parsed, so an error in the last class keeps the earlier
// ones from being stored as well.
constexpr std::size_t kMaxQualifiers = 256;
constexpr std::size_t kMaxParameters = 256;
constexpr std::size_t kMaxMethods = 1024;

enum class Tk { End, Ident, Integer, Real, String, Char, Punct, Pragma };

// The kind decides which value field counts: text for Ident, String and Char, punct for Punct,
// integer for Integer and real for Real. The position is that of the token's first character, so
// messages point at its start.
struct Token {
    Tk kind = Tk::End;
    wchar_t punct = 0;
    std::wstring text;
    bool negative = false;
    std::uint64_t integer = 0;
    double real = 0;
    std::size_t line = 1, column = 1;
};

// Leaves the parser from any depth. Compile catches it and copies its fields into the MofResult,
// so callers of CompileMof and CheckMof see a code and not this exception.
struct Failure {
    HRESULT code;
    std::size_t line, column;
    std::string message;
};

bool IsIdentStart(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' ||
           (c >= 0x80 && c != 0xFEFF && !std::iswspace(static_cast<wint_t>(c)));
}
bool IsDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}
bool IsIdentChar(wchar_t c) {
    return IsIdentStart(c) || IsDigit(c);
}
bool IsHex(wchar_t c) {
    return IsDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}
unsigned HexValue(wchar_t c) {
    if (IsDigit(c)) return static_cast<unsigned>(c - L'0');
    if (c >= L'a' && c <= L'f') return static_cast<unsigned>(c - L'a' + 10);
    return static_cast<unsigned>(c - L'A' + 10);
}

class Lexer {
public:
    explicit Lexer(std::wstring_view s) : s_(s) {}

    Token Next() {
        SkipSpace();
        Token t;
        t.line = line_;
        t.column = column_;
        if (i_ >= s_.size()) return t;
        wchar_t c = s_[i_];
        if (c == L'#') {
            Advance();
            std::wstring word;
            while (i_ < s_.size() && IsIdentChar(s_[i_])) word.push_back(Advance());
            if (!SameName(word, L"pragma")) Fail(t, "unknown directive");
            t.kind = Tk::Pragma;
            return t;
        }
        if (IsIdentStart(c)) {
            t.kind = Tk::Ident;
            while (i_ < s_.size() && IsIdentChar(s_[i_])) {
                t.text.push_back(Advance());
                if (t.text.size() > kMaxMofIdentifier) Fail(t, "name too long", WBEM_E_QUOTA_VIOLATION);
            }
            return t;
        }
        if (IsDigit(c) || (c == L'.' && i_ + 1 < s_.size() && IsDigit(s_[i_ + 1]))) return Number(t);
        if (c == L'"') return String(t);
        if (c == L'\'') {
            Advance();
            t.kind = Tk::Char;
            wchar_t v = 0;
            if (i_ >= s_.size()) Fail(t, "unterminated character");
            if (s_[i_] == L'\\')
                v = Escape(t);
            else
                v = Advance();
            if (i_ >= s_.size() || s_[i_] != L'\'') Fail(t, "unterminated character");
            Advance();
            t.text.assign(1, v);
            return t;
        }
        if (std::wcschr(L"{}[]();,:=-+$", c)) {
            t.kind = Tk::Punct;
            t.punct = Advance();
            return t;
        }
        Fail(t, "unexpected character");
    }

    [[noreturn]] static void Fail(const Token& at, const char* message,
                                  HRESULT code = WBEM_E_INVALID_SYNTAX) {
        throw Failure{code, at.line, at.column, message};
    }

private:
    // The only place that moves i_, which keeps line_ and column_ in step with it. The caller must
    // first make sure that i_ is inside the text.
    wchar_t Advance() {
        wchar_t c = s_[i_++];
        if (c == L'\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        return c;
    }

    void SkipSpace() {
        while (i_ < s_.size()) {
            wchar_t c = s_[i_];
            if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v' ||
                c == 0xFEFF) {
                Advance();
            } else if (c == L'/' && i_ + 1 < s_.size() && s_[i_ + 1] == L'/') {
                while (i_ < s_.size() && s_[i_] != L'\n') Advance();
            } else if (c == L'/' && i_ + 1 < s_.size() && s_[i_ + 1] == L'*') {
                Token at;
                at.line = line_;
                at.column = column_;
                Advance();
                Advance();
                while (true) {
                    if (i_ + 1 >= s_.size()) Fail(at, "unterminated comment");
                    if (s_[i_] == L'*' && s_[i_ + 1] == L'/') {
                        Advance();
                        Advance();
                        break;
                    }
                    Advance();
                }
            } else {
                break;
            }
        }
    }

    Token Number(Token& t) {
        std::size_t b = i_;
        if (s_[i_] == L'0' && i_ + 1 < s_.size() && (s_[i_ + 1] == L'x' || s_[i_ + 1] == L'X')) {
            Advance();
            Advance();
            if (i_ >= s_.size() || !IsHex(s_[i_])) Fail(t, "malformed number");
            std::uint64_t v = 0;
            while (i_ < s_.size() && IsHex(s_[i_])) {
                if (v > (std::numeric_limits<std::uint64_t>::max() >> 4))
                    Fail(t, "number out of range", WBEM_E_VALUE_OUT_OF_RANGE);
                v = (v << 4) | HexValue(Advance());
            }
            if (i_ < s_.size() && IsIdentChar(s_[i_])) Fail(t, "malformed number");
            t.kind = Tk::Integer;
            t.integer = v;
            return t;
        }
        bool real = false;
        while (i_ < s_.size() && IsDigit(s_[i_])) Advance();
        if (i_ < s_.size() && s_[i_] == L'.') {
            real = true;
            Advance();
            while (i_ < s_.size() && IsDigit(s_[i_])) Advance();
        }
        if (i_ < s_.size() && (s_[i_] == L'e' || s_[i_] == L'E')) {
            real = true;
            Advance();
            if (i_ < s_.size() && (s_[i_] == L'+' || s_[i_] == L'-')) Advance();
            if (i_ >= s_.size() || !IsDigit(s_[i_])) Fail(t, "malformed number");
            while (i_ < s_.size() && IsDigit(s_[i_])) Advance();
        }
        if (i_ < s_.size() && IsIdentChar(s_[i_])) Fail(t, "malformed number");
        std::wstring_view text = s_.substr(b, i_ - b);
        if (text.size() > 64) Fail(t, "number too long");
        if (real) {
            std::string narrow(text.begin(), text.end());
            char* end = nullptr;
            double v = std::strtod(narrow.c_str(), &end);
            if (!std::isfinite(v)) Fail(t, "number out of range", WBEM_E_VALUE_OUT_OF_RANGE);
            t.kind = Tk::Real;
            t.real = v;
            return t;
        }
        std::uint64_t v = 0;
        for (wchar_t d : text) {
            unsigned digit = static_cast<unsigned>(d - L'0');
            if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                Fail(t, "number out of range", WBEM_E_VALUE_OUT_OF_RANGE);
            v = v * 10 + digit;
        }
        t.kind = Tk::Integer;
        t.integer = v;
        return t;
    }

    wchar_t Escape(const Token& t) {
        Advance();  // the backslash
        if (i_ >= s_.size()) Fail(t, "unterminated string");
        wchar_t c = Advance();
        switch (c) {
            case L'b':
                return L'\b';
            case L't':
                return L'\t';
            case L'n':
                return L'\n';
            case L'f':
                return L'\f';
            case L'r':
                return L'\r';
            case L'"':
                return L'"';
            case L'\'':
                return L'\'';
            case L'\\':
                return L'\\';
            case L'x':
            case L'X': {
                unsigned v = 0;
                int n = 0;
                while (n < 4 && i_ < s_.size() && IsHex(s_[i_])) {
                    v = (v << 4) | HexValue(Advance());
                    ++n;
                }
                if (n == 0 || v == 0) Fail(t, "bad escape");
                return static_cast<wchar_t>(v);
            }
            default:
                Fail(t, "bad escape");
        }
    }

    Token String(Token& t) {
        Advance();
        t.kind = Tk::String;
        while (true) {
            // A string may not run over a line break. Longer text is written as several adjacent
            // strings, which Literal joins.
            if (i_ >= s_.size() || s_[i_] == L'\n') Fail(t, "unterminated string");
            wchar_t c = s_[i_];
            if (c == L'"') {
                Advance();
                return t;
            }
            wchar_t v = c == L'\\' ? Escape(t) : Advance();
            // Escape has already refused a zero value, so this catches a raw NUL in the source
            // text.
            if (v == 0) Fail(t, "NUL character in string");
            t.text.push_back(v);
            if (t.text.size() > kMaxMofString) Fail(t, "string too long", WBEM_E_QUOTA_VIOLATION);
        }
    }

    std::wstring_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1, column_ = 1;
};

// CIM_EMPTY stands for void. The class name is set only when the type was written as a class,
// either embedded or as a reference.
struct TypeSpec {
    CIMTYPE type = CIM_EMPTY;
    std::wstring refClass;
};

class Compiler {
public:
    // Loads the first token so that tok_ is valid from the start. The lexer can already throw
    // here, so construction belongs inside the try block of Compile. The text is only viewed, not
    // copied, and must outlive the compiler.
    Compiler(Core& core, std::wstring_view text, std::wstring defaultNamespace)
        : core_(core), lexer_(text), nspace_(std::move(defaultNamespace)) {
        tok_ = lexer_.Next();
    }

    std::vector<ClassPtr> Run() {
        while (tok_.kind != Tk::End) {
            if (tok_.kind == Tk::Pragma) {
                Pragma();
            } else if (IsPunct(L';')) {
                Advance();
            } else {
                ClassDecl();
            }
        }
        return classes_;
    }

private:
    bool IsPunct(wchar_t c) const { return tok_.kind == Tk::Punct && tok_.punct == c; }
    bool IsWord(const wchar_t* w) const { return tok_.kind == Tk::Ident && SameName(tok_.text, w); }
    void Advance() { tok_ = lexer_.Next(); }
    [[noreturn]] void Fail(const char* message, HRESULT code = WBEM_E_INVALID_SYNTAX) const {
        Lexer::Fail(tok_, message, code);
    }
    void Expect(wchar_t c, const char* message) {
        if (!IsPunct(c)) Fail(message);
        Advance();
    }
    std::wstring Identifier(const char* message) {
        if (tok_.kind != Tk::Ident) Fail(message);
        std::wstring s = tok_.text;
        Advance();
        return s;
    }

    void Pragma() {
        Advance();
        std::wstring name = Identifier("pragma name expected");
        if (SameName(name, L"namespace")) {
            Expect(L'(', "'(' expected");
            if (tok_.kind != Tk::String) Fail("namespace text expected");
            std::wstring ns = tok_.text;
            Token at = tok_;
            Advance();
            Expect(L')', "')' expected");
            SetNamespace(ns, at);
            return;
        }
        if (SameName(name, L"classflags") || SameName(name, L"locale") || SameName(name, L"autorecover") ||
            SameName(name, L"include")) {
            if (SameName(name, L"include")) Fail("#pragma include is not supported");
            if (IsPunct(L'(')) {
                Advance();
                while (!IsPunct(L')')) {
                    if (tok_.kind == Tk::End) Fail("')' expected");
                    Advance();
                }
                Advance();
            }
            return;
        }
        Fail("unknown pragma");
    }

    void SetNamespace(const std::wstring& text, const Token& at) {
        std::wstring_view rest = text;
        auto isSep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
        bool absolute = false;
        if (rest.size() >= 2 && isSep(rest[0]) && isSep(rest[1])) {
            std::size_t e = 2;
            while (e < rest.size() && !isSep(rest[e])) ++e;
            std::wstring server(rest.substr(2, e - 2));
            if (server != L"." && !SameName(server, L"localhost") && !SameName(server, core_.ServerName()))
                Lexer::Fail(at, "namespace of another computer", WBEM_E_INVALID_NAMESPACE);
            rest = e < rest.size() ? rest.substr(e + 1) : std::wstring_view();
            absolute = true;
        }
        std::wstring ns = NormalizeNamespace(rest);
        if (ns.empty() || ns.size() > 1024) Lexer::Fail(at, "malformed namespace", WBEM_E_INVALID_NAMESPACE);
        // Elements are names.
        std::size_t b = 0;
        while (true) {
            std::size_t e = ns.find(L'\\', b);
            std::wstring part = ns.substr(b, e == std::wstring::npos ? std::wstring::npos : e - b);
            if (part.empty() || !IsIdentStart(part[0]))
                Lexer::Fail(at, "malformed namespace", WBEM_E_INVALID_NAMESPACE);
            for (wchar_t c : part)
                if (!IsIdentChar(c)) Lexer::Fail(at, "malformed namespace", WBEM_E_INVALID_NAMESPACE);
            if (e == std::wstring::npos) break;
            b = e + 1;
        }
        if (!absolute && !SameName(ns.substr(0, ns.find(L'\\')), L"root")) ns = nspace_ + L"\\" + ns;
        nspace_ = ns;
    }

    // A literal value of a qualifier or an initializer.
    Scalar Literal() {
        if (tok_.kind == Tk::Punct && (tok_.punct == L'-' || tok_.punct == L'+')) {
            bool negative = tok_.punct == L'-';
            Advance();
            if (tok_.kind == Tk::Integer) {
                std::uint64_t v = tok_.integer;
                Advance();
                if (!negative) return v;
                if (v > 0x8000000000000000ull) Fail("number out of range", WBEM_E_VALUE_OUT_OF_RANGE);
                return static_cast<std::int64_t>(0ull - v);
            }
            if (tok_.kind == Tk::Real) {
                double v = tok_.real;
                Advance();
                return negative ? -v : v;
            }
            Fail("number expected");
        }
        switch (tok_.kind) {
            case Tk::Integer: {
                std::uint64_t v = tok_.integer;
                Advance();
                return v;
            }
            case Tk::Real: {
                double v = tok_.real;
                Advance();
                return v;
            }
            case Tk::Char: {
                std::wstring c = tok_.text;
                Advance();
                return c;
            }
            case Tk::String: {
                std::wstring s = tok_.text;
                Advance();
                while (tok_.kind == Tk::String) {
                    s += tok_.text;
                    if (s.size() > kMaxMofString) Fail("string too long", WBEM_E_QUOTA_VIOLATION);
                    Advance();
                }
                return s;
            }
            case Tk::Ident:
                if (IsWord(L"true") || IsWord(L"false")) {
                    bool b = IsWord(L"true");
                    Advance();
                    return b;
                }
                [[fallthrough]];
            default:
                Fail("value expected");
        }
    }

    // Reads null, a braced list or a single literal. {} is a valid empty array, but {1,} fails
    // because a literal must follow each comma. Lists do not nest and cannot contain null, as
    // their elements come from Literal.
    CimValue Value() {
        if (IsWord(L"null")) {
            Advance();
            return CimValue{};
        }
        if (IsPunct(L'{')) {
            Advance();
            CimValue v;
            v.shape = CimValue::Shape::Array;
            if (!IsPunct(L'}')) {
                while (true) {
                    if (v.array.size() >= kMaxMofArray) Fail("array too long", WBEM_E_QUOTA_VIOLATION);
                    v.array.push_back(Literal());
                    if (!IsPunct(L',')) break;
                    Advance();
                }
            }
            Expect(L'}', "'}' expected");
            return v;
        }
        return CimValue::Of(Literal());
    }

    // Returns an empty list when no '[' follows, so callers need not test for one. A name alone
    // means true, (x) gives a single value and {x, y} an array. Brackets with nothing inside are
    // an error.
    Qualifiers QualifierList() {
        Qualifiers out;
        if (!IsPunct(L'[')) return out;
        Advance();
        while (true) {
            if (out.size() >= kMaxQualifiers) Fail("too many qualifiers", WBEM_E_QUOTA_VIOLATION);
            Qualifier q;
            q.name = Identifier("qualifier name expected");
            if (FindQualifier(out, q.name)) Fail("qualifier given twice", WBEM_E_INVALID_QUALIFIER);
            if (IsPunct(L'(')) {
                Advance();
                q.value = CimValue::Of(Literal());
                Expect(L')', "')' expected");
            } else if (IsPunct(L'{')) {
                q.value = Value();
            } else {
                q.value = CimValue::Of(true);
            }
            if (IsPunct(L':')) {
                // Flavors are read past and not kept in the Qualifier.
                Advance();
                while (tok_.kind == Tk::Ident) Advance();  // flavors
            }
            out.push_back(std::move(q));
            if (!IsPunct(L',')) break;
            Advance();
        }
        Expect(L']', "']' expected");
        return out;
    }

    // A type, with `ref` for references; void only where allowed.
    TypeSpec Type(bool allowVoid) {
        static const std::pair<const wchar_t*, CIMTYPE> kTypes[] = {
            {L"boolean", CIM_BOOLEAN}, {L"char16", CIM_CHAR16}, {L"datetime", CIM_DATETIME},
            {L"real32", CIM_REAL32},   {L"real64", CIM_REAL64}, {L"sint8", CIM_SINT8},
            {L"sint16", CIM_SINT16},   {L"sint32", CIM_SINT32}, {L"sint64", CIM_SINT64},
            {L"string", CIM_STRING},   {L"uint8", CIM_UINT8},   {L"uint16", CIM_UINT16},
            {L"uint32", CIM_UINT32},   {L"uint64", CIM_UINT64}, {L"object", CIM_OBJECT}};
        if (tok_.kind != Tk::Ident) Fail("type expected");
        TypeSpec t;
        if (IsWord(L"void")) {
            if (!allowVoid) Fail("void is only a return type");
            Advance();
            return t;
        }
        for (const auto& [name, type] : kTypes) {
            if (IsWord(name)) {
                t.type = type;
                Advance();
                return t;
            }
        }
        t.refClass = Identifier("type expected");
        if (IsWord(L"ref")) {
            Advance();
            t.type = CIM_REFERENCE;
        } else {
            t.type = CIM_OBJECT;
        }
        return t;
    }

    bool ArraySuffix() {
        if (!IsPunct(L'[')) return false;
        Advance();
        // A size is allowed but dropped, so [16] means the same as [].
        if (tok_.kind == Tk::Integer) Advance();
        Expect(L']', "']' expected");
        return true;
    }

    void ClassDecl() {
        Qualifiers qualifiers = QualifierList();
        if (IsWord(L"instance")) Fail("instances are not supported in MOF", WBEM_E_NOT_SUPPORTED);
        if (IsWord(L"qualifier")) Fail("qualifier declarations are not supported", WBEM_E_NOT_SUPPORTED);
        if (!IsWord(L"class")) Fail("'class' expected");
        Token at = tok_;
        Advance();
        if (classes_.size() >= kMaxMofClasses) Fail("too many classes", WBEM_E_QUOTA_VIOLATION);
        auto cls = std::make_shared<ClassDef>();
        cls->name = Identifier("class name expected");
        cls->nspace = nspace_;
        cls->qualifiers = std::move(qualifiers);
        if (IsSystemPropertyName(cls->name))
            Lexer::Fail(at, "system class names are reserved", WBEM_E_INVALID_CLASS);
        ClassPtr base;
        if (IsPunct(L':')) {
            Advance();
            Token superAt = tok_;
            std::wstring super = Identifier("superclass name expected");
            base = Lookup(super);
            if (!base) Lexer::Fail(superAt, "unknown superclass", WBEM_E_INVALID_SUPERCLASS);
            if (base->DerivesFrom(cls->name))
                Lexer::Fail(superAt, "class would derive from itself", WBEM_E_INVALID_CLASS);
            if (base->derivation.size() + 1 >= kMaxClassDepth)
                Lexer::Fail(superAt, "inheritance too deep", WBEM_E_QUOTA_VIOLATION);
        }
        Expect(L'{', "'{' expected");
        std::map<std::wstring, bool> seen;
        while (!IsPunct(L'}')) {
            if (tok_.kind == Tk::End) Fail("'}' expected");
            Member(*cls, seen);
        }
        Advance();
        Expect(L';', "';' expected");

        // A class with a provider qualifier is served by that provider; a derived class without
        // either qualifier inherits both.
        if (const Qualifier* p = FindQualifier(cls->qualifiers, L"provider")) {
            const std::wstring* name = p->value.shape == CimValue::Shape::Single
                                           ? std::get_if<std::wstring>(&p->value.scalar)
                                           : nullptr;
            if (!name || name->empty()) Lexer::Fail(at, "provider needs a name", WBEM_E_INVALID_QUALIFIER);
            cls->provider = *name;
        }
        cls->dynamic = !cls->provider.empty();
        if (HasQualifier(cls->qualifiers, L"dynamic") && cls->provider.empty())
            Lexer::Fail(at, "a dynamic class needs a provider", WBEM_E_INVALID_QUALIFIER);
        cls->singleton = HasQualifier(cls->qualifiers, L"singleton");
        cls->abstract = HasQualifier(cls->qualifiers, L"abstract");
        std::string error;
        HRESULT hr = FinishClass(*cls, base.get(), error);
        if (FAILED(hr)) throw Failure{hr, at.line, at.column, error};
        if (cls->properties.size() > kMaxClassProperties)
            Lexer::Fail(at, "too many properties", WBEM_E_QUOTA_VIOLATION);
        if (cls->singleton && cls->HasKeys())
            Lexer::Fail(at, "a singleton has no keys", WBEM_E_CANNOT_BE_SINGLETON);
        local_[FoldName(cls->nspace) + L":" + FoldName(cls->name)] = cls;
        classes_.push_back(cls);
    }

    ClassPtr Lookup(const std::wstring& name) {
        auto it = local_.find(FoldName(nspace_) + L":" + FoldName(name));
        if (it != local_.end()) return it->second;
        if (auto c = core_.FindClass(nspace_, name)) return c;
        // A namespace this text creates has the system classes every namespace has.
        if (IsSystemPropertyName(name) && !core_.NamespaceExists(nspace_))
            return core_.FindClass(L"root", name);
        return nullptr;
    }

    void Member(ClassDef& cls, std::map<std::wstring, bool>& seen) {
        Qualifiers qualifiers = QualifierList();
        Token at = tok_;
        TypeSpec type = Type(true);
        Token nameAt = tok_;
        std::wstring name = Identifier("member name expected");
        if (IsSystemPropertyName(name))
            Lexer::Fail(nameAt, "system property names are reserved", WBEM_E_INVALID_PROPERTY);
        if (seen.count(FoldName(name))) Lexer::Fail(nameAt, "member declared twice", WBEM_E_INVALID_PROPERTY);
        seen[FoldName(name)] = true;
        if (IsPunct(L'(')) {
            Method(cls, std::move(qualifiers), type, std::move(name), at);
            return;
        }
        if (type.type == CIM_EMPTY)
            Lexer::Fail(at, "a property cannot be void", WBEM_E_INVALID_PROPERTY_TYPE);
        PropertyDef p;
        p.name = std::move(name);
        p.type = type.type | (ArraySuffix() ? CIM_FLAG_ARRAY : 0);
        p.refClass = type.refClass;
        p.qualifiers = std::move(qualifiers);
        p.key = HasQualifier(p.qualifiers, L"key");
        if (p.key) {
            CIMTYPE base = p.type & ~CIM_FLAG_ARRAY;
            if ((p.type & CIM_FLAG_ARRAY) || base == CIM_OBJECT || base == CIM_REAL32 || base == CIM_REAL64)
                Lexer::Fail(nameAt, "this type cannot be a key", WBEM_E_CANNOT_BE_KEY);
        }
        if (IsPunct(L'=')) {
            Token valueAt = tok_;
            Advance();
            CimValue literal = Value();
            HRESULT hr = CoerceLiteral(p.type, literal, p.defaultValue);
            if (FAILED(hr)) Lexer::Fail(valueAt, "default value does not fit the type", hr);
        }
        Expect(L';', "';' expected");
        cls.properties.push_back(std::move(p));
        if (cls.properties.size() > kMaxClassProperties)
            Lexer::Fail(at, "too many properties", WBEM_E_QUOTA_VIOLATION);
    }

    void Method(ClassDef& cls, Qualifiers qualifiers, const TypeSpec& returns, std::wstring name,
                const Token& at) {
        if (cls.methods.size() >= kMaxMethods) Lexer::Fail(at, "too many methods", WBEM_E_QUOTA_VIOLATION);
        MethodDef m;
        m.name = std::move(name);
        m.returnType = returns.type;
        m.qualifiers = std::move(qualifiers);
        m.isStatic = HasQualifier(m.qualifiers, L"static");
        Advance();  // (
        if (!IsPunct(L')')) {
            while (true) {
                if (m.parameters.size() >= kMaxParameters)
                    Fail("too many parameters", WBEM_E_QUOTA_VIOLATION);
                ParameterDef p;
                p.qualifiers = QualifierList();
                TypeSpec t = Type(false);
                Token nameAt = tok_;
                p.name = Identifier("parameter name expected");
                if (SameName(p.name, L"ReturnValue"))
                    Lexer::Fail(nameAt, "ReturnValue is reserved", WBEM_E_INVALID_METHOD_PARAMETERS);
                for (const auto& other : m.parameters)
                    if (SameName(other.name, p.name))
                        Lexer::Fail(nameAt, "parameter declared twice", WBEM_E_INVALID_DUPLICATE_PARAMETER);
                p.type = t.type | (ArraySuffix() ? CIM_FLAG_ARRAY : 0);
                p.refClass = t.refClass;
                p.in = HasQualifier(p.qualifiers, L"in");
                p.out = HasQualifier(p.qualifiers, L"out");
                if (!p.in && !p.out) p.in = true;
                if (const Qualifier* id = FindQualifier(p.qualifiers, L"ID")) {
                    if (const auto* v = std::get_if<std::uint64_t>(&id->value.scalar); v && *v < 0x10000)
                        p.id = static_cast<int>(*v);
                }
                m.parameters.push_back(std::move(p));
                if (!IsPunct(L',')) break;
                Advance();
            }
        }
        Expect(L')', "')' expected");
        Expect(L';', "';' expected");
        cls.methods.push_back(std::move(m));
    }

    Core& core_;
    Lexer lexer_;
    // The token now being looked at, not yet consumed. Each parsing method starts on its first
    // token and leaves the one behind its last here.
    Token tok_;
    std::wstring nspace_;
    std::vector<ClassPtr> classes_;
    // Classes parsed so far, keyed by folded namespace and name, such as namespace:name, so Lookup
    // ignores case.
    std::map<std::wstring, ClassPtr> local_;
};

// Shared body of compiling and checking; commit is the only difference. The result may be null, in
// which case a local one takes its place and just the HRESULT is returned. The result is reset
// first, so nothing from an earlier call remains.
HRESULT Compile(std::wstring_view text, MofResult* result, std::wstring_view defaultNamespace, bool commit) {
    MofResult local;
    MofResult& r = result ? *result : local;
    r = MofResult{};
    auto core = CurrentCore();
    try {
        if (text.size() > kMaxMofLength) throw Failure{WBEM_E_QUOTA_VIOLATION, 1, 1, "text too long"};
        std::wstring ns = NormalizeNamespace(defaultNamespace);
        if (ns.empty()) throw Failure{WBEM_E_INVALID_NAMESPACE, 1, 1, "malformed default namespace"};
        Compiler compiler(*core, text, ns);
        auto classes = compiler.Run();
        if (commit) core->CommitClasses(classes);
        for (const auto& c : classes) r.classes.push_back(c->nspace + L":" + c->name);
        r.hr = WBEM_S_NO_ERROR;
    } catch (const Failure& f) {
        r.hr = f.code;
        r.line = f.line;
        r.column = f.column;
        r.message = f.message;
        // On a failure the caller gets a position and a message but no class names.
        r.classes.clear();
    } catch (const std::bad_alloc&) {
        r.hr = WBEM_E_OUT_OF_MEMORY;
        r.message = "out of memory";
    }
    return r.hr;
}

}  // namespace

HRESULT CompileMof(std::wstring_view text, MofResult* result, std::wstring_view defaultNamespace) {
    return Compile(text, result, defaultNamespace, true);
}

// Runs the same parse and checks, including lookups in the current Core, but stores nothing. On
// success the result lists the classes that were found.
HRESULT CheckMof(std::wstring_view text, MofResult* result, std::wstring_view defaultNamespace) {
    return Compile(text, result, defaultNamespace, false);
}

HRESULT CompileMofFile(const std::filesystem::path& file, MofResult* result) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (result) {
            *result = MofResult{};
            result->hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
            result->message = "cannot open the file";
        }
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    std::string bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > kMaxMofLength * 4 + 4) break;
    }
    std::wstring text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        text = Utf16LEToWide(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
    } else {
        if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
            static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
            bytes.erase(0, 3);
        text = Utf8ToWide(bytes);
    }
    return CompileMof(text, result);
}

}  // namespace platform::wmi
