// MOF files of any content through the file compiler (UTF-8, or UTF-16LE after its byte-order
// mark): a file compiles whole or is refused with a reason; it never crashes, reads outside the
// file or runs away.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi_mof.h"

namespace {

const std::filesystem::path& File() {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("fuzz_mof_file." + std::to_string(getpid()) + ".mof");
    return file;
}

void Prepare() {
    platform::testing::FreshMachine();
    platform::wmi::CompileMof(
        L"#pragma namespace(\"root\\\\Fuzz\") class Base { [key] string Id; uint32 Level; }; "
        L"class __ExtrinsicEventChild : __ExtrinsicEvent { uint32 Code; };");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static unsigned runs = 0;
    if (runs++ % 256 == 0) Prepare();
    {
        std::ofstream out(File(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    platform::wmi::MofResult r;
    const HRESULT hr = platform::wmi::CompileMofFile(File(), &r);
    if (FAILED(hr) && r.message.empty()) __builtin_trap();
    if (SUCCEEDED(hr) && r.line != 0) __builtin_trap();
    return 0;
}
