#include "persistence/SerializationType.h"

#include <gtest/gtest.h>

#include "common/trace_recorder.h"
#include "persistence/ThrownText.h"
#include "platform/testing.h"

namespace {

class SerializationTypeTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::FreshMachine(); }
};

TEST_F(SerializationTypeTest, TypeCodesAndText) {
    BSTR none = nullptr;
    // In COM a null BSTR stands for an empty string, so this variant must read as text of length
    // zero.
    platform::Variant nullText;
    nullText.get()->vt = VT_BSTR;
    nullText.get()->bstrVal = none;
    // Integers are printed as unsigned at their own width: -1 gives 4294967295 from 32 bits and
    // 65535 from 16.
    const struct {
        SerializationType value;
        int code;
        const wchar_t* text;
    } cases[] = {
        {SerializationType(std::wstring_view(L"abc")), 0, L"abc"},
        {SerializationType(nullText), 0, L""},
        {SerializationType::FromBytes({1, 2, 3}), 1, L"Safe array wstring"},
        {SerializationType(std::int32_t{-1}), 2, L"4294967295"},
        {SerializationType(std::int16_t{-1}), 3, L"65535"},
        {SerializationType(std::uint8_t{200}), 4, L"200"},
        {SerializationType(true), 5, L"True"},
        {SerializationType(false), 5, L"False"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.GetType(), c.code) << c.code;
        EXPECT_EQ(c.value.ToWstring(), c.text) << c.code;
    }
    TraceRecorder rec;
    // A double is a valid variant but has no type code in this class.
    SerializationType real(2.5);
    EXPECT_EQ(ThrownText([&] { real.GetType(); }), "SerializationType contains unknown type");
    EXPECT_EQ(ThrownText([&] { real.ToWstring(); }), "SerializationType contains unknown type");
    // The count is two because the failure in ToWstring is traced under GetType as well.
    EXPECT_EQ(rec.Count(TRACE_LEVEL_ERROR, "SerializationType", "SerializationType::GetType",
                        "SerializationType contains unknown type"),
              2u)
        << rec.Dump();
}

TEST_F(SerializationTypeTest, BytesRoundTripAndCopiesAreDeep) {
    std::vector<BYTE> bytes = {0, 1, 0xFE, 0xFF};
    SerializationType a = SerializationType::FromBytes(bytes);
    SerializationType b = a;
    // Each copy needs its own array, or a change to one value would show in the other.
    EXPECT_NE(a->parray, b->parray);
    EXPECT_EQ(b.ToBytes(), bytes);
    EXPECT_EQ(SerializationType::FromBytes({}).ToBytes(), std::vector<BYTE>{});
    EXPECT_FALSE(ThrownText([] { SerializationType(std::int32_t{1}).ToBytes(); }).empty());
}

TEST_F(SerializationTypeTest, ByteArrayToSafeArrayStaysInBounds) {
    TraceRecorder rec;
    std::vector<BYTE> src(33);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<BYTE>(i + 1);
    platform::SafeArrayPtr array(SafeArrayCreateVector(VT_UI1, 0, 32));
    EXPECT_EQ(ByteArrayToSafeArray(array.get(), src.data(), 32, 0), 32);
    EXPECT_EQ(ThrownText([&] { ByteArrayToSafeArray(array.get(), src.data(), 33, 0); }), "Out of bound");
    EXPECT_EQ(ThrownText([&] { ByteArrayToSafeArray(array.get(), src.data(), 4, 30); }), "Out of bound");
    EXPECT_EQ(ThrownText([&] { ByteArrayToSafeArray(array.get(), src.data(), 1, -1); }), "Out of bound");
    EXPECT_EQ(ByteArrayToSafeArray(array.get(), src.data() + 28, 4, 28), 32);
    EXPECT_EQ(rec.Count(TRACE_LEVEL_ERROR, "Utils", "ByteArrayToSafeArray", "Out of bound"), 3u)
        << rec.Dump();
    SerializationType value{platform::Variant(std::move(array))};
    std::vector<BYTE> back = value.ToBytes();
    EXPECT_EQ(std::vector<BYTE>(back.begin(), back.begin() + 28),
              std::vector<BYTE>(src.begin(), src.begin() + 28));
    EXPECT_EQ(std::vector<BYTE>(back.begin() + 28, back.end()),
              std::vector<BYTE>(src.begin() + 28, src.begin() + 32));
}

TEST_F(SerializationTypeTest, JoiningKeepsTheKeyEntry) {
    SerializationMap keys{{L"InstanceName", SerializationType(std::wstring_view(L"key"))}};
    SerializationMap values{{L"InstanceName", SerializationType(std::wstring_view(L"value"))},
                            {L"CertifiedOnly", SerializationType(true)}};
    SerializationMap joined = JoinKeysAndValues(keys, values);
    // InstanceName is in both maps, so three entries join into two, and the one from the keys
    // wins.
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_EQ(joined.at(L"InstanceName").ToWstring(), L"key");
    EXPECT_EQ(joined.at(L"CertifiedOnly").ToWstring(), L"True");
}

}  // namespace
