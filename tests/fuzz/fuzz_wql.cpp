// WQL text of any content: the parser refuses it or yields a query whose analysis and evaluation
// read only inside what they were given.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/com.h"
#include "platform/testing.h"
#include "platform/wmi_codes.h"
#include "platform/wql.h"

namespace {

using namespace platform::wql;

// A fixed set of properties for Evaluate to query. The keys in values_ must be lower case, because
// Lookup folds the requested name before searching.
class Source final : public PropertySource {
public:
    Source() {
        Value s;
        s.kind = Value::Kind::String;
        s.s = L"Kelvo Veyralink Dock";
        values_[L"name"] = s;
        Value n;
        n.kind = Value::Kind::Unsigned;
        // This is 2^32, one more than 32 bits can hold; a comparison that truncated it would see
        // 0.
        n.u = 4294967296ull;
        values_[L"level"] = n;
        Value d;
        d.kind = Value::Kind::DateTime;
        d.s = L"20240101120000.000000+060";
        values_[L"when"] = d;
        // An entry with a default Value is found by Lookup, unlike an unknown name, so evaluation
        // meets both cases.
        values_[L"empty"] = Value{};
    }
    bool Lookup(const Name& name, Value& out) const override {
        // The check must come first, because back() on an empty name is undefined. Only the last
        // part counts: a name ending in "Level" finds "level" whatever precedes it.
        if (name.empty()) return false;
        std::wstring key = name.back();
        for (auto& c : key)
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
        auto it = values_.find(key);
        if (it == values_.end()) return false;
        out = it->second;
        return true;
    }
    // The class is ignored and the answer depends on the number of name parts, so query text can
    // reach both outcomes.
    bool IsA(const Name& name, std::wstring_view) const override { return name.size() > 1; }

private:
    std::map<std::wstring, Value> values_;
};

// The parser is created once and shared by all runs. COM must be initialised before
// CoCreateInstance, and no matching CoUninitialize follows, so the pointer stays usable.
IWbemQuery* Parser() {
    static IWbemQuery* parser = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IWbemQuery* p = nullptr;
        CoCreateInstance(CLSID_WbemQuery, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&p));
        return p;
    }();
    return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two readings of the bytes: one character per byte, and UTF-16LE.
    std::wstring narrow(data, data + size);
    std::wstring wide;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        wide.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    static const Source source;
    for (const std::wstring* text : {&narrow, &wide}) {
        Query q;
        if (Parse(*text, q) == S_OK) {
            Evaluate(q, source);
            for (const auto& t : q.where)
                if (t.op == WMIQ_RPN_OP_LIKE) Like(L"Kelvo Veyralink Dock", t.c.s);
        }
        std::wstring terminated = text->c_str();  // what a caller passing LPCWSTR hands over
        if (Parser()->Parse(L"WQL", terminated.c_str(), 0) == WBEM_S_NO_ERROR) {
            void* a = nullptr;
            if (Parser()->GetAnalysis(WMIQ_ANALYSIS_RPN_SEQUENCE, 0, &a) == WBEM_S_NO_ERROR) {
                auto* rpn = static_cast<SWbemRpnEncodedQuery*>(a);
                std::size_t total = 0;
                for (ULONG i = 0; i < rpn->m_uWhereClauseSize; ++i) {
                    const SWbemRpnQueryToken* t = rpn->m_ppRpnWhereClause[i];
                    if (t->m_pLeftIdent)
                        for (ULONG k = 0; k < t->m_pLeftIdent->m_uNameListSize; ++k)
                            total += std::wstring(t->m_pLeftIdent->m_ppszNameList[k]).size();
                    if (t->m_uConstApparentType == kConstString)
                        total += std::wstring(t->m_Const.m_pszStrVal).size();
                }
                for (ULONG i = 0; i < rpn->m_uFromListSize; ++i)
                    total += std::wstring(rpn->m_ppszFromList[i]).size();
                if (total > 2 * kMaxQueryLength) __builtin_trap();
                Parser()->FreeMemory(a);
            }
        }
    }
    return 0;
}
