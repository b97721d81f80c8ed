// The XDomain property directory as the simulated peer computer keeps it, with its own small
// encoder and parser of the block form (a word array: root header, root entry table, data area).
// Written apart from the service's code so that a fault on one side is not mirrored by the other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "xlbus/FirmwareCodec.h"

namespace sim::peer {

using xlbus::UniqueId;
using xlbus::Words;

inline constexpr std::uint32_t kRootHeader = 0x555844u << 8 | 1u;  // bus type, version 1
inline constexpr UniqueId kNetworkUuid = {0xE0304FD3, 0xACBA0048, 0xD29C8A01, 0x8FA9D08F};

struct Directory;

// One (key, type letter) entry.
struct Property {
    std::string key;  // at most 8 bytes
    char type = 'v';  // 'v' immediate, 't' text, 'd' data, 'D' directory
    std::uint32_t value = 0;
    std::string text;
    Words data;
    std::shared_ptr<Directory> directory;
};

struct Directory {
    UniqueId uuid{};
    std::vector<Property> entries;

    // The entry of `key` with letter `type`, created when absent (a directory gets an empty one).
    Property& Put(const std::string& key, char type);
    const Property* Find(const std::string& key, char type) const;
    void Remove(const std::string& key, char type);
};

// The directory of a computer of the service's kind: authsup 1, deviceid (text `name`, 1),
// devicerv, network {prtcid 1, prtcrevs 1, prtcstns 0, prtcvers 1}, vendorid (text, `vendorId`).
Directory DefaultDirectory(const std::string& name, std::uint32_t vendorId = 0xABCD);

// The block: entries of each directory in key order, then type-letter order; texts zero-terminated
// and padded to whole words; a sub-directory's UUID and entry table at its offset, then its data.
Words EncodeBlock(const Directory& root, std::uint32_t header = kRootHeader);

// What a block holds, flattened by path ("authsup", "network/prtcid"). `errors` lists every entry
// that could not be read (out of bounds, unterminated text, unknown letter, nesting too deep).
struct ParsedBlock {
    std::uint32_t header = 0;
    std::map<std::string, std::uint32_t> ints;
    std::map<std::string, std::string> texts;
    std::map<std::string, Words> data;
    std::map<std::string, UniqueId> directories;
    std::vector<std::string> errors;
};
ParsedBlock ParseBlock(const Words& block);

}  // namespace sim::peer
