// Every incoming message structure and SafeArrayToByteArray over arbitrary bytes: a message is
// either rejected with an exception or every accessor of the structure reads inside it.
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "driver/FirmwareMessages.h"
#include "core/Utils.h"
#include "platform/oleauto.h"

namespace {

// Turns each input into a message twice, through a SAFEARRAY and SafeArrayToByteArray and then as
// the raw bytes, and lays every structure type over both. AllStructures hands each type to Try,
// which builds the view and calls a reader, and the reader passes the accessors' results to Use.
// Use adds them to this volatile, so the compiler cannot remove the reads as unused, and a memory
// checker can see one that leaves the message.
volatile std::uint64_t g_sink;
void Use(std::uint64_t v) {
    g_sink = g_sink + v;
}
void Use(const std::vector<DWORD>& v) {
    for (DWORD w : v) Use(w);
}
// Walks the whole span, so a wrong length is followed to its end and not merely returned.
void Use(std::span<const BYTE> s) {
    for (BYTE b : s) Use(b);
}
// Goes by size(), so zero bytes inside the string do not end the walk.
void Use(const std::string& s) {
    Use(std::span<const BYTE>(reinterpret_cast<const BYTE*>(s.data()), s.size()));
}
template <size_t N>
void Use(const std::array<DWORD, N>& a) {
    for (DWORD w : a) Use(w);
}

// T cannot be deduced and is named by the caller. A std::exception from GetBufStruct or from an
// accessor counts as a rejection, but a trap is not an exception and still ends the run. The view
// must cover exactly the message, with the same size and the same bytes.
template <class T, class Read>
void Try(const std::vector<BYTE>& m, Read read) {
    try {
        auto s = GetBufStruct<T>(m);
        if (s->Size() != m.size() ||
            (m.size() > 0 && std::memcmp(s->Bytes().data(), m.data(), m.size()) != 0))
            __builtin_trap();
        read(*s);
    } catch (const std::exception&) {
    }
}

// Reads the header fields that the XDomain structures share; their readers call it before reading
// their own fields.
void Xd(const XDomainPacket& p) {
    Use(p.Route());
    Use(p.RouteWords());
    Use(p.LengthField());
    Use(p.SequenceNumber());
    Use(p.ProtocolUuid());
    Use(p.PacketType());
}

// The same bytes go to every type whatever message code they hold, so a structure cannot rely on a
// caller having matched the code first. Adding accessors up in one Use still calls each of them,
// as + has no short cut.
void AllStructures(const std::vector<BYTE>& m) {
    Try<_DRIVER_READY_RESPONSE>(m, [](auto& s) {
        Use(s.Code() + s.AcceptsUncertifiedDevices() + s.AllowDockAnyDepth() + s.OverrideFirstDepth() +
            s.FwRomVersion() + s.FwRamVersion() + s.SecurityLevel());
    });
    Try<_APPROVE_PCI_CONNECTION_RESPONSE>(m, [](auto& s) {
        Use(s.Code() + s.Error());
        Use(s.UniqueId());
    });
    Try<_ADD_DEVICE_AND_KEY_RESPONSE>(m, [](auto& s) {
        Use(s.Code() + s.Error());
        Use(s.UniqueId());
    });
    Try<_CHALLENGE_PCI_CONNECTION_RESPONSE>(m, [](auto& s) {
        Use(s.Code() + s.Error() + s.NoKey());
        Use(s.UniqueId());
        Use(s.ChallengeResponse());
    });
    Try<_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE>(
        m, [](auto& s) { Use(s.Code() + s.Error() + s.Link() + s.Port()); });
    Try<_DEVICE_CONNECTED_NOTIFICATION>(m, [](auto& s) {
        Use(s.Code() + s.Certified() + s.DevicePower() + s.SecurityLevel() + s.DockDevice() +
            s.FirstDepthDevice() + s.RouteByte0() + s.RouteByte1() + s.Link() + s.Port() + s.Depth() +
            s.AlreadyNotified() + s.RejectedByFirmware() + s.VendorNameType() + s.ModelNameType());
        Use(s.UniqueId());
        Use(s.VendorName());
        Use(s.ModelName());
    });
    Try<_DEVICE_DISCONNECTED_NOTIFICATION>(m,
                                           [](auto& s) { Use(s.Code() + s.Link() + s.Port() + s.Depth()); });
    Try<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(m, [](auto& s) {
        Use(s.Code() + s.Link() + s.Port() + s.PathAlreadyBuilt() + s.Depth() + s.PeerLink() + s.PeerPort());
        Use(s.UniqueId());
        Use(s.LocalUniqueId());
        Use(s.RouteWords());
        Use(s.Route());
    });
    Try<_INTER_DOMAIN_DISCONNECTED_NOTIFICATION>(m, [](auto& s) { Use(s.Code() + s.Link() + s.Port()); });
    Try<_READ_CONFIGURATION_REGISTERS_RESPONSE>(
        m, [](auto& s) { Use(s.Route() + s.AddressWord() + s.RegisterOffset() + s.Data()); });
    Try<_XDOMAIN_PROPERTIES_READ_REQUEST>(m, [](auto& s) {
        Xd(s);
        Use(s.SourceId());
        Use(s.DestinationId());
        Use(s.Offset());
    });
    Try<_XDOMAIN_PROPERTIES_READ_RESPONSE>(m, [](auto& s) {
        Xd(s);
        Use(s.SourceId());
        Use(s.DestinationId());
        Use(s.Offset() + s.TotalWords() + s.Generation() + s.DataWords());
        Use(s.Data());
    });
    Try<_XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION>(m, [](auto& s) {
        Xd(s);
        Use(s.SourceId());
    });
    Try<_XDOMAIN_PROPERTIES_CHANGED_RESPONSE>(m, [](auto& s) { Xd(s); });
    Try<_XDOMAIN_ERROR_RESPONSE>(m, [](auto& s) {
        Xd(s);
        Use(s.ErrorCode());
    });
    Try<P2PMessages::_XDOMAIN_AUTHENTICATION>(m, [](auto& s) {
        Xd(s);
        Use(s.SourceId());
        Use(s.DestinationId());
        Use(s.Kind());
        Use(s.Payload());
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // As the dispatcher receives it: wire bytes in a byte array.
    platform::SafeArrayPtr array(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(size)));
    if (!array) return 0;
    void* p = nullptr;
    SafeArrayAccessData(array.get(), &p);
    // An empty input may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (size > 0) std::memcpy(p, data, size);
    SafeArrayUnaccessData(array.get());
    // The array is unlocked before this point because the Variant now takes it over, and array is
    // not used again.
    platform::Variant message(std::move(array));
    try {
        auto host = SafeArrayToByteArray(*message);
        // The conversion may throw, but if it returns it must keep the length, also when that is
        // no multiple of four: 5 bytes in, 5 bytes out.
        if (host.size() != size) __builtin_trap();
        AllStructures(host);
    } catch (const std::exception&) {
    }
    // And the raw bytes as host form, so that partial words reach the structures too.
    AllStructures(std::vector<BYTE>(data, data + size));
    return 0;
}
