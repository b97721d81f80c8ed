#include "core/Utils.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/crc.hpp>

#include "core/Trace.h"

void ArrayDwordSwap(BYTE* bytes, int size) {
    if (size % 4 != 0) {
        WppTraceEntryError("Utils", "ArrayDwordSwap", __LINE__,
                           "Trying to swap array of size that is not a multiple of 4!");
        throw std::runtime_error("Trying to swap array of size that is not a multiple of 4!");
    }
    for (int i = 0; i + 4 <= size; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        word = __builtin_bswap32(word);
        std::memcpy(bytes + i, &word, 4);
    }
}

std::uint32_t Crc32c(const BYTE* bytes, size_t size) {
    boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
    if (size > 0) crc.process_bytes(bytes, size);
    return crc.checksum();
}

platform::SafeArrayPtr InitSafeArray(ULONG length) {
    platform::SafeArrayPtr array(SafeArrayCreateVector(VT_UI1, 0, length));
    if (!array) {
        WppTraceEntryError("Utils", "InitSafeArray", __LINE__,
                           "Out of memory when trying to create safe array");
        throw std::runtime_error("Out of memory when trying to create safe array");
    }
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array.get(), &data))) {
        WppTraceEntryError("Utils", "InitSafeArray", __LINE__, "Failed zeroing the safe array");
        throw std::runtime_error("Failed zeroing the safe array");
    }
    if (length > 0) std::memset(data, 0, length);
    SafeArrayUnaccessData(array.get());
    return array;
}

namespace {

bool IsByteVector(SAFEARRAY* array) {
    VARTYPE vt = VT_EMPTY;
    return array != nullptr && SafeArrayGetDim(array) == 1 && SUCCEEDED(SafeArrayGetVartype(array, &vt)) &&
           vt == VT_UI1;
}

}  // namespace

void WipeByteArray(SAFEARRAY* array) {
    // Only bytes are wiped: the elements of other arrays own what they point to.
    if (!IsByteVector(array) || array->pvData == nullptr) return;
    SecureZeroMemory(array->pvData, static_cast<size_t>(array->rgsabound[0].cElements) * array->cbElements);
}

namespace {

// The byte count of a received message array, after the checks every copy makes.
size_t ReceivedByteCount(const VARIANT& message) {
    if (message.vt != (VT_ARRAY | VT_UI1) || !IsByteVector(message.parray))
        throw std::invalid_argument("Message is not an array of unsigned bytes");
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(message.parray, 1, &lower);
    SafeArrayGetUBound(message.parray, 1, &upper);
    long long count = static_cast<long long>(upper) - lower + 1;
    if (count < 0) count = 0;
    if (count > INT_MAX) throw std::length_error("Message array too long");
    return static_cast<size_t>(count);
}

// Copies the array's bytes to `out` (exactly their count) and turns them into host form.
void CopyToHostForm(SAFEARRAY* message, std::span<BYTE> out) {
    if (!out.empty()) {
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(message, &data)))
            throw std::invalid_argument("Message array could not be read");
        std::memcpy(out.data(), data, out.size());
        SafeArrayUnaccessData(message);
    }
    try {
        ArrayDwordSwap(out.data(), static_cast<int>(out.size()));
    } catch (...) {
        SecureZeroMemory(out.data(), out.size());
        throw;
    }
}

}  // namespace

std::vector<BYTE> SafeArrayToByteArray(const VARIANT& message) {
    // The vector is the private copy: the received array is only read.
    std::vector<BYTE> bytes(ReceivedByteCount(message));
    CopyToHostForm(message.parray, bytes);
    return bytes;
}

std::vector<BYTE> SafeArrayToByteArray(SAFEARRAY* message) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_UI1;
    value.parray = message;
    return SafeArrayToByteArray(value);  // `value` does not own the array
}

std::span<BYTE> SafeArrayToHostForm(const VARIANT& message, std::span<BYTE> buffer,
                                    std::vector<BYTE>& spill) {
    const size_t count = ReceivedByteCount(message);
    std::span<BYTE> out = buffer.first(std::min(count, buffer.size()));
    if (count > buffer.size()) {
        spill.assign(count, 0);
        out = spill;
    }
    CopyToHostForm(message.parray, out);
    return out;
}
