// The bus driver's class records: their maps, their loaders and the endpoint-information payloads.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "keys/AclDevice.h"
#include "platform/comdef.h"
#include "keys/RemoteComputerKey.h"
#include "driver/VylWmiApproveP2P.h"
#include "driver/VylWmiEndpointInformation.h"
#include "driver/VylWmiMailboxCommand.h"
#include "driver/VylWmiMessageToFW.h"
#include "driver/VylWmiQueryInformation.h"
#include "common/firmware_wire.h"
#include "common/trace_recorder.h"
#include "persistence/ThrownText.h"
#include "platform/testing.h"

namespace {

using platform::Variant;

// Gives each test a fresh machine and a recorder that is already running, so the error traces of
// failing loaders can be checked.
class DriverRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        // The recorder is built here and not as a plain member because members are constructed
        // before SetUp runs; its session would then belong to the machine that the line above
        // replaces.
        trace = std::make_unique<TraceRecorder>();
    }
    std::unique_ptr<TraceRecorder> trace;
};

// Property name -> variant type of a map.
std::map<std::wstring, VARTYPE> Types(const SerializationMap& map) {
    std::map<std::wstring, VARTYPE> types;
    // Keeps just the types, so maps can be compared without comparing array contents.
    for (const auto& [name, value] : map) types[name] = value.vt();
    return types;
}

// The variant type of a byte SAFEARRAY.
constexpr VARTYPE kBytes = VT_ARRAY | VT_UI1;

TEST_F(DriverRecordsTest, MapsNameThePropertiesWithTheirVariantTypes) {
    VylWmiMessageToFW message;
    VylWmiMailboxCommand mailbox;
    VylWmiQueryInformation info;
    VylWmiApproveP2P approve(0, {}, {}, 0, 0);
    VylWmiEndpointInformation endpoint;
    struct Case {
        const char* record;
        ISerializable& r;
        std::map<std::wstring, VARTYPE> values;
        std::map<std::wstring, VARTYPE> keys;
    };
    const std::map<std::wstring, VARTYPE> instanceKey = {{L"InstanceName", VT_BSTR}};
    Case cases[] = {
        {"MessageToFW",
         message,
         {{L"PDF", VT_I4}, {L"MessageLength", VT_I4}, {L"Message", kBytes}},
         instanceKey},
        {"MailboxCommand", mailbox, {{L"Command", VT_I4}}, instanceKey},
        {"QueryInformation",
         info,
         {},
         {{L"InstanceName", VT_BSTR},
          {L"Active", VT_BOOL},
          {L"DriverMajorVersion", VT_UI1},
          {L"DriverMinorVersion", VT_UI1},
          {L"DriverBuildVersion", VT_UI1},
          {L"DriverFixVersion", VT_UI1},
          {L"NvmVersionOffset", VT_I2},
          {L"NumPorts", VT_UI1},
          {L"DmaPort", VT_UI1}}},
        {"ApproveP2P",
         approve,
         {{L"LocalRouteString", kBytes},
          {L"LocalUniqueID", kBytes},
          {L"RemoteUniqueID", kBytes},
          {L"PeerOS", VT_I4},
          {L"LocalDepth", VT_UI1}},
         instanceKey},
        {"EndpointInformation",
         endpoint,
         {{L"InformationLength", VT_I4}, {L"Information", kBytes}},
         instanceKey},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(Types(c.r.GetValuesMap()), c.values);
        EXPECT_EQ(Types(c.r.GetKeysMap()), c.keys);
        auto joined = c.values;
        joined.insert(c.keys.begin(), c.keys.end());
        EXPECT_EQ(Types(c.r.GetSerializationMap()), joined);
        EXPECT_EQ(c.r.GetInstanceName(), L"");
    }
}

