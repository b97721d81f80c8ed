// Per record type: the name the registry serializer logs it under and, for the WMI records, the
// class part of its key path. The names are constants here (never run-time type names, which
// differ between compilers); every user of these key names takes them from here.
#pragma once

class AclDevice;
class RemoteComputerKey;
namespace Kelvo_WMI {
class VylSettings_impl;
class VylControllerDetails_impl;
}  // namespace Kelvo_WMI

inline constexpr wchar_t kVylSettingsClassName[] = L"Kelvo_WMI::VylSettings_impl";
inline constexpr wchar_t kVylControllerDetailsClassName[] = L"Kelvo_WMI::VylControllerDetails_impl";

// kLogName: the type as log lines name it. kClassPart: the subkey between the base key and the
// instance name, or nullptr.
template <class T>
struct RegistryRecordTraits;

template <>
struct RegistryRecordTraits<AclDevice> {
    static constexpr const char* kLogName = "class AclDevice";
    static constexpr const wchar_t* kClassPart = nullptr;
};

template <>
struct RegistryRecordTraits<RemoteComputerKey> {
    static constexpr const char* kLogName = "class RemoteComputerKey";
    static constexpr const wchar_t* kClassPart = nullptr;
};

template <>
struct RegistryRecordTraits<Kelvo_WMI::VylSettings_impl> {
    static constexpr const char* kLogName = "class Kelvo_WMI::VylSettings_impl";
    static constexpr const wchar_t* kClassPart = kVylSettingsClassName;
};

template <>
struct RegistryRecordTraits<Kelvo_WMI::VylControllerDetails_impl> {
    static constexpr const char* kLogName = "class Kelvo_WMI::VylControllerDetails_impl";
    static constexpr const wchar_t* kClassPart = kVylControllerDetailsClassName;
};
