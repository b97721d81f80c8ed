// The XDomain property directory: a small tree of named, typed values that two computers on a peer
// link serve to each other in chunks, and its block form (an array of 32-bit words).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace XDomainProperties {

// Type letters: one ASCII letter in a 32-bit code.
inline constexpr std::uint32_t kImmediateType = 'v';
inline constexpr std::uint32_t kTextType = 't';
inline constexpr std::uint32_t kDataType = 'd';
inline constexpr std::uint32_t kDirectoryType = 'D';

// The local block's root header.
inline constexpr std::uint32_t kLocalBusType = 0x555844;
inline constexpr std::uint32_t kLocalVersion = 1;
// The maker's PCI vendor id, served under "vendorid".
inline constexpr std::uint32_t kVendorPciId = 0x1E2A;
// Keys hold at most this many characters.
inline constexpr std::size_t kMaxKeyLength = 8;
// Sub-directories of a received block nested deeper than this are skipped.
inline constexpr unsigned kMaxDirectoryDepth = 8;

struct PropertyValue;
// The values stored under one key, by type letter (at most one of each type).
using PropertyValues = std::map<std::uint32_t, PropertyValue>;
// Keys of at most 8 characters, ordered byte-wise.
using Directory = std::map<std::string, PropertyValues>;

struct PropertyDirectory {
    std::uint32_t uuid[4] = {0, 0, 0, 0};
    Directory entries;
};

// One value; `type` says which member holds it. A directory is held by value semantics (copied
// deeply with the value).
struct PropertyValue {
    std::uint32_t type = kImmediateType;
    std::uint32_t immediate = 0;
    std::string text;
    std::vector<std::uint32_t> data;
    std::unique_ptr<PropertyDirectory> directory;

    PropertyValue() = default;
    PropertyValue(const PropertyValue& other);
    PropertyValue& operator=(const PropertyValue& other);
    PropertyValue(PropertyValue&&) noexcept = default;
    PropertyValue& operator=(PropertyValue&&) noexcept = default;
    ~PropertyValue();
};

struct RootDirectoryHeader {
    std::uint32_t busType = 0;  // 24 bits
    std::uint32_t version = 0;  // 8 bits
};

class Properties {
public:
    // The local computer's default properties.
    Properties();
    // BuildFromBuffer over `block`, starting from an empty directory with generation 0.
    explicit Properties(const std::vector<std::uint8_t>& block);

    std::uint32_t GetGeneration() const { return generation_; }
    const RootDirectoryHeader& GetHeader() const { return header_; }
    const Directory& GetRoot() const { return root_; }

    // The key's values, created empty when absent. Throws for keys of more than 8 characters.
    PropertyValues& GetEntry(const std::string& key);
    // As GetEntry, after adding 1 to the generation.
    PropertyValues& GetEntryForUpdate(const std::string& key);
    // The key's values, never created; std::out_of_range "invalid map<K, T> key" when absent.
    const PropertyValues& FindEntry(const std::string& key) const;

    // Replaces the header and the root directory with the block's content (words in host order).
    void BuildFromBuffer(const std::uint8_t* data, std::size_t size);
    // The block, 4 x (2 + CountWords(root)) bytes, each word in host order.
    std::vector<std::uint8_t> WriteToBuffer() const;
    static std::uint32_t CountWords(const Directory& directory);

    static std::uint32_t GetInt(const PropertyValues& values);
    static std::string GetText(const PropertyValues& values);
    static void SetText(PropertyValues& values, const std::string& text);
    static void SetInt(PropertyValues& values, std::uint32_t value);
    static void SetData(PropertyValues& values, const std::vector<std::uint32_t>& data);
    static void SetDirectory(PropertyValues& values, const PropertyDirectory& directory);
    // The values of `key` inside the 'D' value: the creating and the looking-up form.
    static PropertyValues& GetDirectoryEntry(PropertyValues& values, const std::string& key);
    static const PropertyValues& GetDirectoryEntry(const PropertyValues& values, const std::string& key);
    static bool HasDirectoryEntry(const PropertyValues& values, const std::string& key);

private:
    class Reader;
    std::uint32_t generation_ = 0;
    RootDirectoryHeader header_;
    Directory root_;
};

}  // namespace XDomainProperties
