// The simulated PC's hardware record in the machine's directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Hardware.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;

// Saves a filled hardware record, reads it back as a later run and as another machine, and feeds
// the loader broken lines. Each test gets an empty directory named after the process id, which
// also backs the simulated machine, so the record and the master keys that seal it lie together.
// TearDown switches to a machine without that directory before deleting it.
class HardwareRecord : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vylsim-hardware-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        platform::testing::FreshMachine(dir);
        hw.chains[0] = {"dock", "display"};
        hw.peers[1] = "studio";
        // The bytes run A0, A1, A2 and so on, a pattern the sealing test can search for both raw
        // and as hex text.
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
        hw.keys["dock"] = key;
        hw.firmware = 2;
        hw.nvm = {0x10, 0xFF, 0x02};
        hw.policy = vylsim::Hardware::Policy{false, true, false};
    }
    void TearDown() override {
        platform::testing::FreshMachine();
        fs::remove_all(dir);
    }
    std::string File() const {
        std::ifstream in(dir / "hardware", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
    vylsim::Hardware hw;
    sim::xlbus::Block32 key{};
};

TEST_F(HardwareRecord, StaysWithTheMachineWithItsKeysSealed) {
    std::string error;
    ASSERT_TRUE(vylsim::SaveHardware(dir, hw, error)) << error;
    const std::string text = File();
    EXPECT_EQ(std::search(text.begin(), text.end(), key.begin(), key.end()), text.end());
    EXPECT_EQ(text.find("a0a1a2a3"), std::string::npos) << text;
    // Masking with the group and other bits leaves nothing only if the owner alone has rights on
    // the file.
    EXPECT_EQ(fs::status(dir / "hardware").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    // The same machine in a later run reads it back.
    platform::testing::FreshMachine(dir);
    auto loaded = vylsim::LoadHardware(dir, error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(*loaded, hw);

    // Another machine holds other master keys: its keys do not unseal there.
    const fs::path other = dir / "other";
    fs::create_directories(other);
    fs::copy_file(dir / "hardware", other / "hardware");
    platform::testing::FreshMachine(other);
    EXPECT_FALSE(vylsim::LoadHardware(other, error));
    EXPECT_NE(error.find("is damaged"), std::string::npos) << error;
}

TEST_F(HardwareRecord, ADamagedRecordIsRefusedWithItsLine) {
    std::string error;
    // A missing file is no error: the result holds a default Hardware, unlike the empty result for
    // a damaged one.
    EXPECT_EQ(vylsim::LoadHardware(dir, error), vylsim::Hardware{});  // none yet
    for (const char* line : {"device 0", "peer x studio", "key dock 0102", "firmware 300", "nvm 0g",
                             "policy 1 2 0", "plug 0 dock", "device 0 dock extra"}) {
        SCOPED_TRACE(line);
        std::ofstream(dir / "hardware") << "device 0 dock\n" << line << '\n';
        // Without this, the message of the previous case could satisfy the check below.
        error.clear();
        EXPECT_FALSE(vylsim::LoadHardware(dir, error));
        EXPECT_NE(error.find("line 2 of the machine's hardware"), std::string::npos) << error;
    }
}

}  // namespace
