// The migration's temporary file of any content, as the first verb leaves it or as someone else
// planted it: the second verb writes the two settings only from a file of the first verb's kind of
// at most 4 KiB that starts with two 32-bit decimal numbers, and then exactly those.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "UpgradeUtils.h"
#include "common/owner_only_file.h"
#include "fuzz_input.h"
#include "platform/fileapi.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

const std::wstring kFile = L"C:\\Windows\\Temp\\VeyralinkUpgrade.tmp";

std::optional<DWORD> Saved(const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSettingsRecordKey, name, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// The first two whitespace-separated decimal numbers of 32 bits, read the plain way.
std::optional<std::pair<DWORD, DWORD>> Expected(const std::string& text) {
    size_t pos = 0;
    DWORD out[2] = {};
    for (DWORD& v : out) {
        while (pos < text.size() && std::string(" \t\n\v\f\r").find(text[pos]) != std::string::npos) ++pos;
        if (pos < text.size() && text[pos] == '+') ++pos;
        const size_t start = pos;
        unsigned long long n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && n <= 0xFFFFFFFFull)
            n = n * 10 + static_cast<unsigned>(text[pos++] - '0');
        if (pos == start || n > 0xFFFFFFFFull) return std::nullopt;
        v = static_cast<DWORD>(n);
    }
    return std::make_pair(out[0], out[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static unsigned runs = 0;
    if (runs++ % 256 == 0) platform::testing::FreshMachine();
    fuzzin::Input in(data, size);
    // How the file came to be: 0 the first verb's, 1 a user's, 2 the service's without its access
    // list; bit 2 pads the content past 4 KiB.
    const std::uint8_t how = in.Byte();
    const std::vector<std::uint8_t> rest = in.Rest();
    std::string text(rest.begin(), rest.end());
    if (how & 4) text.resize(4097 + text.size() % 64, ' ');
    DeleteFileW(kFile.c_str());
    RegDeleteKeyW(platform::KernelRegistryRoot(), kSettingsRecordKey);
    bool trusted = false;
    switch (how & 3) {
        case 0:
            UpgradeUtils::saveOldFwPolicyToFile(0, 0);
            trusted = testfiles::WriteWholeFile(kFile, TRUNCATE_EXISTING, text);
            break;
        case 1: {
            platform::ImpersonationScope as(
                platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-7-7-7-1001"), false, false));
            testfiles::WriteWholeFile(kFile, CREATE_NEW, text);
            break;
        }
        default:
            testfiles::WriteWholeFile(kFile, CREATE_NEW, text);
    }
    UpgradeUtils::readOldFwPolicyFromFileIntoRegistry();

    const auto certifiedOnly = Saved(L"CertifiedOnly"), firstDepth = Saved(L"OverrideFirstDepth");
    const auto expected = trusted && text.size() <= 4096 ? Expected(text) : std::nullopt;
    if (expected) {
        if (certifiedOnly != expected->first || firstDepth != expected->second) std::abort();
    } else if (certifiedOnly || firstDepth) {
        std::abort();
    }
    return 0;
}
