#include "keys/CryptUtl.h"

#include <gtest/gtest.h>

#include "keys/AclDevice.h"
#include "keys/DeviceKey.h"
#include "common/trace_recorder.h"
#include "persistence/ThrownText.h"
#include "platform/crypt.h"
#include "platform/testing.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Sealed(const Bytes& raw) {
    SecureBuffer out;
    EXPECT_TRUE(CryptUtl::EncryptDecryptBuffer(raw, out, true));
    return Bytes(out.begin(), out.end());
}

Bytes Counting(BYTE from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(from + i);
    return b;
}

class CryptUtlTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
    }
};

TEST_F(CryptUtlTest, ProtectionRoundTripAndFailureKeepsTheOutput) {
    auto& faults = platform::CurrentMachine().faults();
    faults.CountCalls("CryptProtectData");
    SecureBuffer out = {7, 7};
    EXPECT_TRUE(CryptUtl::EncryptDecryptBuffer(Bytes{}, out, true));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(faults.Calls("CryptProtectData"), 0);

    Bytes raw = Counting(1, 32);
    Bytes sealed = Sealed(raw);
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 8), (Bytes{1, 0, 0, 0, 0xD0, 0x8C, 0x9D, 0xDF}));
    SecureBuffer back;
    ASSERT_TRUE(CryptUtl::EncryptDecryptBuffer(sealed, back, false));
    EXPECT_EQ(Bytes(back.begin(), back.end()), raw);

    faults.Inject("CryptUnprotectData", NTE_BAD_DATA);
    SecureBuffer kept = {5};
    EXPECT_FALSE(CryptUtl::EncryptDecryptBuffer(sealed, kept, false));
    EXPECT_EQ(kept, SecureBuffer{5});
}

TEST_F(CryptUtlTest, RandomBuffers) {
    SecureBuffer a = CryptUtl::GenerateRandomBuffer(), b = CryptUtl::GenerateRandomBuffer();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    Bytes key = GenerateDeviceKey();
    SecureBuffer raw;
    ASSERT_TRUE(CryptUtl::EncryptDecryptBuffer(key, raw, false));
    EXPECT_EQ(raw.size(), 32u);

    auto& faults = platform::CurrentMachine().faults();
    TraceRecorder rec;
    faults.Inject("BCryptOpenAlgorithmProvider", STATUS_NOT_FOUND, 1, L"RNG");
    EXPECT_EQ(ThrownText([] { CryptUtl::GenerateRandomBuffer(); }),
              "Failed opening bcrypt algorithm provider");
    faults.Inject("BCryptGenRandom", STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ThrownText([] { CryptUtl::GenerateRandomBuffer(); }),
              "Failed generating buffer (random number)");
    EXPECT_TRUE(rec.Lines().empty()) << rec.Dump();
    faults.Inject("CryptProtectData", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ThrownText([] { GenerateDeviceKey(); }), "Buffer encryption failed");
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "CryptUtils", "CryptUtl::GenerateRandomEncryptedBuffer",
                        "Buffer encryption failed"));
}

TEST_F(CryptUtlTest, ChallengeResponseIsHmacSha256UnderTheRawKey) {
    // Values computed independently of this code.
    const struct {
        Bytes key, challenge;
        const char* response;
    } vectors[] = {
        {Counting(0, 32), Counting(32, 32),
         "62215de7bddcea7e2c4047ff6bb94f8d18262fc8b3f3648134bb7d44158ff84d"},
        {Bytes(32, 0xaa), Bytes(32, 0xdd),
         "be91ccc0ccd339b7bc6ec6315f2cc1606c8181971154907925222d9777a6daec"},
    };
    for (const auto& v : vectors) {
        Bytes key = Sealed(v.key);
        Bytes expected = FromHex(v.response);
        EXPECT_EQ(CryptUtl::CalculateChallengeResponse(key, v.challenge, 32), expected);
        EXPECT_TRUE(CryptUtl::ValidateChallengeResponse(key, v.challenge, expected));
        for (size_t i = 0; i < expected.size(); ++i) {
            Bytes flipped = expected;
            flipped[i] ^= 0x80;
            EXPECT_FALSE(CryptUtl::ValidateChallengeResponse(key, v.challenge, flipped)) << i;
        }
    }
}

TEST_F(CryptUtlTest, ShortKeysChallengesAndResponsesNeverValidate) {
    TraceRecorder rec;
    Bytes challenge = Counting(32, 32);
    // An RFC 4231 key (20 bytes) and an empty key: HMAC is defined for them, the check refuses them.
    for (const Bytes& raw : {Bytes(20, 0x0b), Bytes{}, Counting(0, 31), Counting(0, 33)}) {
        Bytes key = raw.empty() ? Bytes{} : Sealed(raw);
        EXPECT_EQ(ThrownText([&] { CryptUtl::CalculateChallengeResponse(key, challenge, 32); }),
                  "Failed creating hash")
            << raw.size();
        EXPECT_FALSE(CryptUtl::ValidateChallengeResponse(key, challenge, Bytes(32, 0))) << raw.size();
    }
    Bytes key = Sealed(Counting(0, 32));
    EXPECT_EQ(ThrownText([&] { CryptUtl::CalculateChallengeResponse(key, Counting(0, 16), 32); }),
              "Failed creating hash");
    Bytes right = CryptUtl::CalculateChallengeResponse(key, challenge, 32);
    for (size_t n : {31u, 33u}) {
        Bytes response = right;
        response.resize(n);
        EXPECT_FALSE(CryptUtl::ValidateChallengeResponse(key, challenge, response)) << n;
    }
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_WARNING, "CryptUtils", "CryptUtl::ValidateChallengeResponse",
                        "Exception while validating challenge response (Key decryption failed)"));
    // Another account cannot use the service's key.
    platform::ImpersonationScope other(platform::MakeImpersonationToken(
        platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-1-1-1-1001"), true, true),
        SecurityImpersonation));
    EXPECT_FALSE(CryptUtl::ValidateChallengeResponse(key, challenge, right));
}

