// The schema of the service's namespace root\Kelvo\Veyralink (service/VeyralinkService.mof, built
// into the library), compiled into the machine's WMI repository when the service is installed.
#pragma once

#include "platform/types.h"
#include "platform/wmi_mof.h"

// The MOF text of the served classes.
const wchar_t* VeyralinkServiceMof();

// Compiles the schema into the current machine's repository (all or nothing); the compiler's
// result. A compiled schema compiles again without harm.
HRESULT CompileServiceSchema(platform::wmi::MofResult* result = nullptr);
