// Carries the firmware approval policy of release 1.x into this release's saved settings, through
// a temporary file between two verbs.
#pragma once

#include <string>

#include "platform/types.h"

// The System device setup class key, in whose subkeys release 1.x kept its policy.
inline constexpr wchar_t kOldPolicyClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e97d-e325-11ce-bfc1-08002be10318}";
inline constexpr wchar_t kOldAllowAnyValue[] = L"AllowAnyVeyralinkCertifiedDevice";
inline constexpr wchar_t kOldFirstDepthValue[] = L"AllowAnyVeyralinkFirstDepthDevice";
// The registry form of the settings record Kelvo_WMI::VylSettings_impl, instance "Default".
inline constexpr wchar_t kSettingsRecordKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\VeyralinkService\\Kelvo_WMI::VylSettings_impl\\Default";
inline constexpr wchar_t kUpgradeFileName[] = L"VeyralinkUpgrade.tmp";

namespace UpgradeUtils {

void readOldFwPolicyIntoFile();  // "SaveFwPolicyFrom1.xToFile"; never throws
void getOldFwPolicy(DWORD& certifiedOnly, DWORD& firstDepth);
void saveOldFwPolicyToFile(DWORD certifiedOnly, DWORD firstDepth);
void readOldFwPolicyFromFileIntoRegistry();  // "ReadFwPolicyFromFileIntoRegistry"; never throws
std::wstring getTempDirectory();

}  // namespace UpgradeUtils
