#include "core/Utils.h"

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

std::vector<BYTE> SafeArrayToByteArray(const VARIANT& message) {
    if (message.vt != (VT_ARRAY | VT_UI1))
        throw std::invalid_argument("Message is not an array of unsigned bytes");
    return SafeArrayToByteArray(message.parray);
}

std::vector<BYTE> SafeArrayToByteArray(SAFEARRAY* message) {
    if (!IsByteVector(message)) throw std::invalid_argument("Message is not an array of unsigned bytes");
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(message, 1, &lower);
    SafeArrayGetUBound(message, 1, &upper);
    long long count = static_cast<long long>(upper) - lower + 1;
    if (count < 0) count = 0;
    if (count > INT_MAX) throw std::length_error("Message array too long");
    // The vector is the private copy: the received array is only read.
    std::vector<BYTE> bytes(static_cast<size_t>(count));
    if (count > 0) {
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(message, &data)))
            throw std::invalid_argument("Message array could not be read");
        std::memcpy(bytes.data(), data, bytes.size());
        SafeArrayUnaccessData(message);
    }
    try {
        ArrayDwordSwap(bytes.data(), static_cast<int>(bytes.size()));
    } catch (...) {
        SecureZeroMemory(bytes.data(), bytes.size());
        throw;
    }
    return bytes;
}
