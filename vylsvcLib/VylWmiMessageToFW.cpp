#include "VylWmiMessageToFW.h"

#include <cstring>
#include <stdexcept>

#include "Trace.h"
#include "Utils.h"

namespace {

// Releases a message array that was not handed over, wiping it first.
struct PendingArray {
    platform::SafeArrayPtr array;
    // After a successful hand-over the pointer is null, which WipeByteArray ignores; on an
    // exception the partly filled array is cleared here before the member releases it.
    ~PendingArray() {
        WipeByteArray(array.get());
    }
};

}  // namespace

VylWmiMessageToFW::~VylWmiMessageToFW() { WipeByteArray(Message.get()); }

void VylWmiMessageToFW::SetMessage(const BYTE* buffer, int length) {
    // Tested first, so a bad length is reported as such even when it is also too short: 6 gives
    // the multiple-of-4 error. The swap throws before it uses the pointer, hence the null.
    if (length % 4 != 0) {
        // Same failure as the byte-order step would report.
        ArrayDwordSwap(nullptr, length);
    }
    // Eight bytes are the minimum: one word of content and the checksum word.
    if (length < 8 || buffer == nullptr) {
        WppTraceEntryError("VylWmiMessageToFW", "VylWmiMessageToFW::SetMessage", __LINE__,
                           "Message of %d bytes is too short", length);
        throw std::invalid_argument("Message is too short");
    }
    // The last word of the caller's buffer is only a placeholder and is not read.
    const int payload = length - 4;
    PendingArray pending{InitSafeArray(static_cast<ULONG>(length))};
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(pending.array.get(), &data))) {
        WppTraceEntryError("VylWmiMessageToFW", "VylWmiMessageToFW::SetMessage", __LINE__,
                           "Unable to insert elements into the safe array");
        throw std::runtime_error("Unable to insert elements into the safe array");
    }
    // The wire form is written straight into the array: the caller's buffer is never changed.
    auto* wire = static_cast<BYTE*>(data);
    std::memcpy(wire, buffer, static_cast<size_t>(payload));
    // The checksum covers the wire bytes, so the swap has to come first: 01 02 03 04 is summed as
    // 04 03 02 01.
    ArrayDwordSwap(wire, payload);
    std::uint32_t crc = Crc32c(wire, static_cast<size_t>(payload));
    // Most significant byte first, like the swapped words: 0x11223344 is stored as 11 22 33 44.
    wire[payload] = static_cast<BYTE>(crc >> 24);
    wire[payload + 1] = static_cast<BYTE>(crc >> 16);
    wire[payload + 2] = static_cast<BYTE>(crc >> 8);
    wire[payload + 3] = static_cast<BYTE>(crc);
    // The access lock must be given back before the hand-over, because a locked safe array cannot
    // be destroyed.
    SafeArrayUnaccessData(pending.array.get());

    // Nothing from here on is expected to fail, so the old message is given up only now.
    WipeByteArray(Message.get());
    Message = std::move(pending.array);
    MessageLength = length;
}
