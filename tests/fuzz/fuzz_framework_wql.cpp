// WQL text of any content through the framework's query layer: the query is refused with
// WQLSyntaxError or its WHERE tree is evaluated against a fixed set of served objects, where only
// the framework's own exceptions may come out.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/testing.h"
#include "provider/WmiException.h"
#include "query/Evaluate.h"
#include "query/WQL.h"
#include "reflection/Provider.h"

namespace {

using namespace kelvo::wmi;

// Parses the input as a query twice, once per reading of its bytes, prints the WHERE tree and
// filters the objects from Objects() with it. Served wraps a value map and declares its entries as
// the properties a query can name. The filter's result is dropped, since what counts is what gets
// thrown: anything outside the caught Exception type leaves the entry point and ends the run.
class Served : public reflection::object {
public:
    explicit Served(reflection::ValueMap v) : values_(std::move(v)) {}
    reflection::PropertyTable DeclareProperties() override {
        reflection::PropertyTable t;
        for (auto& [name, value] : values_) {
            std::wstring n = name;
            // The getter looks the value up when it is called and holds this, so the table must
            // not outlive the object. The setter drops what it is given.
            t[n] = {[this, n] { return values_.at(n); }, [](boost::any) {}};
        }
        return t;
    }
    reflection::MethodTable DeclareMethods() override { return NoMethods(); }

private:
    reflection::ValueMap values_;
};

// The entry is built once, on first use, but its function makes new objects on each call.
const reflection::EnumerableEntry& Objects() {
    static const reflection::EnumerableEntry entry{
        L"Device", [] {
            reflection::ObjectList out;
            // Big is 2^32, one more than 32 unsigned bits can hold, and Unset holds an empty any,
            // so a query can meet a value that is too wide and one that is missing.
            out.push_back(
                std::make_shared<Served>(reflection::ValueMap{{L"Name", std::wstring(L"Kelvo Dock")},
                                                              {L"Level", 2u},
                                                              {L"Big", 4294967296ull},
                                                              {L"Offset", -5},
                                                              {L"Flag", true},
                                                              {L"Depth", static_cast<unsigned char>(3)},
                                                              {L"Unset", boost::any()},
                                                              {L"Bytes", std::vector<unsigned char>{1}}}));
            // The second object sits at the edges: the largest unsigned and signed 32-bit values,
            // the largest byte, an empty string and an empty array.
            out.push_back(
                std::make_shared<Served>(reflection::ValueMap{{L"Name", std::wstring()},
                                                              {L"Level", 0xFFFFFFFFu},
                                                              {L"Big", 0ull},
                                                              {L"Offset", 2147483647},
                                                              {L"Flag", false},
                                                              {L"Depth", static_cast<unsigned char>(255)},
                                                              {L"Unset", boost::any()},
                                                              {L"Bytes", std::vector<unsigned char>{}}}));
            return out;
        }};
    return entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        platform::testing::FreshMachine();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        return true;
    }();
    (void)ready;
    std::wstring narrow(data, data + size);
    std::wstring wide;
    // The low byte comes first, so 41 00 gives 0x0041. The bound drops an odd last byte: 5 bytes
    // give two characters.
    for (std::size_t i = 0; i + 1 < size; i += 2)
        wide.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    for (const std::wstring* text : {&narrow, &wide}) {
        try {
            query::WQL q(*text);
            std::wostringstream out;
            query::FormatExpression(out, *q.GetWhere());
            // A query that parsed must name a class.
            if (q.GetClassName().empty()) __builtin_trap();
            reflection::Provider::FilterObjects(Objects(), q.GetWhere());
        } catch (const Exception&) {
            // A refused query, or one naming properties or constants the objects cannot take.
        }
    }
    return 0;
}
