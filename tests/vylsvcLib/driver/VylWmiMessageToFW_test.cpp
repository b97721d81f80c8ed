/*
 * Checks how a firmware message in host form becomes the byte array of the driver's WMI record.
 * SetMessage takes the dwords with a spare one at the end, stores them big-endian with a checksum
 * in the spare place and records the length. The tests read the record back byte by byte, through
 * the simulator's decoder and through the service's own conversion. A call that fails must leave
 * both the record and the caller's buffer as they were.
 */
#include "driver/VylWmiMessageToFW.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "driver/FirmwareMessages.h"
#include "core/Utils.h"
#include "common/firmware_wire.h"
#include "common/trace_recorder.h"
#include "platform/errors.h"
#include "platform/testing.h"
#include "xlbus/FirmwareCodec.h"

namespace {

std::vector<BYTE> HostForm(const std::vector<DWORD>& words) {
    std::vector<BYTE> out(4 * words.size());
    for (size_t i = 0; i < words.size(); ++i) firmware::WriteDword(out.data() + 4 * i, words[i]);
    return out;
}

class SetMessageTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::FreshMachine(); }
    VylWmiMessageToFW record;
};

TEST_F(SetMessageTest, WritesBigEndianWordsAndTheChecksumAndLeavesTheBufferAlone) {
    // The length of 16 counts the spare dword, so the payload is the first 12 bytes and 0xDEADBEEF
    // gives way to the checksum.
    auto buffer = HostForm({1, 0, 2, 0xDEADBEEF});  // the last word's content does not matter
    const auto before = buffer;
    record.SetMessage(buffer.data(), 16);
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(record.MessageLength, 16);
    auto wire = testwire::ByteArrayContents(record.Message.get());
    const std::vector<BYTE> payload = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
    ASSERT_EQ(wire.size(), 16u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire.begin()));
    // The checksum is taken over the bytes in wire order, after the swap, and is itself stored
    // with its high byte first.
    std::uint32_t crc = sim::xlbus::Crc32c(payload.data(), payload.size());
    EXPECT_EQ(wire[12], crc >> 24);
    EXPECT_EQ(wire[13], (crc >> 16) & 0xFF);
    EXPECT_EQ(wire[14], (crc >> 8) & 0xFF);
    EXPECT_EQ(wire[15], crc & 0xFF);
}

TEST_F(SetMessageTest, TheSimulatorDecodesWhatItSends) {
    // An approve command as the command sender builds it.
    std::vector<DWORD> words = {4, 0x11, 0x22, 0x33, 0x44, 0x0201, 0};
    auto buffer = HostForm(words);
    record.SetMessage(buffer.data(), static_cast<int>(buffer.size()));
    auto decoded = sim::xlbus::DecodeWire(testwire::ByteArrayContents(record.Message.get()));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    // Seven dwords went in and six come out, because the decoder has checked and removed the last
    // one.
    EXPECT_EQ(decoded.payload, (sim::xlbus::Words{4, 0x11, 0x22, 0x33, 0x44, 0x0201}));
    std::string error;
    auto command = sim::xlbus::DecodeFirmwareCommand(decoded.payload, error);
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->code, 4);
    EXPECT_EQ(command->device, (sim::xlbus::UniqueId{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(command->route, 0x0201);
    // And the service's reading of the same bytes gives the host form back.
    auto host = SafeArrayToByteArray(record.Message.get());
    // The last four bytes differ by design, the checksum in one and the zero placeholder in the
    // other, so both are cut before the comparison.
    host.resize(host.size() - 4);
    buffer.resize(buffer.size() - 4);
    EXPECT_EQ(host, buffer);
}

TEST_F(SetMessageTest, BadLengthsLeaveTheRecordAndTheBufferUntouched) {
    auto first = HostForm({7, 0, 0});
    record.SetMessage(first.data(), 12);
    auto wireBefore = testwire::ByteArrayContents(record.Message.get());
    TraceRecorder rec;
    auto buffer = HostForm({1, 2, 3, 4});
    const auto before = buffer;
    // 6, 10, 15 and -1 are not multiples of 4 and each log the swap error, which makes the four
    // lines counted below. 0, 4 and -4 are multiples of 4 and are refused without that line, as
    // they leave no room for a payload dword beside the checksum.
    for (int length : {0, 4, -4, 6, 10, 15, -1}) {
        EXPECT_THROW(record.SetMessage(buffer.data(), length), std::exception) << length;
        EXPECT_EQ(record.MessageLength, 12);
        EXPECT_EQ(testwire::ByteArrayContents(record.Message.get()), wireBefore);
        EXPECT_EQ(buffer, before);
    }
    EXPECT_EQ(rec.Count(TRACE_LEVEL_ERROR, "Utils", "ArrayDwordSwap",
                        "Trying to swap array of size that is not a multiple of 4!"),
              4u)
        << rec.Dump();
    EXPECT_THROW(record.SetMessage(nullptr, 8), std::invalid_argument);
}

TEST_F(SetMessageTest, ArrayAccessFailureIsLoggedAndNothingChanges) {
    auto buffer = HostForm({1, 2, 0});
    TraceRecorder rec;
    // The fault is used up by the first call, so the same buffer goes through on the second.
    platform::CurrentMachine().faults().Inject("SafeArrayAccessData", E_FAIL, 1);
    EXPECT_THROW(record.SetMessage(buffer.data(), 12), std::runtime_error);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "Utils", "InitSafeArray", "Failed zeroing the safe array"));
    EXPECT_EQ(record.MessageLength, 0);
    EXPECT_FALSE(record.Message);

    // The record still takes the next message.
    record.SetMessage(buffer.data(), 12);
    EXPECT_EQ(record.MessageLength, 12);
}

TEST_F(SetMessageTest, SecondCallReplacesTheMessage) {
    auto a = HostForm({1, 0});
    auto b = HostForm({2, 3, 0});
    record.SetMessage(a.data(), 8);
    // Longer than the first message, so both the length and the contents have to be replaced.
    record.SetMessage(b.data(), 12);
    EXPECT_EQ(record.MessageLength, 12);
    auto decoded = sim::xlbus::DecodeWire(testwire::ByteArrayContents(record.Message.get()));
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.payload, (sim::xlbus::Words{2, 3}));
}

}  // namespace
