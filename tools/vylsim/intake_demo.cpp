#include "intake_demo.h"

#include "console_trace.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/FirmwareMessages.h"
#include "core/Trace.h"
#include "core/Utils.h"
#include "driver/VylWmiMessageToFW.h"
#include "platform/etw.h"
#include "platform/oleauto.h"
#include "xlbus/FirmwareCodec.h"

namespace vylsim {
namespace {

namespace xl = sim::xlbus;

std::string Hex(const std::vector<DWORD>& words) {
    std::string s;
    char buf[12];
    for (size_t i = 0; i < words.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? ":%08x" : "%08x", words[i]);
        s += buf;
    }
    return s;
}
std::vector<DWORD> Ids(const xl::UniqueId& id) {
    return {id[0], id[1], id[2], id[3]};
}

// The message as the driver's event carries it: wire bytes in a byte array.
platform::Variant AsEventValue(const xl::Bytes& wire) {
    // One dimension with lower bound 0, so byte i of the wire is element i of the array.
    platform::SafeArrayPtr array(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(wire.size())));
    void* p = nullptr;
    SafeArrayAccessData(array.get(), &p);
    // An empty message skips the copy, because memcpy must not be given a null pointer even for
    // zero bytes.
    if (!wire.empty()) std::memcpy(p, wire.data(), wire.size());
    // Ends the lock taken by SafeArrayAccessData; a locked array cannot be destroyed, so this must
    // come before the variant takes over.
    SafeArrayUnaccessData(array.get());
    return platform::Variant(std::move(array));
}

// One message of the stream: what the firmware sends, how the service reads it, and whether the
// reading matches what was built. `decode` returns a description, or empty when a field differs.
struct Step {
    const char* what;
    // Printed with the step but not passed to `decode`, so a wrong value here does not change the
    // result.
    std::uint32_t pdf;
    xl::Bytes wire;
    // True when the conversion or `decode` has to throw; a malformed message that gets through
    // counts as a mismatch.
    bool malformed;
    std::function<std::string(const std::vector<BYTE>&)> decode;
};

// Adapts a function written for one message struct to the common signature of Step::decode. The
// struct is obtained inside the call, not when the step is built, so anything thrown on the way
// lands in RunIntakeDemo's try block. The reference given to `describe` is valid only during the
// call, so just the string may leave it.
template <class T>
std::function<std::string(const std::vector<BYTE>&)> Reader(std::function<std::string(const T&)> describe) {
    return [describe](const std::vector<BYTE>& host) { return describe(*GetBufStruct<T>(host)); };
}

