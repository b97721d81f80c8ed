// Writes the seed corpus of every fuzz target into <corpus>/<target>/: the valid inputs the tests
// use (the simulator's firmware messages, XDomain packets and property blocks, the WQL, MOF, object
// paths and texts of the platform tests, ACL and computer records as the driver stores them),
// each laid out as its target reads its input. Texts that the parsers refuse are left out.
//
//   seed_writer <corpus directory> <source root>   (build/fuzz/seed_writer tests/fuzz/corpus .)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "XDomainProperties/XDomainProperties.h"
#include "driver/FirmwareMessages.h"
#include "driver/VylWmiEndpointInformation.h"
#include "driver/VylWmiMailboxCommand.h"
#include "driver/VylWmiMessageToFW.h"
#include "driver/VylWmiQueryInformation.h"
#include "peer/PropertyBlock.h"
#include "persistence/RegistryUtils.h"
#include "platform/crypt.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi_mof.h"
#include "platform/wql.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace fs = std::filesystem;
namespace sx = sim::xlbus;
using Bytes = std::vector<std::uint8_t>;

fs::path g_corpus;
fs::path g_source;
int g_written = 0;

// A name ending in '#' is numbered within its target, in the order of the lists below.
void Put(const std::string& target, std::string name, const Bytes& bytes) {
    static std::map<std::string, int> counts;
    if (!name.empty() && name.back() == '#')
        name = name.substr(0, name.size() - 1) + std::to_string(++counts[target]);
    const fs::path dir = g_corpus / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ++g_written;
}

