// The system modules and their message tables.
#include "platform/module.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "platform/wmi_codes.h"

namespace platform {
namespace {

using MessageTable = std::map<DWORD, std::wstring_view>;

// The WBEM status texts of the WMI utilities module.
const MessageTable& WmiUtilsTable() {
    // Built on the first call and kept until the program ends. The views refer to string literals,
    // so texts returned from the table stay valid without being copied.
    static const MessageTable table = {
        {0x80041001u, L"Generic failure \r\n"},
        {0x80041002u, L"Not found \r\n"},
        {0x80041003u, L"Access denied \r\n"},
        {0x80041004u, L"Provider failure \r\n"},
        {0x80041005u, L"Type mismatch \r\n"},
        {0x80041006u, L"Out of memory \r\n"},
        {0x80041007u, L"Invalid context \r\n"},
        {0x80041008u, L"Invalid parameter \r\n"},
        {0x80041009u, L"Not available \r\n"},
        {0x8004100Au, L"Critical error \r\n"},
        {0x8004100Cu, L"Not supported \r\n"},
        {0x8004100Eu, L"Invalid namespace \r\n"},
        {0x8004100Fu, L"Invalid object \r\n"},
        {0x80041010u, L"Invalid class \r\n"},
        {0x80041011u, L"Provider not found \r\n"},
        {0x80041013u, L"Provider load failure \r\n"},
        {0x80041016u, L"Invalid operation \r\n"},
        {0x80041017u, L"Invalid query \r\n"},
        {0x80041018u, L"Invalid query type \r\n"},
        {0x80041021u, L"Invalid syntax \r\n"},
        {0x80041023u, L"Read only \r\n"},
        {0x80041024u, L"Provider not capable \r\n"},
        {0x8004102Eu, L"Invalid method \r\n"},
        {0x8004102Fu, L"Invalid method Parameter(s) \r\n"},
        {0x80041032u, L"Call cancelled \r\n"},
        {0x80041033u, L"Shutting down \r\n"},
        {0x80041036u, L"Missing parameter id \r\n"},
        {0x80041055u, L"Method not implemented \r\n"},
        {0x80041064u, L"User credentials cannot be used for local connections \r\n"},
        {0x8004106Cu, L"Quota violation \r\n"},
        {0x80041084u, L"Provider already registered \r\n"},
        {0x80041085u, L"Provider not registered \r\n"},
    };
    return table;
}

// The system's texts: Win32 codes, also in their HRESULT form, and common COM codes.
const MessageTable& SystemTable() {
    // Win32 codes are listed only in their plain form; FindSystem derives the HRESULT form from
    // them, so a new Win32 code needs one entry, not two.
    static const MessageTable table = {
        {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
        {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified.\r\n"},
        {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
        {ERROR_INVALID_HANDLE, L"The handle is invalid.\r\n"},
        {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command.\r\n"},
        {ERROR_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation.\r\n"},
        {ERROR_NOT_SUPPORTED, L"The request is not supported.\r\n"},
        {ERROR_INVALID_PARAMETER, L"The parameter is incorrect.\r\n"},
        {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
        {ERROR_MOD_NOT_FOUND, L"The specified module could not be found.\r\n"},
        {RPC_S_SERVER_UNAVAILABLE, L"The RPC server is unavailable.\r\n"},
        {0x80004001u, L"Not implemented\r\n"},
        {0x80004002u, L"No such interface supported\r\n"},
        {0x80004003u, L"Invalid pointer\r\n"},
        {0x80004004u, L"Operation aborted\r\n"},
        {0x80004005u, L"Unspecified error\r\n"},
        {0x8000FFFFu, L"Catastrophic failure\r\n"},
        {0x80020005u, L"Type mismatch.\r\n"},
        {0x80020008u, L"Bad variable type.\r\n"},
        {0x8002000Au, L"Out of present range.\r\n"},
        {0x8002000Bu, L"Invalid index.\r\n"},
        {0x8002000Du, L"Memory is locked.\r\n"},
        {0x80040110u, L"Class does not support aggregation (or class object is remote)\r\n"},
        {0x80040154u, L"Class not registered\r\n"},
        {0x800401F0u, L"CoInitialize has not been called.\r\n"},
        {0x80010106u, L"Cannot change thread mode after it is set.\r\n"},
    };
    return table;
}

// The address of an element of g_modules serves as its HMODULE, so elements must stay where they
// are while handles are in use. table is a function, not a reference, so a module's texts are
// built only when first looked up.
struct Module {
    std::wstring_view name;
    const MessageTable& (*table)();
};

Module g_modules[] = {{L"wmiutils.dll", &WmiUtilsTable}};

// Load counts per module, per machine.
struct Modules {
    // Guards loads, which LoadLibraryW, FreeLibrary and IsLoaded reach from any thread.
    std::mutex mutex;
    std::map<const Module*, int> loads;
};

// Compares addresses and never reads through the argument, so null or an unrelated pointer simply
// gives null.
const Module* KnownModule(HMODULE module) {
    for (const auto& m : g_modules)
        if (module == &m) return &m;
    return nullptr;
}

bool IsLoaded(const Module* m) {
    auto& s = CurrentMachine().Get<Modules>();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.loads.find(m);
    // The last FreeLibrary leaves an entry with count 0, so finding the module in the map is not
    // enough.
    return it != s.loads.end() && it->second > 0;
}

std::optional<std::wstring_view> Find(const MessageTable& table, DWORD id) {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<std::wstring_view> FindSystem(DWORD id) {
    // The full id is tried first, so an HRESULT with an entry of its own keeps its own text.
    // 0x80070005 has none; its upper half is 0x8007, so the lower half, 5, is looked up and gives
    // "Access is denied."
    if (auto text = Find(SystemTable(), id)) return text;
    // A Win32 code in HRESULT form has the code's text.
    if ((id & 0xFFFF0000u) == 0x80070000u) return Find(SystemTable(), id & 0xFFFFu);
    return std::nullopt;
}

}  // namespace
}  // namespace platform

// Loads no file: it only matches the name against g_modules and counts the load. The handle is the
// same for each load, and each success needs its own FreeLibrary.
HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring_view name(fileName);
    if (auto err = platform::InjectedFault("LoadLibraryW", name)) {
        SetLastError(static_cast<DWORD>(*err));
        return nullptr;
    }
    auto slash = name.find_last_of(L"\\/");
    // Only the part after the last slash of either kind counts, so
    // C:\Windows\System32\WMIUTILS.DLL matches wmiutils.dll. The extension is not added: plain
    // wmiutils ends in ERROR_MOD_NOT_FOUND.
    if (slash != std::wstring_view::npos) name.remove_prefix(slash + 1);
    for (auto& m : platform::g_modules) {
        if (!platform::EqualsNoCase(name, m.name)) continue;
        auto& s = platform::CurrentMachine().Get<platform::Modules>();
        std::lock_guard<std::mutex> lock(s.mutex);
        // A module not loaded before gets a count of 0 from the map and then becomes 1.
        ++s.loads[&m];
        return &m;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    const platform::Module* m = platform::KnownModule(module);
    if (m != nullptr) {
        auto& s = platform::CurrentMachine().Get<platform::Modules>();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.loads.find(m);
        // The count may not fall below zero. After two loads, two calls succeed and a third gets
        // ERROR_INVALID_HANDLE, as an unknown module does.
        if (it != s.loads.end() && it->second > 0) {
            --it->second;
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// Looks for the text in the module's table first, then in the system's. Returns the length without
// the terminator, or 0 on failure. Texts are copied as stored; the trailing arguments are not
// used.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void*) {
    auto fail = [](DWORD error) -> DWORD {
        SetLastError(error);
        return 0;
    };
    if (auto err = platform::InjectedFault("FormatMessageW")) return fail(static_cast<DWORD>(*err));
    // Formatting a caller's own string is not supported. buffer is needed even with
    // FORMAT_MESSAGE_ALLOCATE_BUFFER, since it then receives the pointer to the new block.
    if ((flags & FORMAT_MESSAGE_FROM_STRING) || buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (languageId != LANG_NEUTRAL_DEFAULT && languageId != LANG_USER_DEFAULT &&
        languageId != LANG_SYSTEM_DEFAULT && languageId != LANG_EN_US)
        return fail(ERROR_RESOURCE_LANG_NOT_FOUND);
    std::optional<std::wstring_view> text;
    // A null source skips the module table, which leaves the system table if its flag is set. A
    // handle whose loads have all been freed is refused.
    if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source != nullptr) {
        const platform::Module* m = platform::KnownModule(const_cast<void*>(source));
        if (m == nullptr || !platform::IsLoaded(m)) return fail(ERROR_INVALID_HANDLE);
        text = platform::Find(m->table(), messageId);
    }
    // A module text takes precedence. An id the module lacks reaches the system table only if the
    // caller set that flag too.
    if (!text && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) text = platform::FindSystem(messageId);
    if (!text) return fail(ERROR_MR_MID_NOT_FOUND);
    auto length = static_cast<DWORD>(text->size());
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // size is a minimum here, not a limit: a text of 20 units with size 0 allocates 21, and
        // with size 64 allocates 64.
        DWORD units = length + 1 > size ? length + 1 : size;
        // The zeroed memory supplies the terminator, because the copy below moves only length
        // units. The caller owns the block and frees it with LocalFree, as
        // _com_error::ErrorMessage does.
        auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, units * sizeof(wchar_t)));
        if (out == nullptr) return 0;
        std::memcpy(out, text->data(), length * sizeof(wchar_t));
        *reinterpret_cast<LPWSTR*>(buffer) = out;
        return length;
    }
    // The terminator must fit as well, so a text of 20 units needs a size of at least 21. Nothing
    // is written when it does not fit.
    if (length + 1 > size) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text->data(), length * sizeof(wchar_t));
    buffer[length] = L'\0';
    return length;
}
