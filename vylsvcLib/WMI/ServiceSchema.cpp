#include "WMI/ServiceSchema.h"

extern const wchar_t kVeyralinkServiceMof[];

const wchar_t* VeyralinkServiceMof() {
    return kVeyralinkServiceMof;
}

HRESULT CompileServiceSchema(platform::wmi::MofResult* result) {
    return platform::wmi::CompileMof(kVeyralinkServiceMof, result);
}