TEST_F(CryptUtlTest, EachStepsFailureHasItsText) {
    Bytes key = Sealed(Counting(0, 32));
    Bytes challenge = Counting(32, 32);
    const struct {
        const char* fault;
        std::int64_t error;
        const char* text;
        bool logged;
    } cases[] = {
        {"BCryptOpenAlgorithmProvider", STATUS_NOT_FOUND, "Failed opening bcrypt algorithm provider", false},
        {"BCryptGetProperty", STATUS_NOT_SUPPORTED,
         "Failed getting property from the bcrypt algorithm provider", false},
        {"CryptUnprotectData", NTE_BAD_DATA, "Failed to decrypt the key buffer", true},
        {"BCryptCreateHash", STATUS_NO_MEMORY, "Failed creating hash", false},
        {"BCryptHashData", STATUS_UNSUCCESSFUL, "Failed creating hash", false},
        {"BCryptFinishHash", STATUS_UNSUCCESSFUL, "Failed creating hash", false},
    };
    for (const auto& c : cases) {
        TraceRecorder rec;
        platform::CurrentMachine().faults().Inject(c.fault, c.error);
        EXPECT_EQ(ThrownText([&] { CryptUtl::CalculateChallengeResponse(key, challenge, 32); }), c.text)
            << c.fault;
        EXPECT_EQ(rec.HasText(c.text), c.logged) << c.fault;
    }
    EXPECT_EQ(ThrownText([&] { CryptUtl::CalculateChallengeResponse(key, challenge, 16); }),
              "Failed creating hash");
}

TEST_F(CryptUtlTest, DeviceKeyOnlyUnprotectsDpapiBlobs) {
    const Bytes bytes = Counting(9, 32);
    SecureBuffer raw(bytes.begin(), bytes.end());
    DeviceKey key(raw);
    EXPECT_NE(key.GetProtectedKey(), Bytes(raw.begin(), raw.end()));
    SecureBuffer back;
    key.getDecryptedKey(back);
    EXPECT_EQ(back, raw);

    TraceRecorder rec;
    Bytes notEncrypted(40, 0);
    notEncrypted[0] = 2;
    const struct {
        Bytes stored;
        const char* text;
    } cases[] = {
        {Bytes(5, 1), "The key is not encrypted and therefore connot be decrypted"},
        {notEncrypted, "The key is not encrypted and therefore connot be decrypted"},
        {Bytes{}, "Key decryption failed"},
        {Bytes{1, 0, 0, 0, 0xD0, 0x8C, 0x9D, 0xDF}, "Key decryption failed"},
    };
    for (const auto& c : cases) {
        SecureBuffer out;
        EXPECT_EQ(ThrownText([&] { DeviceKey(c.stored).getDecryptedKey(out); }), c.text);
        EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "DeviceKey", "DeviceKey::getDecryptedKey", c.text));
    }
    platform::CurrentMachine().faults().Inject("CryptProtectData", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ThrownText([&] { DeviceKey{raw}; }), "Key encryption failed");
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "DeviceKey", "DeviceKey::DeviceKey", "Key encryption failed"));
}

TEST_F(CryptUtlTest, AclRecordMapRoundTrip) {
    UniqueID id{0x1234, 0xABCD};
    DeviceKey key(GenerateDeviceKey());
    AclDevice record(id, L"Vendor", L"Model", L"", 2, key);
    EXPECT_EQ(record.GetInstanceName(), L"Devices\\" + id.ToString());
    EXPECT_TRUE(record.GetValuesMap().empty());
    EXPECT_TRUE(record.GetKeysMap().empty());
    SerializationMap map = record.GetSerializationMap();
    ASSERT_EQ(map.size(), 5u);
    EXPECT_EQ(map.at(L"ApprovedSecurityLevel").GetType(), kSerializedInt32);
    EXPECT_EQ(map.at(L"Key").GetType(), kSerializedByteArray);
    AclDevice loaded;
    loaded.LoadFromSerializationMap(map);
    EXPECT_EQ(loaded.GetVendorName(), L"Vendor");
    EXPECT_EQ(loaded.GetModelName(), L"Model");
    EXPECT_EQ(loaded.GetApprovedSecurityLevel(), 2u);
    EXPECT_EQ(loaded.GetKey(), key);
    map.erase(L"Key");
    EXPECT_EQ(ThrownText([&] { AclDevice().LoadFromSerializationMap(map); }), "invalid map<K, T> key");
}

}  // namespace