// The map a WMI read gives for the message class: uint32 properties come back as VT_I4.
SerializationMap MessageMap(const std::vector<BYTE>& wire) {
    SerializationMap map;
    map.emplace(L"InstanceName", SerializationType(std::wstring_view(L"ctl0")));
    map.emplace(L"PDF", SerializationType(std::int32_t{11}));
    // The length is that of the whole array, as SetMessage sets it, checksum word included.
    map.emplace(L"MessageLength", SerializationType(std::int32_t(wire.size())));
    map.emplace(L"Message", SerializationType(testwire::ByteArrayVariant(wire)));
    return map;
}

TEST_F(DriverRecordsTest, MessageLoadsItsOwnCopyAndReadsANullMessageAsEmpty) {
    VylWmiMessageToFW record;
    SerializationMap map = MessageMap({1, 2, 3, 4, 5, 6, 7, 8});
    record.LoadFromSerializationMap(map);
    EXPECT_EQ(record.InstanceName, L"ctl0");
    EXPECT_EQ(record.PDF, 11);
    EXPECT_EQ(record.MessageLength, 8);
    ASSERT_TRUE(record.Message);
    // The record must own a separate array: the map frees its own when it goes away, and sharing
    // one would leave the record with a dangling pointer.
    EXPECT_NE(record.Message.get(), map.at(L"Message")->parray);
    EXPECT_EQ(testwire::ByteArrayContents(record.Message.get()), (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8}));

    // An empty and a null variant both load as an array of zero elements, not as a null pointer,
    // so the Message property still goes out with its byte array type.
    for (Variant empty : {Variant(), Variant::Null()}) {
        SerializationMap m = MessageMap({});
        m[L"Message"] = SerializationType(empty);
        VylWmiMessageToFW r;
        r.LoadFromSerializationMap(m);
        ASSERT_TRUE(r.Message);
        EXPECT_EQ(r.Message.get()->rgsabound[0].cElements, 0u);
        EXPECT_EQ(Types(r.GetValuesMap()).at(L"Message"), kBytes);
    }
}

TEST_F(DriverRecordsTest, MessageLoadFailuresLeaveTheRecordAsItWas) {
    struct Case {
        const char* what;
        SerializationMap map;
        std::string thrown;
        std::string logged;
    };
    SerializationMap missing = MessageMap({1, 2, 3, 4});
    missing.erase(L"PDF");
    SerializationMap notBytes = MessageMap({1, 2, 3, 4});
    notBytes[L"Message"] = SerializationType(std::int32_t{4});
    SerializationMap nullPdf = MessageMap({1, 2, 3, 4});
    nullPdf[L"PDF"] = SerializationType(Variant::Null());
    Case cases[] = {
        {"missing", missing, "Unable to load from serialization map!",
         "Exception - Unable to load from serialization map!"},
        {"not bytes", notBytes, "Unknown error - Unable to load from serialization map!",
         "Unknown error - Unable to load from serialization map!"},
        {"null pdf", nullPdf, "Unknown error - Unable to load from serialization map!",
         "Unknown error - Unable to load from serialization map!"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        VylWmiMessageToFW record;
        record.InstanceName = L"before";
        record.PDF = 6;
        EXPECT_EQ(ThrownText([&] { record.LoadFromSerializationMap(c.map); }), c.thrown);
        EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "VylWmiMessageToFW",
                               "VylWmiMessageToFW::LoadFromSerializationMap", c.logged))
            << trace->Dump();
        EXPECT_EQ(record.InstanceName, L"before");
        EXPECT_EQ(record.PDF, 6);
        EXPECT_FALSE(record.Message);
    }
}

TEST_F(DriverRecordsTest, MailboxCommandKeepsTheLowByteAndPassesLoadFailuresOn) {
    SerializationMap map;
    map.emplace(L"InstanceName", SerializationType(std::wstring_view(L"ctl0")));
    map.emplace(L"Command", SerializationType(std::int32_t{0x125}));
    VylWmiMailboxCommand record;
    record.LoadFromSerializationMap(map);
    EXPECT_EQ(record.InstanceName, L"ctl0");
    EXPECT_EQ(record.Command, 0x25u);

    SerializationMap missing = map;
    missing.erase(L"Command");
    EXPECT_THROW(record.LoadFromSerializationMap(missing), std::out_of_range);
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "VylWmiMailboxCommand",
                           "VylWmiMailboxCommand::LoadFromSerializationMap",
                           "Trying to access an unknown property : invalid map<K, T> key"))
        << trace->Dump();

    SerializationMap unset = map;
    unset[L"Command"] = SerializationType(Variant::Null());
    EXPECT_THROW(record.LoadFromSerializationMap(unset), _com_error);
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "VylWmiMailboxCommand",
                           "VylWmiMailboxCommand::LoadFromSerializationMap", "Unknown error"));
    EXPECT_EQ(record.Command, 0x25u);
}

