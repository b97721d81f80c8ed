// The configuration-register requests and the NVM mailbox command words, checked against the
// simulator's own decoder.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "driver/FirmwareCommands.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace sx = sim::xlbus;

TEST(ConfigurationRegisters, RequestsCarryRegisterLengthAndDmaPort) {
    const std::vector<std::uint32_t> data(16, 0xA5A5A5A5);
    struct Case {
        const char* name;
        std::vector<std::uint32_t> request;
        std::uint32_t length;
        std::uint32_t pdf;
        unsigned offset, words;
    } cases[] = {
        {"16 words to the data register",
         _WRITE_CONFIGURATION_REGISTERS_REQUEST::Build(5, NVM_DATA_REGISTER, data),
         _WRITE_CONFIGURATION_REGISTERS_REQUEST::Length(16), 2, 0x3F, 16},
        {"read of the command register",
         _READ_CONFIGURATION_REGISTERS_REQUEST::Build(5, NVM_MAILBOX_COMMAND_REGISTER),
         _READ_CONFIGURATION_REGISTERS_REQUEST::kLength, 1, 0x4F, 1},
    };
    EXPECT_EQ(cases[0].length, 80u);
    EXPECT_EQ(cases[1].length, 16u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(4 * c.request.size(), c.length);
        EXPECT_EQ(c.request[2], c.offset | c.words << 13 | 5u << 19 | 1u << 25 | 1u << 27);
        // As the driver's side sees it: the payload is every word but the checksum.
        std::string error;
        auto decoded =
            sx::DecodeConfigurationRequest(c.pdf, sx::Words(c.request.begin(), c.request.end() - 1), error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_EQ(decoded->route, 0u);
        EXPECT_EQ(decoded->offset, c.offset);
        EXPECT_EQ(decoded->length, c.words);
        EXPECT_EQ(decoded->port, 5u);
        if (c.pdf == 2) {
            EXPECT_EQ(decoded->data, data);
        }
    }
    // The power cycle goes to the command register of the port's low six bits.
    const std::uint32_t command = NVM_POWER_CYCLE_COMMAND;
    EXPECT_EQ(
        _WRITE_CONFIGURATION_REGISTERS_REQUEST::Build(0x45, NVM_MAILBOX_COMMAND_REGISTER, {&command, 1})[2] >>
                19 &
            0x3F,
        5u);
    EXPECT_EQ(_WRITE_CONFIGURATION_REGISTERS_REQUEST::Length(1), 20u);
    // The data register holds 16 words at most.
    EXPECT_THROW(
        _WRITE_CONFIGURATION_REGISTERS_REQUEST::Build(5, NVM_DATA_REGISTER, std::vector<std::uint32_t>(17)),
        std::invalid_argument);
    EXPECT_THROW(_WRITE_CONFIGURATION_REGISTERS_REQUEST::Build(5, NVM_DATA_REGISTER, {}),
                 std::invalid_argument);
}

TEST(ConfigurationRegisters, MailboxCommandWords) {
    struct Case {
        const char* name;
        std::uint32_t word;
        std::uint32_t expected;
    } cases[] = {
        // pending, bit 1 clear, word address in bits 2-23, count - 1 in bits 24-27, operation 0
        {"16 image words at 0x100", NvmWriteBlockCommand(0x100, true, 16), 0x0F000401},
        {"one image word at 0", NvmWriteBlockCommand(0, true, 1), 0x00000001},
        {"a CSS header block", NvmWriteBlockCommand(NVM_CSS_HEADER_ADDRESS, false, 16), 0x0FFFFFFF},
        // operation 2, word address 0x401, one word
        {"read of 1 byte at 0x1006", NvmReadCommand(0x1006, 1), 0x21001005},
        {"read of 4 bytes at 0x1003 spans two words", NvmReadCommand(0x1003, 4), 0x22001001},
        {"authenticate", NVM_AUTHENTICATE_COMMAND, 0x10000001},
        {"power cycle", NVM_POWER_CYCLE_COMMAND, 0x40000001},
    };
    for (const auto& c : cases) EXPECT_EQ(c.word, c.expected) << c.name;
}

}  // namespace