Bytes Ascii(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// One byte per character, as the text targets read their input (characters over 0xFF dropped).
Bytes Narrow(const std::wstring& s) {
    Bytes out;
    for (wchar_t c : s)
        if (c <= 0xFF) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes Le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes HostWords(const sx::Words& words, std::size_t from = 0) {
    Bytes out;
    for (std::size_t i = from; i < words.size(); ++i) {
        const Bytes w = Le32(words[i]);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}
Bytes WideBytes(const std::wstring& s) {
    Bytes out(s.size() * sizeof(wchar_t));
    if (!out.empty()) std::memcpy(out.data(), s.data(), out.size());
    return out;
}
Bytes Sized(const Bytes& b) {
    Bytes out{static_cast<std::uint8_t>(b.size())};
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- firmware messages ------------------------------------------------------------------------

struct Message {
    std::string name;
    std::uint32_t pdf;
    sx::Words words;
};

const sx::UniqueId kDock{0xA001, 0xB001, 0xC001, 0xD001};
const sx::UniqueId kPeer{1, 2, 3, 4};
const sx::UniqueId kLocal{5, 6, 7, 8};

sx::Block32 Block(std::uint8_t seed) {
    sx::Block32 b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 3 * i);
    return b;
}

std::vector<Message> Messages() {
    std::vector<Message> m;
    for (std::uint8_t level : {0, 1, 2, 3}) {
        sx::DriverReady ready;
        ready.securityLevel = level;
        ready.acceptsUncertified = level != 1;
        ready.overrideFirstDepth = level == 2;
        ready.romVersion = 0x21;
        ready.ramVersion = 0x22;
        m.push_back({"driver_ready_level" + std::to_string(level), sx::kPdfFwToSwResponse,
                     sx::BuildDriverReadyResponse(ready)});
    }
    m.push_back(
        {"approve_response", sx::kPdfFwToSwResponse, sx::BuildDeviceCommandResponse(4, false, kDock)});
    m.push_back(
        {"approve_response_error", sx::kPdfFwToSwResponse, sx::BuildDeviceCommandResponse(4, true, kDock)});
    m.push_back(
        {"add_key_response", sx::kPdfFwToSwResponse, sx::BuildDeviceCommandResponse(6, false, kDock)});
    sx::ChallengeResponse challenge;
    challenge.device = kDock;
    challenge.response = Block(7);
    m.push_back({"challenge_response", sx::kPdfFwToSwResponse, sx::BuildChallengeResponse(challenge)});
    challenge.noKey = true;
    m.push_back({"challenge_response_no_key", sx::kPdfFwToSwResponse, sx::BuildChallengeResponse(challenge)});
    m.push_back({"approve_inter_domain_response", sx::kPdfFwToSwResponse,
                 sx::BuildApproveInterDomainResponse(false, 3)});
    sx::DeviceConnected dock;
    dock.certified = true;
    dock.securityLevel = 2;
    dock.dock = true;
    dock.device = kDock;
    dock.link = 1;
    dock.depth = 1;
    dock.vendor = "Kelvo";
    dock.model = "Dock 1";
    m.push_back({"device_connected_dock", sx::kPdfFwToSwNotification, sx::BuildDeviceConnected(dock)});
    sx::DeviceConnected display = dock;
    display.dock = false;
    display.device = {0xA002, 0xB002, 0xC002, 0xD002};
    display.depth = 2;
    display.model = "Display";
    display.alreadyNotified = true;
    m.push_back({"device_connected_depth2", sx::kPdfFwToSwNotification, sx::BuildDeviceConnected(display)});
    m.push_back({"device_disconnected", sx::kPdfFwToSwNotification, sx::BuildDeviceDisconnected(1, 1)});
    sx::InterDomainConnected peer;
    peer.link = 3;
    peer.peer = kPeer;
    peer.local = kLocal;
    peer.route = {0, 3};
    m.push_back({"inter_domain_connected", sx::kPdfFwToSwNotification, sx::BuildInterDomainConnected(peer)});
    m.push_back(
        {"inter_domain_disconnected", sx::kPdfFwToSwNotification, sx::BuildInterDomainDisconnected(3)});
    m.push_back({"read_configuration_response", sx::kPdfReadConfigurationRegisters,
                 sx::BuildReadConfigurationResponse(0, 0x0004C03F, 0x12345678)});
    m.push_back({"write_configuration_response", sx::kPdfWriteConfigurationRegisters,
                 sx::BuildWriteConfigurationResponse(0, 0x0004C04F)});
    sx::XDomainHeader h;
    h.route = std::uint64_t{3} << 32;
    h.type = sx::kXdPropertiesReadRequest;
    m.push_back({"xd_read_request", sx::kPdfInterDomainRequest, sx::BuildXdReadRequest(h, kPeer, kLocal, 0)});
    h.type = sx::kXdPropertiesReadResponse;
    const sx::Words block = sim::peer::EncodeBlock(sim::peer::DefaultDirectory("PEER-PC"));
    const sx::Words chunk(block.begin(), block.begin() + std::min<std::size_t>(block.size(), 45));
    m.push_back(
        {"xd_read_response", sx::kPdfInterDomainResponse,
         sx::BuildXdReadResponse(h, kPeer, kLocal, 0, static_cast<unsigned>(block.size()), 1, chunk)});
    h.type = sx::kXdPropertiesChangedNotification;
    h.sequence = 1;
    m.push_back(
        {"xd_changed_notification", sx::kPdfInterDomainRequest, sx::BuildXdChangedNotification(h, kPeer)});
    h.type = sx::kXdPropertiesChangedResponse;
    m.push_back({"xd_changed_response", sx::kPdfInterDomainResponse, sx::BuildXdChangedResponse(h)});
    h.type = sx::kXdErrorResponse;
    h.sequence = 0;
    m.push_back({"xd_error_response", sx::kPdfInterDomainResponse, sx::BuildXdErrorResponse(h, 4)});
    h.type = sx::kXdAuthentication;
    m.push_back(
        {"xd_key", sx::kPdfInterDomainRequest, sx::BuildXdAuthentication(h, kPeer, kLocal, 0, Block(1))});
    m.push_back({"xd_challenge", sx::kPdfInterDomainRequest,
                 sx::BuildXdAuthentication(h, kPeer, kLocal, 1, Block(2))});
    m.push_back({"xd_challenge_response", sx::kPdfInterDomainResponse,
                 sx::BuildXdAuthentication(h, kPeer, kLocal, 2, Block(3))});
    return m;
}

void FirmwareSeeds() {
    constexpr std::uint32_t kDispatchTypes[] = {1, 2, 6, 7, 10, 12, 11, 0};
    constexpr std::uint32_t kEventTypes[] = {1, 2, 6, 7, 10, 11, 12, 0};
    for (const auto& m : Messages()) {
        const Bytes wire = sx::Encode(m.words);
        Put("fuzz_getbufstruct", m.name, wire);
        std::uint8_t dispatch = 0, event = 0;
        for (std::uint8_t i = 0; i < 8; ++i) {
            if (kDispatchTypes[i] == m.pdf) dispatch = i;
            if (kEventTypes[i] == m.pdf) event = i;
        }
        Put("fuzz_message_dispatch", m.name, Cat({{dispatch, 0}, wire}));
        if (m.name == "driver_ready_level2")
            Put("fuzz_message_dispatch", m.name + "_in_update", Cat({{dispatch, 1}, wire}));
        // One event object: the controller's name, the type, the message (each present, of its own kind).
        if (wire.size() <= 255) {
            const Bytes object =
                Cat({{1, 1}, {1, static_cast<std::uint8_t>(1 | event << 2)}, {1, 1}, Sized(wire), {1}});
            Put("fuzz_driver_events", m.name, Cat({{0}, object}));
            if (m.name == "device_connected_dock")
                Put("fuzz_driver_events", "batch_of_two", Cat({{1}, object, object}));
        }
    }
    Put("fuzz_driver_events", "controller_down", {0x80, 1, 1, 1});
    Put("fuzz_driver_events", "controller_down_two", {0x81, 1, 1, 1, 1, 1, 1});
}

// ---- XDomain packets and property blocks ------------------------------------------------------

void XDomainSeeds() {
    const sx::Words peerBlock = sim::peer::EncodeBlock(sim::peer::DefaultDirectory("PEER-PC"));
    Put("fuzz_xdomain_properties", "peer_directory", HostWords(peerBlock));
    Put("fuzz_xdomain_properties", "local_directory", XDomainProperties::Properties().WriteToBuffer());

    // As fuzz_peer_packets reads them: byte 0 (message type bit, packet type index), byte 1 the
    // peer's state index, byte 2 the ids, byte 3 a matching length, then the words after the ids.
    constexpr std::uint32_t kPacketTypes[] = {3, 4, 5, 6, 7, 19, 0};
    constexpr std::uint8_t kReading = 1, kChallengeSent = 5, kApproved = 6, kTunneled = 7;
    auto packet = [&](const std::string& name, const Message& m, std::uint8_t state) {
        std::uint8_t type = 0;
        for (std::uint8_t i = 0; i < 7; ++i)
            if (kPacketTypes[i] == (m.words.size() > 7 ? m.words[7] : 0)) type = i;
        const bool ids = m.words.size() >= 16 && m.words[7] != sx::kXdPropertiesChangedResponse &&
                         m.words[7] != sx::kXdErrorResponse;
        const std::uint8_t head = static_cast<std::uint8_t>((m.pdf == 7 ? 1 : 0) | type << 1);
        Put("fuzz_peer_packets", name,
            Cat({{head, state, static_cast<std::uint8_t>(ids ? 1 : 0), 0x80},
                 HostWords(m.words, ids ? 16 : 8)}));
    };
    for (const auto& m : Messages()) {
        if (m.name.rfind("xd_", 0) != 0) continue;
        packet(m.name, m,
               m.name == "xd_read_response"        ? kReading
               : m.name == "xd_challenge_response" ? kChallengeSent
               : m.name == "xd_changed_response"   ? kApproved
                                                   : kTunneled);
    }
    // The whole directory, chunk by chunk, as the peer answers the reads.
    sx::XDomainHeader h;
    h.route = std::uint64_t{3} << 32;
    h.type = sx::kXdPropertiesReadResponse;
    for (std::size_t offset = 0; offset < peerBlock.size(); offset += 45) {
        const sx::Words chunk(
            peerBlock.begin() + static_cast<std::ptrdiff_t>(offset),
            peerBlock.begin() + static_cast<std::ptrdiff_t>(std::min(peerBlock.size(), offset + 45)));
        packet("xd_read_response_at_" + std::to_string(offset),
               {"", 7,
                sx::BuildXdReadResponse(h, kPeer, kLocal, static_cast<unsigned>(offset),
                                        static_cast<unsigned>(peerBlock.size()), 1, chunk)},
               kReading);
    }
}

// ---- registry records -------------------------------------------------------------------------

Bytes Protect(const Bytes& plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
    Bytes blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
}

void RegistrySeeds() {
    // fuzz_registry_values: [key (2 bits) | name (3 bits) | type (3 bits)] [length] [bytes].
    enum { kModel, kVendor, kComputer, kLevel, kKey, kApproval };
    enum { kSz = 1, kBinary = 3, kDword = 4 };
    auto value = [](unsigned key, unsigned name, unsigned type, const Bytes& bytes) {
        return Cat({{static_cast<std::uint8_t>(key << 6 | name << 3 | type)}, Sized(bytes)});
    };
    const Bytes key = Protect(Bytes(32, 0x5A));
    const Bytes record =
        Cat({value(0, kModel, kSz, WideBytes(L"Dock")), value(0, kVendor, kSz, WideBytes(L"Kelvo")),
             value(0, kComputer, kSz, WideBytes(L"")), value(0, kLevel, kDword, Le32(2)),
             value(0, kKey, kBinary, key)});
    Put("fuzz_registry_values", "acl_record", record);
    Put("fuzz_registry_values", "acl_record_without_key",
        Cat({value(3, kModel, kSz, WideBytes(L"Display")), value(3, kVendor, kSz, WideBytes(L"Kelvo")),
             value(3, kComputer, kSz, WideBytes(L"")), value(3, kLevel, kDword, Le32(1)),
             value(3, kKey, kBinary, {})}));
    Put("fuzz_registry_values", "computer_record",
        Cat({value(1, kModel, kSz, WideBytes(L"")), value(1, kVendor, kSz, WideBytes(L"")),
             value(1, kComputer, kSz, WideBytes(L"PEER-PC")), value(1, kLevel, kDword, Le32(2)),
             value(1, kKey, kBinary, key)}));
    Put("fuzz_registry_values", "approval_level", value(2, kApproval, kDword, Le32(1)));
    Put("fuzz_registry_values", "acl_and_approval_level",
        Cat({record, value(2, kApproval, kDword, Le32(2))}));

    // fuzz_remote_computer_key: the peer's id word, values [name | type << 2 | protect 0x20], the challenge.
    const Bytes challenge(32, 0x33);
    Put("fuzz_remote_computer_key", "protected_key",
        Cat({Be32(0xA003), {0x20}, Sized(Bytes(32, 0x11)), challenge}));
    Put("fuzz_remote_computer_key", "stored_blob", Cat({Be32(0xA003), {0x00}, Sized(key), challenge}));
    Put("fuzz_remote_computer_key", "short_key",
        Cat({Be32(0xA004), {0x20}, Sized(Bytes(16, 0x22)), challenge}));
    Put("fuzz_remote_computer_key", "text_key",
        Cat({Be32(0xA005), {0x04}, Sized(WideBytes(L"key")), challenge}));

    // fuzz_upgrade_file: [how: 0 the first verb's, 1 a user's, 2 open to everyone, | 4 past 4 KiB], text.
    Put("fuzz_upgrade_file", "first_verb_file", Cat({{0}, Ascii("0\r\n1")}));
    Put("fuzz_upgrade_file", "planted_by_user", Cat({{1}, Ascii("0\r\n1")}));
    Put("fuzz_upgrade_file", "open_to_everyone", Cat({{2}, Ascii("1\r\n0")}));
    Put("fuzz_upgrade_file", "longer_than_4k", Cat({{4}, Ascii("0\r\n1")}));
    Put("fuzz_upgrade_file", "spaces_and_trailing", Cat({{0}, Ascii("  1\r\n\t0 7 trailing")}));
    Put("fuzz_upgrade_file", "over_32_bits", Cat({{0}, Ascii("4294967296 1")}));

    // fuzz_dpapi: [mode] then a blob from outside, or plain bytes, entropy, description, place, flip.
    Put("fuzz_dpapi", "stored_blob", Cat({{0}, {0}, key}));
    Put("fuzz_dpapi", "round_trip",
        Cat({{1}, Sized(Bytes(32, 0x44)), {0}, Sized(Ascii("key")), Be32(0), {0}}));
    Put("fuzz_dpapi", "round_trip_entropy",
        Cat({{3}, Sized(Bytes(32, 0x45)), Sized(Ascii("entropy")), {0}, Be32(0), {0}}));
    Put("fuzz_dpapi", "other_account", Cat({{9}, Sized(Bytes(32, 0x46)), {0}, {0}, Be32(0), {0}}));
    Put("fuzz_dpapi", "tampered", Cat({{1}, Sized(Bytes(32, 0x47)), {0}, {0}, Be32(40), {1}}));
    Put("fuzz_dpapi", "empty", Cat({{5}, {0}, {0}, {0}, Be32(0), {0}}));

    // fuzz_uniqueid: the subkey names of ACL records.
    for (const char* id : {"0000a001:0000b001:0000c001:0000d001", "00000001:00000002:00000003:00000004",
                           "deadbeef", "1:2:3:4:5:6:7:8", " a : b "})
        Put("fuzz_uniqueid", "id_#", Ascii(id));
}

// ---- security descriptors ---------------------------------------------------------------------

void DescriptorSeeds() {
    auto put = [](const std::string& name, const Bytes& sd) {
        Put("fuzz_security_descriptor", name + "_dacl", Cat({{0, 0}, sd}));
        Put("fuzz_security_descriptor", name + "_owner_and_dacl", Cat({{2, 2}, sd}));
    };
    SecurityAttributes security;
    SECURITY_ATTRIBUTES attributes{};
    security.getSecurityAttributes(attributes);
    if (auto sd = platform::MakeSelfRelative(attributes.lpSecurityDescriptor)) put("service_key", *sd);
    HKEY key = nullptr;
    if (RegCreateKeyExW(platform::KernelRegistryRoot(), L"SOFTWARE\\Seeds", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
        DWORD length = 0;
        RegGetKeySecurity(key, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr, &length);
        Bytes sd(length);
        if (length > 0 && RegGetKeySecurity(key, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                            sd.data(), &length) == ERROR_SUCCESS)
            put("inherited_key", Bytes(sd.begin(), sd.begin() + length));
        RegCloseKey(key);
    }
}

// ---- texts ------------------------------------------------------------------------------------

void TextSeeds() {
    const wchar_t* const queries[] = {
        L"SELECT * FROM VylWmiMessageFromFW",
        L"SELECT * FROM VylWmiControllerDown",
        L"SELECT * FROM VylWmiMessageToFW WHERE InstanceName = 'ctrl0'",
        L"SELECT * FROM C WHERE InstanceName = 'a\\'b\\\\c'",
        L"SELECT * FROM Device",
        L"SELECT * FROM Device ORDER BY Name",
        L"SELECT * FROM D ORDER BY Name DESC, Vendor",
        L"SELECT Name, Level FROM AclEntry WHERE Level >= 2 AND Name LIKE 'Kelvo%'",
        L"SELECT * FROM D WHERE A = 1 AND B = 2 OR C = 3",
        L"SELECT * FROM D WHERE NOT (A = 1 OR B = 'x') AND C IS NULL",
        L"SELECT * FROM D WHERE A IS NULL OR B IS NOT NULL",
        L"SELECT * FROM D WHERE Flag = TRUE AND Other = false",
        L"SELECT * FROM D WHERE A = 4294967295",
        L"SELECT * FROM D WHERE A != -5",
        L"SELECT * FROM D WHERE A = 1.5",
        L"SELECT * FROM D WHERE 2 < A",
        L"SELECT * FROM D WHERE __CLASS = 'D'",
        L"SELECT * FROM D WHERE Name LIKE '[a-c]%_'",
        L"SELECT * FROM D WHERE When > '20240101120000.000000+060'",
        L"SELECT COUNT(*) FROM D",
        L"SELECT * FROM E WHERE TargetInstance ISA 'Device'",
        L"SELECT * FROM E WHERE TargetInstance.Name = 'x'",
        L"SELECT * FROM E WITHIN 5 WHERE TargetInstance ISA 'Device'",
        L"SELECT * FROM E GROUP WITHIN 10 BY Name HAVING NumberOfEvents > 2",
        L"SELECT * FROM VylTopologyChange",
        L"ASSOCIATORS OF {Device.UUID='1'}",
    };
    int kept = 0;
    for (const wchar_t* q : queries) {
        platform::wql::Query parsed;
        if (platform::wql::Parse(q, parsed) != S_OK) continue;
        const std::string name = "query_" + std::to_string(++kept);
        Put("fuzz_wql", name, Narrow(q));
        std::wstring text(q);
        Bytes utf16;
        for (wchar_t c : text) {
            utf16.push_back(static_cast<std::uint8_t>(c));
            utf16.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        Put("fuzz_wql", name + "_utf16", utf16);
    }

    const wchar_t* const paths[] = {
        L"Keyed.Name=\"dock\",Slot=2,On=TRUE,Big=-9223372036854775808",
        L"Keyed.Slot=2,Name='BETA',On=FALSE,Big=1",
        L"\\\\.\\root\\Fuzz:Keyed.Name=\"a\\\"b\",Slot=4294967295,On=true,Big=0",
        L"VylSettings.InstanceName='Default'",
        L"Device.UUID=\"0000a001:0000b001:0000c001:0000d001\"",
        L"Settings=@",
        L"Flagged.On=TRUE",
        L"Keyed",
    };
    for (const wchar_t* p : paths) Put("fuzz_objectpath", "path_#", Narrow(p));

    // The provider framework's query layer and paths, over the served objects of its fuzz target.
    const wchar_t* const frameworkQueries[] = {
        L"SELECT * FROM Device",
        L"SELECT Name FROM Device",
        L"SELECT * FROM Device WHERE Level > 1 OR Name LIKE 'Kelvo%'",
        L"SELECT * FROM Device WHERE Name = 'Kelvo Dock' AND Flag = TRUE",
        L"SELECT * FROM Device WHERE Big = 4294967296 AND Offset < 0",
        L"SELECT * FROM Device WHERE Depth >= 3 AND NOT Level = 0",
        L"SELECT * FROM Device WHERE Unset IS NULL",
        L"SELECT * FROM Device WHERE Name <> '' ORDER BY Name",
        L"SELECT * FROM Device ORDER BY Name , Level DESC",
        L"SELECT * FROM Device WHERE Level = 4294967295 OR (Flag = FALSE AND Name LIKE '%Dock')",
        L"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA 'Device'",
    };
    for (const wchar_t* q : frameworkQueries) Put("fuzz_framework_wql", "query_#", Narrow(q));
    const wchar_t* const frameworkPaths[] = {
        L"Device.UUID=\"0000a001:0000b001:0000c001:0000d001\"",
        L"AclEntry.UUID='0000a001:0000b001:0000c001:0000d001'",
        L"SdkVylController.ControllerId=\"ctrl0\"",
        L"VylSettings.InstanceName='Default'",
        L"VylControllerDetails.InstanceName=\"ctrl0\"",
        L"Counted.Id=5",
        L"VylSettings=@",
    };
    for (const wchar_t* p : frameworkPaths) Put("fuzz_framework_objectpath", "path_#", Narrow(p));

    const std::string xlbus = ReadFile(g_source / "sim/xlbus/xlbus.mof");
    const std::wstring xlbusText = platform::Utf8ToWide(xlbus);
    const std::wstring mofs[] = {
        L"class A { uint32 x = 0xFFFFFFFF; sint64 y = -9223372036854775808; };",
        L"class B : Base { uint32 Id; [key] string Name; };",
        L"[dynamic, provider(\"Prov\")] class Ev : __ExtrinsicEvent { uint32 Code; string Text; };",
        L"class M { [static] uint32 Go([in] uint32 a, [in] string b[], [out] uint8 c[]); };",
        L"[singleton] class S { boolean On = TRUE; real64 R = 1.5; datetime D = "
        L"\"20240101120000.000000+000\"; };",
        L"class W { uint8 a[] = {1, 2, 3}; string s[] = {\"x\", \"y\"}; char16 c = 'z'; };",
        L"#pragma namespace(\"root\\\\Other\") class Z { [key] uint64 K; };",
        L"instance of Base { Id = \"one\"; Level = 3; };",
        L"// comment\n/* block */ class C2 { sint8 a = -128; uint16 b = 65535; };",
        xlbusText,
    };
    for (const auto& mof : mofs) {
        platform::wmi::MofResult r;
        if (FAILED(platform::wmi::CheckMof(mof, &r, L"root\\Fuzz"))) continue;
        const std::string name = "mof_#";
        Put("fuzz_mof", name, Narrow(mof));
        Put("fuzz_mof_file", name, Ascii(platform::WideToUtf8(mof)));
    }
    Put("fuzz_mof_file", "xlbus.mof", Ascii(xlbus));
    Bytes utf16{0xFF, 0xFE};
    for (wchar_t c : std::wstring(L"class U16 { [key] string Id; uint32 Level; };")) {
        utf16.push_back(static_cast<std::uint8_t>(c));
        utf16.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    Put("fuzz_mof_file", "utf16", utf16);

    for (const char* t :
         {"20240101120000.000000+000", "20240101120000.000000+060", "16010101000000.000000+000",
          "99991231235959.999999+000", "20241231235959.123456-300"})
        Put("fuzz_datetime", "dmtf_#", Cat({{0}, Ascii(t)}));
    for (const char* t : {"133485408000000000", "0", "2650467743999999999"})
        Put("fuzz_datetime", "filetime_#", Cat({{1}, Ascii(t)}));

    for (const char* t :
         {"{B5799E8B-579D-44A4-9B3B-79CC9FEB44D0}", "b5799e8b-579d-44a4-9b3b-79cc9feb44d0",
          "{4d36e97d-e325-11ce-bfc1-08002be10318}", "S-1-5-18", "S-1-5-32-544", "S-1-5-21-1-2-3-1001",
          "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "S-1-0x10-5"})
        Put("fuzz_guid_sid", "text_#", Ascii(t));
}

// ---- bus-driver records as the driver answers a query -----------------------------------------

template <class T>
void RecordSeed(std::uint8_t type, const std::string& name) {
    T shape;
    const std::size_t properties = shape.GetValuesMap().size() + shape.GetKeysMap().size();
    // One instance with every property of its own kind, an answer that ends there, a named instance.
    Bytes in{type, 1};
    in.insert(in.end(), properties, 1);
    Put("fuzz_wmi_serializer", name, Cat({in, {1, 0, 1, 0}, Sized(Ascii("ctrl0"))}));
    Put("fuzz_wmi_serializer", name + "_first", Cat({in, {1, 0, 1, 0}, {0}}));
}

void SerializerSeeds() {
    RecordSeed<VylWmiMessageToFW>(0, "message_to_fw");
    RecordSeed<VylWmiMailboxCommand>(1, "mailbox_command");
    RecordSeed<VylWmiQueryInformation>(2, "query_information");
    RecordSeed<VylWmiEndpointInformation>(3, "endpoint_information");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: seed_writer <corpus directory> <source root>\n";
        return 2;
    }
    g_corpus = argv[1];
    g_source = argv[2];
    platform::testing::FreshMachine();
    platform::wmi::CompileMof(
        L"#pragma namespace(\"root\\\\Fuzz\") class Base { [key] string Id; uint32 Level; }; "
        L"class Keyed { [key] string Name; [key] uint32 Slot; [key] boolean On; [key] sint64 Big; string "
        L"Other; };");
    FirmwareSeeds();
    XDomainSeeds();
    RegistrySeeds();
    DescriptorSeeds();
    TextSeeds();
    SerializerSeeds();
    std::cout << g_written << " seeds written to " << g_corpus << "\n";
    return 0;
}