TEST_F(DriverRecordsTest, QueryInformationLoadsTheTypesWmiReturns) {
    // uint16 comes back as VT_I4, uint8 as VT_UI1.
    SerializationMap map;
    map.emplace(L"InstanceName", SerializationType(std::wstring_view(L"PCI\\VEN_1&DEV_2\\3_0")));
    map.emplace(L"Active", SerializationType(true));
    map.emplace(L"DriverMajorVersion", SerializationType(std::uint8_t{2}));
    map.emplace(L"DriverMinorVersion", SerializationType(std::uint8_t{5}));
    map.emplace(L"DriverBuildVersion", SerializationType(std::uint8_t{7}));
    map.emplace(L"DriverFixVersion", SerializationType(std::uint8_t{8}));
    // Arrives as VT_I4 although the record's own map gives this property as VT_I2.
    map.emplace(L"NvmVersionOffset", SerializationType(std::int32_t{0x1234}));
    map.emplace(L"NumPorts", SerializationType(std::uint8_t{2}));
    map.emplace(L"DmaPort", SerializationType(std::uint8_t{3}));
    VylWmiQueryInformation record;
    record.LoadFromSerializationMap(map);
    EXPECT_EQ(record.InstanceName, L"PCI\\VEN_1&DEV_2\\3_0");
    EXPECT_TRUE(record.Active);
    EXPECT_EQ(record.DriverMajorVersion, 2);
    EXPECT_EQ(record.DriverMinorVersion, 5);
    EXPECT_EQ(record.DriverBuildVersion, 7);
    EXPECT_EQ(record.DriverFixVersion, 8);
    EXPECT_EQ(record.NvmVersionOffset, 0x1234);
    EXPECT_EQ(record.NumPorts, 2);
    EXPECT_EQ(record.DmaPort, 3);

    // Its own map loads back, and a missing property changes nothing.
    VylWmiQueryInformation again;
    // This round trip feeds the loader the VT_I2 form, so it has to accept both types for
    // NvmVersionOffset.
    again.LoadFromSerializationMap(record.GetSerializationMap());
    EXPECT_EQ(again.NvmVersionOffset, 0x1234);
    EXPECT_EQ(again.DmaPort, 3);
    map.erase(L"DmaPort");
    VylWmiQueryInformation partial;
    EXPECT_THROW(partial.LoadFromSerializationMap(map), std::out_of_range);
    // The other eight properties were there and valid, yet nothing was stored: the properties are
    // read before the first field is set.
    EXPECT_EQ(partial.InstanceName, L"");
    EXPECT_EQ(partial.DriverMajorVersion, 0);
}

