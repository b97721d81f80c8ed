/*
 * Keeps the simulated PC's hardware as a text record, one item a line, starting with the kind of
 * item and followed by its values. SaveHardware writes the lines from the maps and optionals, and
 * LoadHardware accepts just that form and gives up at the first line that does not fit. Byte
 * strings travel as lower-case hex through Hex and Unhex, and keys also pass through Seal in both
 * directions, so a record can be read back only where DPAPI unseals its blobs.
 */
#include "Hardware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "keys/CryptUtl.h"
#include "platform/security.h"

namespace vylsim {
namespace {

namespace fs = std::filesystem;
constexpr const char* kFileName = "hardware";

// DPAPI under the machine's account, whoever the calling thread impersonates.
bool Seal(const SecureBuffer& in, SecureBuffer& out, bool protect) {
    // The scope lasts until the return, so sealing and unsealing run under the same account. A
    // blob sealed under the calling user's token would not unseal here later.
    platform::ImpersonationScope machine(platform::MakeLocalSystemToken());
    return CryptUtl::EncryptDecryptBuffer(in, out, protect);
}

std::string Hex(const SecureBuffer& bytes) {
    std::string out;
    for (BYTE b : bytes) {
        char t[3];
        std::snprintf(t, sizeof t, "%02x", b);
        out += t;
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Upper-case digits are refused, as Hex writes lower case: "5a" becomes 5 << 4 | 10, which is
    // 0x5A, but "5A" makes the line damaged.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<SecureBuffer> Unhex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    SecureBuffer out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<BYTE>(high << 4 | low));
    }
    return out;
}

bool Name(const std::string& name) {
    return !name.empty() && name.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::optional<Hardware> LoadHardware(const fs::path& directory, std::string& error) {
    Hardware hw;
    const fs::path path = directory / kFileName;
    std::error_code ec;
    if (!fs::exists(path, ec)) return hw;
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the machine's hardware in " + path.string();
        return std::nullopt;
    }
    unsigned number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::istringstream words(line);
        std::string kind, name, sealed;
        unsigned port = 0;
        bool ok = static_cast<bool>(words >> kind);
        if (ok && kind == "device") {
            ok = static_cast<bool>(words >> port >> name) && Name(name);
            if (ok) hw.chains[port].push_back(name);
        } else if (ok && kind == "peer") {
            // One computer to a port: a second "peer" line for the same port damages the record,
            // whereas repeated "device" lines build the chain in order of depth.
            ok = static_cast<bool>(words >> port >> name) && Name(name) && hw.peers.count(port) == 0;
            if (ok) hw.peers[port] = name;
        } else if (ok && kind == "firmware") {
            unsigned version = 0;
            ok = static_cast<bool>(words >> version) && version <= 0xFF && !hw.firmware;
            if (ok) hw.firmware = static_cast<std::uint8_t>(version);
        } else if (ok && kind == "policy") {
            // The flags start at 2, outside the accepted 0 and 1. The line counts only if three
            // values were read, each is 0 or 1, and no policy came before it.
            unsigned uncertified = 2, firstDepth = 2, dockAnyDepth = 2;
            ok = static_cast<bool>(words >> uncertified >> firstDepth >> dockAnyDepth) && uncertified < 2 &&
                 firstDepth < 2 && dockAnyDepth < 2 && !hw.policy;
            if (ok) hw.policy = Hardware::Policy{uncertified == 1, firstDepth == 1, dockAnyDepth == 1};
        } else if (ok && kind == "nvm") {
            std::optional<SecureBuffer> bytes = words >> sealed ? Unhex(sealed) : std::nullopt;
            ok = bytes && hw.nvm.empty();
            if (ok) hw.nvm.assign(bytes->begin(), bytes->end());
        } else if (ok && kind == "key") {
            ok = static_cast<bool>(words >> name >> sealed) && Name(name);
            std::optional<SecureBuffer> blob = ok ? Unhex(sealed) : std::nullopt;
            SecureBuffer key;
            // The size is checked before the copy, because memcpy below fills a fixed block from
            // however many bytes were unsealed.
            ok = blob && Seal(*blob, key, false) && key.size() == sim::xlbus::Block32{}.size();
            if (ok) std::memcpy(hw.keys[name].data(), key.data(), key.size());
        } else {
            ok = false;
        }
        std::string rest;
        // A word left over after a well-formed item is damage as well. So is an empty line, which
        // yields no kind.
        if (!ok || words >> rest) {
            error = "line " + std::to_string(number) + " of the machine's hardware in " + path.string() +
                    " is damaged";
            return std::nullopt;
        }
    }
    return hw;
}

bool SaveHardware(const fs::path& directory, const Hardware& hw, std::string& error) {
    std::ostringstream text;
    for (const auto& [port, chain] : hw.chains)
        for (const auto& name : chain) text << "device " << port << ' ' << name << '\n';
    for (const auto& [port, name] : hw.peers) text << "peer " << port << ' ' << name << '\n';
    // Widened to unsigned because a std::uint8_t would be streamed as a character and not as a
    // number.
    if (hw.firmware) text << "firmware " << unsigned{*hw.firmware} << '\n';
    if (hw.policy) {
        text << "policy " << hw.policy->acceptsUncertified << ' ' << hw.policy->overrideFirstDepth << ' '
             << hw.policy->allowDockAnyDepth << '\n';
    }
    if (!hw.nvm.empty()) text << "nvm " << Hex(SecureBuffer(hw.nvm.begin(), hw.nvm.end())) << '\n';
    for (const auto& [name, key] : hw.keys) {
        SecureBuffer raw(key.begin(), key.end()), sealed;
        // Keys are sealed before the file is opened, so a failure here leaves the old record
        // untouched.
        if (!Seal(raw, sealed, true)) {
            error = "cannot seal the key of " + name;
            return false;
        }
        text << "key " << name << ' ' << Hex(sealed) << '\n';
    }
    // Written beside the record and renamed over it, owner-only from the start.
    const fs::path path = directory / kFileName;
    const fs::path next = directory / (std::string(kFileName) + ".new");
    const std::string data = text.str();
    int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // The mode given to open applies only to a file it creates; fchmod also covers a ".new"
        // left from an earlier run. The fsync comes before the rename, so the record's name never
        // passes to data that has not reached the disk.
        if (::fchmod(fd, 0600) != 0 ||
            ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0)
            failure = errno ? errno : EIO;
        if (::close(fd) != 0 && failure == 0) failure = errno;
    }
    if (failure == 0 && std::rename(next.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        error = "cannot write the machine's hardware to " + path.string() + ": " + std::strerror(failure);
        ::unlink(next.c_str());
        return false;
    }
    return true;
}

}  // namespace vylsim