std::vector<Step> Stream() {
    std::vector<Step> steps;

    xl::DriverReady ready;
    ready.overrideFirstDepth = true;
    ready.romVersion = 4;
    ready.ramVersion = 5;
    ready.securityLevel = 2;
    steps.push_back({"driver-ready response", xl::kPdfFwToSwResponse,
                     xl::Encode(xl::BuildDriverReadyResponse(ready)), false,
                     Reader<_DRIVER_READY_RESPONSE>([](const _DRIVER_READY_RESPONSE& r) -> std::string {
                         if (r.FwRomVersion() != 4 || r.FwRamVersion() != 5 || r.SecurityLevel() != 2 ||
                             !r.OverrideFirstDepth() || r.AcceptsUncertifiedDevices())
                             return {};
                         return "FW ROM " + std::to_string(r.FwRomVersion()) + ", RAM " +
                                std::to_string(r.FwRamVersion()) + ", security level " +
                                std::to_string(r.SecurityLevel()) + ", certified only";
                     })});

    xl::DeviceConnected dev;
    dev.certified = true;
    dev.securityLevel = 2;
    dev.device = {0x8086a001, 0x00010002, 0x12345678, 0x9abcdef0};
    dev.route0 = 0x01;
    dev.link = 1;
    dev.depth = 1;
    dev.vendor = "Kelvo Corp.";
    dev.model = "Veyralink Dock 4";
    steps.push_back(
        {"device connected", xl::kPdfFwToSwNotification, xl::Encode(xl::BuildDeviceConnected(dev)), false,
         Reader<_DEVICE_CONNECTED_NOTIFICATION>(
             [dev](const _DEVICE_CONNECTED_NOTIFICATION& n) -> std::string {
                 if (n.VendorName() != dev.vendor || n.ModelName() != dev.model ||
                     n.UniqueId() != Ids(dev.device) || n.Link() != 1 || n.Depth() != 1 || !n.Certified())
                     return {};
                 return n.VendorName() + " / " + n.ModelName() + ", " + Hex(n.UniqueId()) + ", link " +
                        std::to_string(n.Link()) + " (port " + std::to_string(n.Port()) + "), depth " +
                        std::to_string(n.Depth()) + ", certified";
             })});

    steps.push_back({"approve PCI connection response", xl::kPdfFwToSwResponse,
                     xl::Encode(xl::BuildDeviceCommandResponse(4, false, dev.device)), false,
                     Reader<_APPROVE_PCI_CONNECTION_RESPONSE>(
                         [dev](const _APPROVE_PCI_CONNECTION_RESPONSE& r) -> std::string {
                             if (r.Error() || r.UniqueId() != Ids(dev.device)) return {};
                             return "device " + Hex(r.UniqueId()) + " approved";
                         })});

    xl::InterDomainConnected peer;
    peer.link = 3;
    peer.depth = 1;
    peer.peer = {0xa1, 0xa2, 0xa3, 0xa4};
    peer.local = {0xb1, 0xb2, 0xb3, 0xb4};
    peer.route = {0x00000003, 0};
    peer.peerLink = 3;
    steps.push_back({"inter-domain connected", xl::kPdfFwToSwNotification,
                     xl::Encode(xl::BuildInterDomainConnected(peer)), false,
                     Reader<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(
                         [peer](const _INTER_DOMAIN_CONNECTED_NOTIFICATION& n) -> std::string {
                             if (n.UniqueId() != Ids(peer.peer) || n.LocalUniqueId() != Ids(peer.local) ||
                                 n.Route() != 3 || n.Port() != 1)
                                 return {};
                             return "peer " + Hex(n.UniqueId()) + " on port " + std::to_string(n.Port());
                         })});

    xl::XDomainHeader h{3, 1, 0};
    xl::Words chunk(45);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint32_t>(i);
    steps.push_back({"XDomain properties read response", xl::kPdfInterDomainResponse,
                     xl::Encode(xl::BuildXdReadResponse(h, peer.peer, peer.local, 0, 57, 1, chunk)), false,
                     Reader<_XDOMAIN_PROPERTIES_READ_RESPONSE>(
                         [](const _XDOMAIN_PROPERTIES_READ_RESPONSE& r) -> std::string {
                             if (r.DataWords() != 45 || r.TotalWords() != 57 || r.SequenceNumber() != 1 ||
                                 firmware::ReadDword(r.Data().data() + 4 * 44) != 44)
                                 return {};
                             return std::to_string(r.DataWords()) + " of " + std::to_string(r.TotalWords()) +
                                    " words from offset " + std::to_string(r.Offset()) + ", generation " +
                                    std::to_string(r.Generation());
                         })});

    steps.push_back({"device disconnected", xl::kPdfFwToSwNotification,
                     xl::Encode(xl::BuildDeviceDisconnected(1, 1)), false,
                     Reader<_DEVICE_DISCONNECTED_NOTIFICATION>(
                         [](const _DEVICE_DISCONNECTED_NOTIFICATION& n) -> std::string {
                             if (n.Link() != 1 || n.Depth() != 1) return {};
                             return "link 1 depth 1";
                         })});

    // Malformed messages: each must be refused, with a trace line.
    xl::Bytes shortReady = xl::Encode({3});
    steps.push_back(
        {"driver-ready response without its second word", xl::kPdfFwToSwResponse, shortReady, true,
         Reader<_DRIVER_READY_RESPONSE>([](const _DRIVER_READY_RESPONSE&) { return std::string("?"); })});
    xl::DeviceConnected bad = dev;
    bad.vendor.assign(200, 'x');  // a name record longer than 127 bytes
    steps.push_back({"device connected with an oversized name record", xl::kPdfFwToSwNotification,
                     xl::Encode(xl::BuildDeviceConnected(bad)), true,
                     Reader<_DEVICE_CONNECTED_NOTIFICATION>(
                         [](const _DEVICE_CONNECTED_NOTIFICATION&) { return std::string("?"); })});
    steps.push_back({"device disconnected on link 0", xl::kPdfFwToSwNotification,
                     xl::Encode(xl::BuildDeviceDisconnected(0, 1)), true,
                     Reader<_DEVICE_DISCONNECTED_NOTIFICATION>(
                         [](const _DEVICE_DISCONNECTED_NOTIFICATION&) { return std::string("?"); })});
    steps.push_back({"message of 10 bytes", xl::kPdfFwToSwNotification, xl::Bytes(10, 0x42), true,
                     Reader<_DEVICE_DISCONNECTED_NOTIFICATION>(
                         [](const _DEVICE_DISCONNECTED_NOTIFICATION&) { return std::string("?"); })});
    return steps;
}

