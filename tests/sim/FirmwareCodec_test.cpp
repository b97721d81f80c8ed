/*
 * Pins down the byte and bit layout of the firmware messages by encoding known words, decoding
 * them again and breaking one rule at a time. Payloads are lists of 32-bit words; Encode turns
 * them into big-endian bytes with a trailing CRC-32C, and DecodeWire checks and reverses that. The
 * command, configuration and XDomain decoders then work on words, without the checksum. When they
 * refuse input they return an empty result and describe the reason in the error string.
 */
#include "xlbus/FirmwareCodec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace xl = sim::xlbus;

TEST(SimCodec, Crc32cCheckValue) {
    const std::string digits = "123456789";
    // This is the published check value of CRC-32C for the digits 1 to 9, so it ties the
    // implementation to the standard and not just to itself.
    EXPECT_EQ(xl::Crc32c(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0xE3069283u);
    EXPECT_EQ(xl::Crc32c(nullptr, 0), 0u);
}

TEST(SimCodec, EncodeWritesWordsBigEndianThenTheirChecksum) {
    auto wire = xl::Encode({1, 0, 2});
    // Three payload words and one checksum word make 16 bytes.
    ASSERT_EQ(wire.size(), 16u);
    EXPECT_EQ(xl::Bytes(wire.begin(), wire.begin() + 12), (xl::Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
    std::uint32_t crc = xl::Crc32c(wire.data(), 12);
    EXPECT_EQ(wire[12], crc >> 24);
    EXPECT_EQ(wire[15], crc & 0xFF);
    auto decoded = xl::DecodeWire(wire);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.payload, (xl::Words{1, 0, 2}));
    EXPECT_EQ(decoded.checksum, crc);
}

TEST(SimCodec, DecodeWireRefusesBadLengthsAndChecksums) {
    EXPECT_FALSE(xl::DecodeWire({}).ok);
    // Four zero bytes would pass as a checksum of nothing, since the CRC of empty input is 0. The
    // length rule has to refuse them: at least one payload word is required. Ten bytes fail
    // because they are not whole words.
    EXPECT_FALSE(xl::DecodeWire(xl::Bytes(4)).ok);
    EXPECT_FALSE(xl::DecodeWire(xl::Bytes(10)).ok);
    auto wire = xl::Encode({0x01020304});
    // Flips one bit of the payload, 03 to 13, and leaves the stored checksum as it was.
    wire[2] ^= 0x10;
    auto decoded = xl::DecodeWire(wire);
    EXPECT_FALSE(decoded.ok);
    EXPECT_EQ(decoded.error, "checksum mismatch");
}

TEST(SimCodec, BlocksTravelInMemoryOrder) {
    xl::Block32 challenge{};
    challenge[0] = 1, challenge[1] = 2, challenge[2] = 3, challenge[3] = 4;
    xl::Words w(14, 0);
    w[0] = 5;
    xl::PutBlock(w, 6, challenge);
    // The block's first byte lands in the low end of the word, so 1, 2, 3, 4 becomes 0x04030201.
    // Encode then writes the high byte first, which reverses each group of four on the wire. Word
    // 6 starts at byte 6 * 4 = 24.
    EXPECT_EQ(w[6], 0x04030201u);
    auto wire = xl::Encode(w);
    // Bytes 24-27 of the message on the wire.
    EXPECT_EQ(xl::Bytes(wire.begin() + 24, wire.begin() + 28), (xl::Bytes{4, 3, 2, 1}));
    EXPECT_EQ(xl::GetBlock(w, 6), challenge);
}

TEST(SimCodec, DecodesFirmwareCommands) {
    // An approval is the code, four device id words and the route. It carries no block, unlike the
    // key command below, whose block starts at word 6.
    xl::Words approve = {4, 1, 2, 3, 4, 0xBEEF};
    std::string error;
    auto c = xl::DecodeFirmwareCommand(approve, error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->code, 4);
    EXPECT_EQ(c->device, (xl::UniqueId{1, 2, 3, 4}));
    EXPECT_EQ(c->route, 0xBEEF);
    EXPECT_FALSE(c->block);

    xl::Words key(14, 0);
    key[0] = 6;
    key[6] = 0x44332211;
    c = xl::DecodeFirmwareCommand(key, error);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(c->block);
    EXPECT_EQ((*c->block)[0], 0x11);
    EXPECT_EQ((*c->block)[3], 0x44);

    struct Bad {
        xl::Words words;
        const char* what;
    } bad[] = {{{}, "empty"},
               {{4, 1, 2, 3, 4}, "approve too short"},
               {{5, 1, 2, 3, 4, 0}, "challenge too short"},
               {{4 | 0x100, 1, 2, 3, 4, 0}, "bits above the code"},
               {{4, 1, 2, 3, 4, 0x10000}, "route bits above 15"},
               {{9, 0, 0, 0, 0, 0}, "unknown code"}};
    for (const auto& b : bad) {
        // The string is shared between cases, so it is cleared to make sure each refusal sets its
        // own message.
        error.clear();
        EXPECT_FALSE(xl::DecodeFirmwareCommand(b.words, error)) << b.what;
        EXPECT_FALSE(error.empty()) << b.what;
    }
}

TEST(SimCodec, DecodesConfigurationRequests) {
    // Write of 16 data words to the data register of DMA port 5: 80 bytes.
    xl::Words write = {0, 0, 0x3F | 16u << 13 | 5u << 19 | 1u << 25 | 1u << 27};
    // Three leading words, 16 data words and the checksum make 20 words, or 80 bytes.
    for (std::uint32_t i = 0; i < 16; ++i) write.push_back(i);
    ASSERT_EQ(xl::Encode(write).size(), 80u);
    std::string error;
    auto r = xl::DecodeConfigurationRequest(xl::kPdfWriteConfigurationRegisters, write, error);
    ASSERT_TRUE(r) << error;
    EXPECT_TRUE(r->write);
    // The third word packs the fields: offset from bit 0, length from bit 13, port from bit 19,
    // space from bit 25 and sequence from bit 27.
    EXPECT_EQ(r->offset, 0x3Fu);
    EXPECT_EQ(r->length, 16u);
    EXPECT_EQ(r->port, 5u);
    EXPECT_EQ(r->space, 1u);
    EXPECT_EQ(r->sequence, 1u);
    EXPECT_EQ(r->data.size(), 16u);

    xl::Words read = {0, 0, 0x4F | 1u << 13 | 5u << 19 | 1u << 25 | 1u << 27};
    r = xl::DecodeConfigurationRequest(xl::kPdfReadConfigurationRegisters, read, error);
    ASSERT_TRUE(r) << error;
    EXPECT_FALSE(r->write);
    EXPECT_EQ(r->offset, 0x4Fu);

    // Leaves 15 data words while the length field still says 16.
    write.pop_back();
    EXPECT_FALSE(xl::DecodeConfigurationRequest(xl::kPdfWriteConfigurationRegisters, write, error));
    // For a read, the length says how much is wanted, so the request itself must not carry data.
    read.push_back(0);
    EXPECT_FALSE(xl::DecodeConfigurationRequest(xl::kPdfReadConfigurationRegisters, read, error));
    // Bit 29 lies above the sequence field and must be zero. The last case fails on its PDF value,
    // which is not a configuration request.
    EXPECT_FALSE(xl::DecodeConfigurationRequest(xl::kPdfReadConfigurationRegisters, {0, 0, 1u << 29}, error));
    EXPECT_FALSE(xl::DecodeConfigurationRequest(xl::kPdfSwToFwCommand, {0, 0, 0}, error));
}

TEST(SimCodec, XDomainPacketsRoundTrip) {
    xl::XDomainHeader h{0x0000000200000003ull, 1, 0};
    xl::UniqueId a{1, 2, 3, 4}, b{5, 6, 7, 8};
    std::string error;

    auto req = xl::DecodeXDomainPacket(xl::BuildXdReadRequest(h, a, b, 45), error);
    ASSERT_TRUE(req) << error;
    EXPECT_EQ(req->header.type, xl::kXdPropertiesReadRequest);
    EXPECT_EQ(req->header.route, h.route);
    EXPECT_EQ(req->header.sequence, 1u);
    // The length field counts the words after the first three and leaves out the checksum. This
    // request has 17 words, so 17 - 3 = 14.
    EXPECT_EQ(req->lengthField, 14u);
    EXPECT_EQ(req->source, a);
    EXPECT_EQ(req->destination, b);
    EXPECT_EQ(req->offset, 45u);

    // A response may carry part of the properties: 45 of 57 words here, so the next read would
    // start at offset 45 for the other 12. Its length is 15 fixed words plus 45 data words, 60.
    auto resp = xl::DecodeXDomainPacket(xl::BuildXdReadResponse(h, a, b, 0, 57, 3, xl::Words(45, 9)), error);
    ASSERT_TRUE(resp) << error;
    EXPECT_EQ(resp->lengthField, 60u);
    EXPECT_EQ(resp->totalWords, 57u);
    EXPECT_EQ(resp->generation, 3u);
    EXPECT_EQ(resp->data.size(), 45u);

    EXPECT_EQ(xl::DecodeXDomainPacket(xl::BuildXdChangedNotification(h, a), error)->lengthField, 9u);
    EXPECT_EQ(xl::DecodeXDomainPacket(xl::BuildXdChangedResponse(h), error)->lengthField, 5u);
    EXPECT_EQ(xl::DecodeXDomainPacket(xl::BuildXdErrorResponse(h, 4), error)->errorCode, 4u);
    xl::Block32 k{};
    k[5] = 0x55;
    auto auth = xl::DecodeXDomainPacket(xl::BuildXdAuthentication(h, a, b, 1, k), error);
    ASSERT_TRUE(auth) << error;
    EXPECT_EQ(auth->lengthField, 23u);
    EXPECT_EQ(auth->kind, 1u);
    EXPECT_EQ(auth->payload, k);
    // A length of 23 means 26 words; with the checksum that is 27 words, or 108 bytes.
    EXPECT_EQ(xl::Encode(xl::BuildXdAuthentication(h, a, b, 1, k)).size(), 108u);
}

TEST(SimCodec, XDomainDecodeRefusesMalformedPackets) {
    xl::XDomainHeader h{};
    xl::UniqueId id{};
    std::string error;
    // The cases below each copy this valid packet and change one word, so a refusal can be traced
    // to that change.
    auto req = xl::BuildXdReadRequest(h, id, id, 0);

    auto badLength = req;
    // The packet keeps its 17 words, which calls for 14.
    badLength[2] = 13;
    EXPECT_FALSE(xl::DecodeXDomainPacket(badLength, error));
    auto badUuid = req;
    badUuid[4] ^= 1;
    EXPECT_FALSE(xl::DecodeXDomainPacket(badUuid, error));
    auto reserved = req;
    reserved[2] |= 1u << 8;
    EXPECT_FALSE(xl::DecodeXDomainPacket(reserved, error));
    auto unknown = req;
    unknown[7] = 99;
    EXPECT_FALSE(xl::DecodeXDomainPacket(unknown, error));
    auto offsetHigh = req;
    // Offsets take 16 bits, and this sets the first bit above them.
    offsetHigh[16] = 1u << 16;
    EXPECT_FALSE(xl::DecodeXDomainPacket(offsetHigh, error));
    // The type is at index 7, so a packet of seven words ends just before it.
    EXPECT_FALSE(xl::DecodeXDomainPacket(xl::Words(7, 0), error));
}

}  // namespace
