// The bus driver's class that carries one firmware message to the firmware.
#pragma once

#include <string>

#include "platform/oleauto.h"
#include "platform/types.h"

class VylWmiMessageToFW {
public:
    VylWmiMessageToFW() = default;
    ~VylWmiMessageToFW();
    VylWmiMessageToFW(const VylWmiMessageToFW&) = delete;
    VylWmiMessageToFW& operator=(const VylWmiMessageToFW&) = delete;

    // Fills MessageLength and Message with the wire form of a host-form message of `length` bytes
    // whose last word is reserved for the checksum. The length must be at least 8 and a multiple
    // of 4; the record is left as it was when it is not, or when anything fails. The caller's
    // buffer is only read.
    void SetMessage(const BYTE* buffer, int length);

    std::wstring InstanceName;
    LONG PDF = 0;
    LONG MessageLength = 0;
    // Wire form; wiped before it is released or replaced.
    platform::SafeArrayPtr Message;
};
