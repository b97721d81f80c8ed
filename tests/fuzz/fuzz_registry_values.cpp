// The registry serializer's readers over arbitrary stored values: ACL records, the approval level
// and a probe of every type code, with whatever types and bytes the hive holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "keys/AclDevice.h"
#include "persistence/RegistrySerializer.h"
#include "core/ServiceConstants.h"
#include "platform/testing.h"

namespace {

// Cursor over the fuzzer's input: p and n move together, so n is what is left from p on. The
// pointers handed out point into that input and are not copies.
struct Reader {
    const uint8_t* p;
    size_t n;
    // Checks the length before moving, so a failed call consumes nothing and leaves *out unset. A
    // k of 0 succeeds even at the end of the input.
    bool Take(size_t k, const uint8_t** out) {
        if (k > n) return false;
        *out = p;
        p += k;
        n -= k;
        return true;
    }
    bool Byte(uint8_t* b) {
        const uint8_t* q;
        if (!Take(1, &q)) return false;
        *b = *q;
        return true;
    }
};

const wchar_t* const kNames[] = {L"ModelName", L"VendorName",    L"ComputerName", L"ApprovedSecurityLevel",
                                 L"Key",       L"ApprovalLevel", L"Other"};
// Eight entries, so three header bits index the table without a modulo; kNames has seven and needs
// one.
const DWORD kTypes[] = {REG_NONE,  REG_SZ,       REG_EXPAND_SZ, REG_BINARY,
                        REG_DWORD, REG_MULTI_SZ, REG_QWORD,     0x1234};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each run writes below a base of its own; the machine is renewed now and then.
    static unsigned runs = 0;
    // The test sees the count before the increment, so the first run gets a fresh machine; the
    // path below sees it afterwards and starts at 1.
    if (runs++ % 512 == 0) platform::testing::FreshMachine();
    const std::wstring devices = L"SYSTEM\\Fuzz\\" + std::to_wstring(runs) + L"\\Devices";
    const std::wstring settings = RegistrySerializer<int>::BaseKey();
    // Unlike devices, this path is the same in each run, so values left by the previous input have
    // to go first.
    RegDeleteKeyW(platform::KernelRegistryRoot(), settings.c_str());
    Reader in{data, size};
    std::vector<std::vector<uint8_t>> blobs;
    uint8_t header;
    // Each value: [key (2 bits) | name (3 bits) | type (3 bits)] [length] [bytes].
    while (blobs.size() < 24 && in.Byte(&header)) {
        uint8_t length;
        const uint8_t* bytes;
        // A value cut short by the end of the input ends the loop; those stored before it still
        // get read below.
        if (!in.Byte(&length) || !in.Take(length, &bytes)) break;
        // For example, header 0x5C is 01 011 100: the Nested key, ApprovedSecurityLevel,
        // REG_DWORD. Nested makes 00000002 exist as a parent with no values of its own.
        std::wstring key = (header >> 6) == 0   ? devices + L"\\00000001"
                           : (header >> 6) == 1 ? devices + L"\\00000002\\Nested"
                           : (header >> 6) == 2 ? settings
                                                : devices + L"\\00000003";
        HKEY h = nullptr;
        if (RegCreateKeyExW(platform::KernelRegistryRoot(), key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &h, nullptr) != ERROR_SUCCESS)
            continue;
        const wchar_t* name = kNames[((header >> 3) & 7) % 7];
        // Type and length are chosen independently, so a REG_DWORD of three bytes or a string
        // without a terminator can be stored.
        RegSetValueExW(h, name, 0, kTypes[header & 7], bytes, length);
        RegCloseKey(h);
        blobs.emplace_back(bytes, bytes + length);
    }

    try {
        auto acl = RegistrySerializer<AclDevice>::LoadKeys(devices, L"");
        for (const auto& [name, record] : *acl) {
            SecureBuffer raw;
            // Caught per record, so one key that fails to decrypt does not keep the later records
            // from being tried.
            try {
                record->GetKey().getDecryptedKey(raw);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    try {
        if (RegistrySerializer<int>::IsExist(L"")) RegistrySerializer<int>::LoadInt();
    } catch (const std::exception&) {
    }
    // The value reader itself, over each blob for each type code.
    const SerializationType shapes[] = {
        SerializationType(std::wstring_view(L"")), SerializationType::FromBytes({}),
        SerializationType(std::int32_t{0}),        SerializationType(std::int16_t{0}),
        SerializationType(std::uint8_t{0}),        SerializationType(false)};
    for (const auto& blob : blobs) {
        for (const auto& shape : shapes) {
            // A fresh map for each pair, so no result carries over. The call gets no registry
            // type; only the placeholder under V tells the rounds apart.
            SerializationMap map{{L"V", shape}};
            try {
                RegistrySerializer<AclDevice>::saveProperty(map, L"V", blob.data(),
                                                            static_cast<DWORD>(blob.size()));
                map.at(L"V").ToWstring();
            } catch (const std::exception&) {
            }
        }
    }
    return 0;
}