// The service's outgoing wire form, checked by the simulator's decoder.
bool SendApprove(std::ostream& out) {
    std::vector<BYTE> buffer(28, 0);
    const DWORD words[] = {4, 0x8086a001, 0x00010002, 0x12345678, 0x9abcdef0, 0x0001, 0};
    for (size_t i = 0; i < 7; ++i) firmware::WriteDword(buffer.data() + 4 * i, words[i]);
    VylWmiMessageToFW record;
    record.SetMessage(buffer.data(), static_cast<int>(buffer.size()));
    xl::Bytes wire(static_cast<size_t>(record.MessageLength));
    void* p = nullptr;
    SafeArrayAccessData(record.Message.get(), &p);
    std::memcpy(wire.data(), p, wire.size());
    SafeArrayUnaccessData(record.Message.get());
    auto decoded = xl::DecodeWire(wire);
    std::string error = decoded.error;
    auto command = decoded.ok ? xl::DecodeFirmwareCommand(decoded.payload, error) : std::nullopt;
    bool ok = command && command->code == 4 &&
              command->device == xl::UniqueId{0x8086a001, 0x00010002, 0x12345678, 0x9abcdef0};
    out << "[svc->fw] PDF 11 approve PCI connection, " << wire.size() << " bytes: "
        << (ok ? "checksum and fields verified by the simulator" : "simulator refused it: " + error) << '\n';
    return ok;
}

}  // namespace

int RunIntakeDemo(std::ostream& out) {
    auto session = StartConsoleTrace(out, TRACE_LEVEL_INFORMATION);

    out << "Firmware message intake: the simulated firmware encodes, the service decodes (tracing on)\n";
    int decoded = 0, rejected = 0, wrong = 0;
    for (auto& step : Stream()) {
        out << "[fw->svc] PDF " << step.pdf << " " << step.what << ", " << step.wire.size() << " bytes\n";
        std::string result;
        bool failed = false;
        try {
            platform::Variant value = AsEventValue(step.wire);
            result = step.decode(SafeArrayToByteArray(*value));
        } catch (const std::exception& e) {
            failed = true;
            result = e.what();
        }
        if (failed) {
            ++rejected;
            if (!step.malformed) ++wrong;
            out << "          " << (step.malformed ? "rejected as expected: " : "UNEXPECTED REJECTION: ")
                << result << '\n';
        } else if (step.malformed || result.empty()) {
            ++wrong;
            out << "          MISREAD\n";
        } else {
            ++decoded;
            out << "          " << result << '\n';
        }
    }
    if (!SendApprove(out)) ++wrong;
    session->Stop();
    out << decoded << " decoded, " << rejected << " rejected, " << wrong << " mismatches\n";
    return wrong == 0 ? 0 : 1;
}

}  // namespace vylsim
