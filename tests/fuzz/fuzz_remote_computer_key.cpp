// Remote-computer key records of any stored type and content below the driver's Computers key:
// the connection manager loads the key or refuses it, and a challenge answered with whatever
// loaded is a 32-byte response or a refusal; nothing reads outside the stored value.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/ServiceConstants.h"
#include "fakes/TestConnectionManager.h"
#include "fuzz_input.h"
#include "keys/CryptUtl.h"
#include "keys/DeviceKey.h"
#include "keys/RemoteComputerKey.h"
#include "persistence/RegistrySerializer.h"
#include "platform/crypt.h"
#include "platform/registry.h"
#include "platform/testing.h"

namespace {

const DWORD kTypes[] = {REG_BINARY,   REG_SZ,   REG_DWORD,     REG_QWORD,
                        REG_MULTI_SZ, REG_NONE, REG_EXPAND_SZ, 0x77};
const wchar_t* const kNames[] = {L"Key", L"key", L"KEY ", L"Other"};

std::vector<BYTE> Protect(const std::vector<BYTE>& plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static unsigned runs = 0;
    if (runs++ % 256 == 0) platform::testing::FreshMachine();
    fuzzin::Input in(data, size);
    const UniqueID id{in.Dword(), 0xB001, 0xC001, 0xD001};
    const std::wstring computers = std::wstring(kBusDriverParametersKey) + L"\\Computers";
    const std::wstring path = computers + L"\\" + id.ToString();
    RegDeleteKeyW(platform::KernelRegistryRoot(), path.c_str());
    HKEY key = nullptr;
    if (RegCreateKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return 0;
    // Values: [name (2 bits) | type (3 bits) | protect (1 bit)] [length] [bytes], a few of them.
    for (int i = 0; i < 3 && !in.Empty(); ++i) {
        const std::uint8_t header = in.Byte();
        std::vector<BYTE> bytes = in.Bytes();
        if (header & 0x20) bytes = Protect(bytes);  // a real blob, of a key of any length
        RegSetValueExW(key, kNames[header & 3], 0, kTypes[(header >> 2) & 7],
                       bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    RegCloseKey(key);
    std::vector<BYTE> challenge = in.Take(32);
    challenge.resize(32);

    auto manager = std::make_shared<TestConnectionManager>();
    try {
        const DeviceKey stored = manager->GetRemoteComputerKey(id);
        try {
            const auto response = CryptUtl::CalculateChallengeResponse(stored.GetProtectedKey(), challenge,
                                                                       kChallengeResponseBytes);
            if (response.size() != kChallengeResponseBytes) __builtin_trap();
            if (!CryptUtl::ValidateChallengeResponse(stored.GetProtectedKey(), challenge, response))
                __builtin_trap();
        } catch (const std::exception&) {
        }
        SecureBuffer raw;
        try {
            stored.getDecryptedKey(raw);
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
    }
    try {
        auto all = RegistrySerializer<RemoteComputerKey>::LoadKeys(computers, L"");
        (void)all;
    } catch (const std::exception&) {
    }
    return 0;
}