TEST_F(DriverRecordsTest, ApproveP2PLaysEveryWordLeastSignificantByteFirst) {
    VylWmiApproveP2P record(0x0000000B'0000A201ull, {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D},
                            {0xAABBCCDD, 1, 2}, 1, 3);
    EXPECT_EQ(testwire::ByteArrayContents(record.LocalRouteString.get()),
              (std::vector<BYTE>{1, 0xA2, 0, 0, 11, 0, 0, 0}));
    EXPECT_EQ(testwire::ByteArrayContents(record.LocalUniqueID.get()),
              (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    // Fewer than four words: the rest stays zero.
    EXPECT_EQ(testwire::ByteArrayContents(record.RemoteUniqueID.get()),
              (std::vector<BYTE>{0xDD, 0xCC, 0xBB, 0xAA, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
    SerializationMap values = record.GetValuesMap();
    EXPECT_EQ(values.at(L"PeerOS")->lVal, 1);
    EXPECT_EQ(values.at(L"LocalDepth")->bVal, 3);

    EXPECT_EQ(ThrownText([] { VylWmiApproveP2P(0, {1, 2, 3, 4, 5}, {}, 0, 0); }), "Out of bound");
    EXPECT_EQ(ThrownText([] { VylWmiApproveP2P(0, {}, {1, 2, 3, 4, 5}, 0, 0); }), "Out of bound");
    EXPECT_THROW(record.LoadFromSerializationMap(values), std::logic_error);
    EXPECT_EQ(ThrownText([&] { record.LoadFromSerializationMap(values); }),
              "The method or operation is not implemented.");
}

// Reads an endpoint-information payload back, independently of the builder.
struct PayloadEntry {
    // Stored in the payload as UTF-16 with a terminating NUL.
    std::u16string name;
    // In the payloads below this is 1 for texts, 4 for the security level and 3 for key bytes.
    std::uint32_t type = 0;
    // The value's bytes as stored. Their number comes from the entry's length field, so texts need
    // no terminator here.
    std::vector<BYTE> data;
};
// One path followed by the entries. The payload has no entry count; the entries run to its end.
struct Payload {
    std::u16string path;
    std::vector<PayloadEntry> entries;
};

// Reads UTF-16 units, low byte first, up to the NUL and moves the position past it: 4B 00 65 00 79
// 00 00 00 gives "Key" and advances it by 8. A text without a terminator throws instead of reading
// beyond the buffer.
std::u16string ReadText(const std::vector<BYTE>& b, size_t& at) {
    std::u16string text;
    while (true) {
        if (at + 2 > b.size()) throw std::runtime_error("text runs past the payload");
        char16_t c = static_cast<char16_t>(b[at] | b[at + 1] << 8);
        at += 2;
        if (c == 0) return text;
        text.push_back(c);
    }
}

std::uint32_t ReadDword(const std::vector<BYTE>& b, size_t& at) {
    if (at + 4 > b.size()) throw std::runtime_error("number runs past the payload");
    // The top byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted
    // by 24 would not fit a signed int. The bytes 04 03 02 01 give 0x01020304.
    std::uint32_t v = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
    at += 4;
    return v;
}

// Reads the path, then name, type, length and data of each entry until the bytes are used up.
// Stray bytes at the end would be taken for another entry and either throw or change the entry
// count, so a clean parse also checks the payload's size.
Payload Parse(const std::vector<BYTE>& b) {
    Payload p;
    size_t at = 0;
    p.path = ReadText(b, at);
    while (at < b.size()) {
        PayloadEntry e;
        e.name = ReadText(b, at);
        e.type = ReadDword(b, at);
        std::uint32_t length = ReadDword(b, at);
        // The length counts bytes, not UTF-16 units, also for texts.
        if (at + length > b.size()) throw std::runtime_error("data runs past the payload");
        e.data.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + length));
        at += length;
        p.entries.push_back(std::move(e));
    }
    return p;
}

// Gives the units low byte first without a NUL, so comparing with it also checks that text values
// are stored unterminated.
std::vector<BYTE> Utf16(const std::u16string& s) {
    std::vector<BYTE> out;
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    return out;
}

// The third word has leading zeros and others have letters, so the expected paths show that each
// word is written as eight lower-case hex digits.
const UniqueID kDevice{0x12345678, 0x9ABCDEF0, 0x00000001, 0xFFFFFFFF};

TEST_F(DriverRecordsTest, AclPayloadHoldsThePathAndTheFiveValues) {
    std::vector<BYTE> key(230);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(i * 7);
    // The vendor comes before the model here, while the payload lists the model first; the
    // different letters would expose a swap.
    AclDevice device(kDevice, L"V", L"M", L"PC", 0x01020304, DeviceKey(key));
    VylWmiEndpointInformation record;
    record.BuildAclPayload(device);
    // The path is 43 characters and a NUL, 44 units or 88 bytes. The texts "M", "V" and "PC" take
    // 4 units, 8 bytes. The fixed 164 are the five names with their NULs (60 units, 120 bytes),
    // five type and length pairs (40) and the security level (4). With the 230 key bytes that
    // makes 490.
    EXPECT_EQ(record.InformationLength, 2 * 44 + 2 * 4 + 230 + 164);
    auto bytes = testwire::ByteArrayContents(record.Information.get());
    ASSERT_EQ(bytes.size(), 490u);
    Payload p = Parse(bytes);
    EXPECT_EQ(p.path, u"Devices\\12345678:9abcdef0:00000001:ffffffff");
    ASSERT_EQ(p.entries.size(), 5u);
    // The order matters as well as the content, since the loop compares entry by entry.
    const std::vector<std::tuple<std::u16string, std::uint32_t, std::vector<BYTE>>> expected = {
        {u"ModelName", 1, Utf16(u"M")},
        {u"VendorName", 1, Utf16(u"V")},
        {u"ComputerName", 1, Utf16(u"PC")},
        {u"ApprovedSecurityLevel", 4, {4, 3, 2, 1}},
        {u"Key", 3, key},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.entries[i].name, std::get<0>(expected[i]));
        EXPECT_EQ(p.entries[i].type, std::get<1>(expected[i]));
        EXPECT_EQ(p.entries[i].data, std::get<2>(expected[i]));
    }
    // The map must show the built length, not the one the record had before.
    EXPECT_EQ(record.GetValuesMap().at(L"InformationLength")->lVal, 490);
}

TEST_F(DriverRecordsTest, AclPayloadCountsUtf16UnitsAndAllowsEmptyTextsAndKey) {
    // One character outside the basic plane takes two UTF-16 units.
    AclDevice device(kDevice, L"", L"\U0001F600", L"", 1, DeviceKey());
    VylWmiEndpointInformation record;
    record.BuildAclPayload(device);
    // The character takes 4 bytes as a surrogate pair: 88 + 4 + 0 + 164 = 256. Counting wide
    // characters where wchar_t has 32 bits would give 1 instead of 2 and make the array too short.
    EXPECT_EQ(record.InformationLength, 2 * 44 + 2 * 2 + 0 + 164);
    Payload p = Parse(testwire::ByteArrayContents(record.Information.get()));
    // Empty texts and an empty key still get their entries, with length 0, so the number and order
    // of entries do not depend on the values.
    ASSERT_EQ(p.entries.size(), 5u);
    EXPECT_EQ(p.entries[0].data, Utf16(u"\U0001F600"));
    EXPECT_TRUE(p.entries[1].data.empty());
    EXPECT_TRUE(p.entries[4].data.empty());
}

TEST_F(DriverRecordsTest, PeerKeyPayloadIsTheComputersPathAndTheKey) {
    std::vector<BYTE> key(230, 0x5A);
    RemoteComputerKey peer(kDevice, key);
    VylWmiEndpointInformation record;
    record.BuildRemoteComputerKeyPayload(peer);
    // "Computers\" is two characters longer than "Devices\", so the path takes 46 units, 92 bytes.
    // The 16 are the name "Key" with its NUL (8), the type (4) and the length (4): 92 + 230 + 16 =
    // 338.
    EXPECT_EQ(record.InformationLength, 2 * 46 + 230 + 16);
    Payload p = Parse(testwire::ByteArrayContents(record.Information.get()));
    EXPECT_EQ(p.path, u"Computers\\12345678:9abcdef0:00000001:ffffffff");
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.entries[0].name, u"Key");
    EXPECT_EQ(p.entries[0].type, 3u);
    EXPECT_EQ(p.entries[0].data, key);

    // Loading does nothing.
    record.LoadFromSerializationMap({});
    // The empty map neither throws nor clears the payload that was built, unlike the loaders
    // above, which refuse a missing property.
    EXPECT_EQ(record.InformationLength, 338);
}

}  // namespace
