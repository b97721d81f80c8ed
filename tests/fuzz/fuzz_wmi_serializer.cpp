// WmiSerializer::Load of every bus-driver record read back over what a driver answers: query failures,
// enumerators that end early or fail, and instances whose properties are missing or hold values
// of any VARIANT type. A record loads whole or the load throws; the loaded record serializes again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "driver/VylWmiEndpointInformation.h"
#include "driver/VylWmiMailboxCommand.h"
#include "driver/VylWmiMessageToFW.h"
#include "driver/VylWmiQueryInformation.h"
#include "driver/WmiSerializer.h"
#include "fuzz_input.h"
#include "platform/testing.h"
#include "platform/wmi_codes.h"
#include "platform/wql.h"

namespace {

const HRESULT kFailures[] = {WBEM_S_NO_ERROR, WBEM_E_FAILED, WBEM_E_INVALID_CLASS, WBEM_E_ACCESS_DENIED};
const HRESULT kEnds[] = {WBEM_S_FALSE, WBEM_E_FAILED, WBEM_S_TIMEDOUT, WBEM_S_NO_ERROR};

template <class T>
void LoadOne(fuzzin::Input& in) {
    T shape;
    SerializationMap names = shape.GetValuesMap();
    names.merge(shape.GetKeysMap());
    std::vector<platform::ComPtr<IWbemClassObject>> objects;
    const unsigned count = in.Byte() % 3;
    for (unsigned i = 0; i < count; ++i) {
        std::map<std::wstring, platform::Variant> values;
        for (const auto& entry : names) {
            const std::uint8_t pick = in.Byte();
            if (pick % 8 == 0) continue;  // the property is missing
            // Mostly a value of the property's own kind, else any kind.
            values.emplace(entry.first,
                           pick % 8 < 4 ? platform::Variant(*entry.second) : fuzzin::AnyVariant(in));
            if (pick % 8 < 4 && (pick & 0x80)) values[entry.first] = fuzzin::AnyVariant(in);
        }
        objects.push_back(in.Byte() % 16 == 0 ? nullptr : fuzzin::Object::Make(std::move(values)));
    }
    const HRESULT failure = kFailures[in.Byte() % 4];
    auto results =
        in.Byte() % 16 == 0 ? nullptr : fuzzin::Results::Make(std::move(objects), kEnds[in.Byte() % 4]);
    std::wstring query;
    auto services = fuzzin::Services::Make(failure, results, &query);
    const std::wstring instance = in.Text();
    try {
        T record = WmiSerializer<T>::Load(services, instance);
        (void)record.GetValuesMap();
        (void)record.GetKeysMap();
    } catch (const std::exception&) {
    } catch (...) {  // a value that does not convert is a COM error
    }
    // The query asks for exactly that instance name, whatever characters it holds (a printable name at
    // least).
    if (instance.empty() || query.empty()) return;
    platform::wql::Query parsed;
    if (platform::wql::Parse(query, parsed) != S_OK) {
        bool printable = true;
        for (wchar_t c : instance) printable = printable && c >= 0x20 && c < 0x7F;
        if (printable) __builtin_trap();
        return;
    }
    if (parsed.where.size() != 1 || parsed.where[0].op != WMIQ_RPN_OP_EQ || parsed.where[0].c.s != instance)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = [] {
        platform::testing::FreshMachine();
        return true;
    }();
    (void)ready;
    fuzzin::Input in(data, size);
    switch (in.Byte() % 4) {
        case 0:
            LoadOne<VylWmiMessageToFW>(in);
            break;
        case 1:
            LoadOne<VylWmiMailboxCommand>(in);
            break;
        case 2:
            LoadOne<VylWmiQueryInformation>(in);
            break;
        default:
            LoadOne<VylWmiEndpointInformation>(in);
            break;
    }
    return 0;
}
