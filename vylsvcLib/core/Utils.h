// Wire form of firmware messages: byte order, checksum, and the WMI byte arrays they travel in.
//
// Host form: 32-bit words, least significant byte first. Wire form: the same words, each most
// significant byte first; the last word is a CRC-32C of all bytes before it, also big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/oleauto.h"
#include "platform/types.h"

// Reverses the four bytes of every 32-bit group of `bytes` in place (host form <-> wire form).
// A size that is not a multiple of 4 is logged and thrown as a std::runtime_error; 0 or less does
// nothing.
void ArrayDwordSwap(BYTE* bytes, int size);

// CRC-32C (Castagnoli): polynomial 0x1EDC6F41, reflected, initial value and final XOR 0xFFFFFFFF.
std::uint32_t Crc32c(const BYTE* bytes, size_t size);

// A new one-dimensional VT_UI1 array, lower bound 0, `length` zero bytes.
platform::SafeArrayPtr InitSafeArray(ULONG length);

// The host form of a received `Message` value: it must be a one-dimensional array of unsigned
// bytes (std::invalid_argument otherwise); its bytes are copied into the returned vector, the
// handler's private copy, and turned into host form there (the ArrayDwordSwap error when the
// count is not a multiple of 4). The received array is only read.
std::vector<BYTE> SafeArrayToByteArray(const VARIANT& message);
std::vector<BYTE> SafeArrayToByteArray(SAFEARRAY* message);
// The same host form in the caller's storage: in `buffer` when the bytes fit, else in `spill`;
// returns where they are. The same checks and exceptions; bytes copied before a failure are wiped.
std::span<BYTE> SafeArrayToHostForm(const VARIANT& message, std::span<BYTE> buffer, std::vector<BYTE>& spill);

// Zeroes the bytes of a byte array that held message bytes; call before releasing it. An array of
// any other element type (a message value of the wrong type) is left as it is.
void WipeByteArray(SAFEARRAY* array);
