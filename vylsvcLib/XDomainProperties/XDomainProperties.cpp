#include "XDomainProperties/XDomainProperties.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/MapUtils.h"
#include "core/Trace.h"

namespace XDomainProperties {

namespace {

constexpr std::uint32_t kDefaultNetworkUuid[4] = {0xE0304FD3, 0xACBA0048, 0xD29C8A01, 0x8FA9D08F};

bool IsKnownType(std::uint32_t type) {
    return type == kImmediateType || type == kTextType || type == kDataType || type == kDirectoryType;
}

// Characters packed four to a word, the first in bits 24-31.
std::uint32_t PackFour(const char* chars) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(chars[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(chars[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(chars[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(chars[3]));
}

void UnpackFour(std::uint32_t word, char* chars) {
    chars[0] = static_cast<char>(word >> 24);
    chars[1] = static_cast<char>(word >> 16);
    chars[2] = static_cast<char>(word >> 8);
    chars[3] = static_cast<char>(word);
}

// The text with at least one terminating zero, padded to whole words.
std::vector<std::uint32_t> PackText(const std::string& text) {
    std::vector<char> bytes(text.begin(), text.end());
    bytes.resize((text.size() + 4) / 4 * 4, '\0');
    std::vector<std::uint32_t> words(bytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = PackFour(bytes.data() + 4 * i);
    return words;
}

// Characters up to the first zero byte.
std::string UnpackText(const std::vector<std::uint32_t>& words) {
    std::string text;
    for (std::uint32_t word : words) {
        char chars[4];
        UnpackFour(word, chars);
        for (char c : chars) {
            if (c == '\0') return text;
            text.push_back(c);
        }
    }
    return text;
}

std::size_t EntryCount(const Directory& directory) {
    std::size_t n = 0;
    for (const auto& [key, values] : directory)
        for (const auto& [type, value] : values)
            if (IsKnownType(type)) ++n;
    return n;
}

std::size_t CountDirectoryWords(const Directory& directory) {
    std::size_t words = 0;
    for (const auto& [key, values] : directory) {
        for (const auto& [type, value] : values) {
            if (!IsKnownType(type)) continue;
            words += 4;
            if (type == kTextType) {
                words += (value.text.size() + 4) / 4;
            } else if (type == kDataType) {
                words += value.data.size();
            } else if (type == kDirectoryType) {
                words += 4;
                if (value.directory) words += CountDirectoryWords(value.directory->entries);
            }
        }
    }
    return words;
}

// The entry's type and length word; a length that does not fit its 16 bits is refused, never cut.
std::uint32_t TypeWord(std::uint32_t type, std::size_t length) {
    if (length > 0xFFFFu)
        throw std::length_error("XDomain property of " + std::to_string(length) +
                                " words does not fit the 16-bit length of its entry");
    return (type & 0xFFu) << 24 | static_cast<std::uint32_t>(length);
}

// Writes the entries of `directory` from word `entry` on, their data from word `data` on.
void WriteEntries(const Directory& directory, std::vector<std::uint32_t>& words, std::size_t entry,
                  std::size_t& data) {
    for (const auto& [key, values] : directory) {
        char keyBytes[kMaxKeyLength] = {};
        std::memcpy(keyBytes, key.data(), std::min(key.size(), kMaxKeyLength));
        for (const auto& [type, value] : values) {
            if (!IsKnownType(type)) continue;
            words[entry] = PackFour(keyBytes);
            words[entry + 1] = PackFour(keyBytes + 4);
            if (type == kImmediateType) {
                words[entry + 2] = TypeWord(type, 1);
                words[entry + 3] = value.immediate;
            } else if (type == kTextType || type == kDataType) {
                const std::vector<std::uint32_t> packed =
                    type == kTextType ? PackText(value.text) : value.data;
                words[entry + 2] = TypeWord(type, packed.size());
                words[entry + 3] = static_cast<std::uint32_t>(data);
                std::copy(packed.begin(), packed.end(), words.begin() + static_cast<std::ptrdiff_t>(data));
                data += packed.size();
            } else {
                static const PropertyDirectory kEmpty;
                const PropertyDirectory& sub = value.directory ? *value.directory : kEmpty;
                const std::size_t subEntries = EntryCount(sub.entries);
                words[entry + 2] = TypeWord(type, 4 + 4 * subEntries);
                words[entry + 3] = static_cast<std::uint32_t>(data);
                std::copy(std::begin(sub.uuid), std::end(sub.uuid),
                          words.begin() + static_cast<std::ptrdiff_t>(data));
                const std::size_t subEntry = data + 4;
                data += 4 + 4 * subEntries;
                WriteEntries(sub.entries, words, subEntry, data);
            }
            entry += 4;
        }
    }
}

}  // namespace

// ---- values

PropertyValue::PropertyValue(const PropertyValue& other)
    : type(other.type),
      immediate(other.immediate),
      text(other.text),
      data(other.data),
      directory(other.directory ? std::make_unique<PropertyDirectory>(*other.directory) : nullptr) {}

PropertyValue& PropertyValue::operator=(const PropertyValue& other) {
    if (this != &other) {
        PropertyValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PropertyValue::~PropertyValue() = default;

// ---- reading a block

// Reads words of a received block. Every read is bounded by the block, and the words all entries
// and values take together by a small multiple of the block's size (a written block reads each of
// its words once), so that entries pointing at each other cannot multiply the work.
class Properties::Reader {
public:
    static constexpr std::uint64_t kBudgetFactor = 4;
    Reader(const std::uint8_t* data, std::size_t size)
        : data_(data), words_(size / 4), budget_(kBudgetFactor * (size / 4)) {}

    std::size_t Words() const { return words_; }
    bool Has(std::uint64_t first, std::uint64_t count) const {
        return first <= words_ && count <= words_ - first;
    }
    std::uint32_t Word(std::uint64_t index) const {
        std::uint32_t w;
        std::memcpy(&w, data_ + 4 * index, sizeof w);
        return w;
    }
    // Takes `count` words of the budget; false (and exhausted from then on) when it is spent.
    bool Charge(std::uint64_t count) {
        if (count > budget_) {
            exhausted_ = true;
            return false;
        }
        budget_ -= count;
        return true;
    }
    bool Exhausted() const { return exhausted_; }

    [[noreturn]] static void EntryError() { throw std::runtime_error("Error reading entry from buffer"); }

    // Reads the four words of the entry at `position` and its key; false when they are not there.
    bool ReadEntry(std::uint64_t position, std::uint32_t (&entry)[4], std::string& key) {
        if (!Has(position, 4)) return false;
        if (!Charge(4)) EntryError();
        for (unsigned i = 0; i < 4; ++i) entry[i] = Word(position + i);
        char chars[kMaxKeyLength];
        UnpackFour(entry[0], chars);
        UnpackFour(entry[1], chars + 4);
        key.assign(chars, std::find(chars, chars + kMaxKeyLength, '\0'));
        return true;
    }

    // The value of one entry, stored under its type letter in `values`. `depth`: the nesting of
    // the directory the entry belongs to (0 for the root).
    void ReadValue(PropertyValues& values, const std::string& key, const std::uint32_t (&entry)[4],
                   unsigned depth) {
        const std::uint32_t type = entry[2] >> 24;
        const std::uint32_t length = entry[2] & 0xFFFFu;
        const std::uint64_t offset = entry[3];
        switch (type) {
            case kImmediateType:
                SetInt(values, entry[3]);
                break;
            case kTextType: {
                const std::uint64_t available =
                    offset <= words_ ? std::min<std::uint64_t>(length, words_ - offset) : 0;
                if (!Charge(available)) EntryError();
                SetText(values, UnpackText(Read(offset, available)));
                break;
            }
            case kDataType: {
                if (!Has(offset, length)) {
                    const std::uint64_t read = offset <= words_ ? words_ - offset : 0;
                    throw std::runtime_error("End of stream before reading all data after reading " +
                                             std::to_string(read) + " Dwords out of " +
                                             std::to_string(length));
                }
                if (!Charge(length)) EntryError();
                SetData(values, Read(offset, length));
                break;
            }
            case kDirectoryType:
                ReadDirectory(values, key, offset, length, depth + 1);
                break;
            default:
                break;
        }
    }

    // A 'D' value at `offset`: its UUID and its entries, each read like a root entry.
    void ReadDirectory(PropertyValues& values, const std::string& directoryKey, std::uint64_t offset,
                       std::uint32_t length, unsigned depth) {
        if (depth > kMaxDirectoryDepth) throw std::runtime_error("Directory nested too deep");
        if (!Has(offset, 4) || !Charge(4)) EntryError();
        auto directory = std::make_unique<PropertyDirectory>();
        for (unsigned i = 0; i < 4; ++i) directory->uuid[i] = Word(offset + i);
        const std::uint32_t count = length >= 4 ? (length - 4) / 4 : 0;
        for (std::uint32_t k = 0; k < count && !Exhausted(); ++k) {
            std::string key;
            bool missing = false;
            try {
                std::uint32_t entry[4];
                if (!ReadEntry(offset + 4 + 4 * std::uint64_t{k}, entry, key)) {
                    missing = true;
                    EntryError();
                }
                ReadValue(directory->entries[key], key, entry, depth);
            } catch (const std::exception&) {
                WppTraceEntryError("XDomainProperties", "XDomainProperties::Properties::ReadDirectory",
                                   __LINE__,
                                   "Error parsing property: %s of directory %s , property will be skipped",
                                   key.c_str(), directoryKey.c_str());
            } catch (...) {
            }
            // The entries after a missing one are not there either.
            if (missing) break;
        }
        PropertyValue value;
        value.type = kDirectoryType;
        value.directory = std::move(directory);
        values[kDirectoryType] = std::move(value);
    }

private:
    std::vector<std::uint32_t> Read(std::uint64_t offset, std::uint64_t count) const {
        std::vector<std::uint32_t> words(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < words.size(); ++i) words[i] = Word(offset + i);
        return words;
    }

    const std::uint8_t* data_;
    const std::size_t words_;
    std::uint64_t budget_;
    bool exhausted_ = false;
};

// ---- Properties

Properties::Properties() {
    header_ = {kLocalBusType, kLocalVersion};
    SetInt(root_["authsup"], 1);
    SetText(root_["deviceid"], "VEYRALINK-PC");
    SetInt(root_["deviceid"], 1);
    SetInt(root_["devicerv"], 0x80000100);
    PropertyDirectory network;
    std::copy(std::begin(kDefaultNetworkUuid), std::end(kDefaultNetworkUuid), network.uuid);
    SetInt(network.entries["prtcid"], 1);
    SetInt(network.entries["prtcrevs"], 1);
    SetInt(network.entries["prtcstns"], 0);
    SetInt(network.entries["prtcvers"], 1);
    SetDirectory(root_["network"], network);
    SetText(root_["vendorid"], "Kelvo Corp.");
    SetInt(root_["vendorid"], kVendorPciId);
}

Properties::Properties(const std::vector<std::uint8_t>& block) {
    BuildFromBuffer(block.data(), block.size());
}

PropertyValues& Properties::GetEntry(const std::string& key) {
    if (key.size() > kMaxKeyLength) throw std::invalid_argument("Key size is should be less then 8");
    return root_[key];
}

PropertyValues& Properties::GetEntryForUpdate(const std::string& key) {
    PropertyValues& values = GetEntry(key);
    ++generation_;
    return values;
}

const PropertyValues& Properties::FindEntry(const std::string& key) const {
    return AtOrThrow(root_, key);
}

void Properties::BuildFromBuffer(const std::uint8_t* data, std::size_t size) {
    Reader reader(data, data == nullptr ? 0 : size);
    if (!reader.Has(0, 2) || !reader.Charge(2))
        throw std::runtime_error("Error reading root header from buffer");
    const std::uint32_t headerWord = reader.Word(0);
    header_ = {headerWord >> 8, headerWord & 0xFFu};
    root_.clear();
    const std::uint32_t count = reader.Word(1) / 4;
    for (std::uint32_t i = 0; i < count && !reader.Exhausted(); ++i) {
        std::string key;
        bool missing = false;
        try {
            std::uint32_t entry[4];
            if (!reader.ReadEntry(2 + 4 * std::uint64_t{i}, entry, key)) {
                missing = true;
                Reader::EntryError();
            }
            ++generation_;
            reader.ReadValue(root_[key], key, entry, 0);
        } catch (...) {
            WppTraceEntryError("XDomainProperties", "XDomainProperties::Properties::BuildFromBuffer",
                               __LINE__, "Error parsing property: %s , property will be skipped",
                               key.c_str());
        }
        // The root entries follow one another: after a missing one none is left.
        if (missing) break;
    }
}

std::vector<std::uint8_t> Properties::WriteToBuffer() const {
    const std::size_t total = 2 + CountDirectoryWords(root_);
    std::vector<std::uint32_t> words(total, 0);
    const std::size_t entries = EntryCount(root_);
    words[0] = (header_.busType & 0xFFFFFFu) << 8 | (header_.version & 0xFFu);
    words[1] = static_cast<std::uint32_t>(4 * entries);
    std::size_t data = 2 + 4 * entries;
    WriteEntries(root_, words, 2, data);
    std::vector<std::uint8_t> bytes(4 * total);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

std::uint32_t Properties::CountWords(const Directory& directory) {
    return static_cast<std::uint32_t>(CountDirectoryWords(directory));
}

std::uint32_t Properties::GetInt(const PropertyValues& values) {
    auto it = values.find(kImmediateType);
    if (it == values.end()) throw std::runtime_error("Error getting int value, probably not exists");
    return it->second.immediate;
}

std::string Properties::GetText(const PropertyValues& values) {
    return AtOrThrow(values, kTextType).text;
}

void Properties::SetText(PropertyValues& values, const std::string& text) {
    PropertyValue value;
    value.type = kTextType;
    value.text = text;
    values[kTextType] = std::move(value);
}

void Properties::SetInt(PropertyValues& values, std::uint32_t immediate) {
    PropertyValue value;
    value.type = kImmediateType;
    value.immediate = immediate;
    values[kImmediateType] = std::move(value);
}

void Properties::SetData(PropertyValues& values, const std::vector<std::uint32_t>& data) {
    PropertyValue value;
    value.type = kDataType;
    value.data = data;
    values[kDataType] = std::move(value);
}

void Properties::SetDirectory(PropertyValues& values, const PropertyDirectory& directory) {
    PropertyValue value;
    value.type = kDirectoryType;
    value.directory = std::make_unique<PropertyDirectory>(directory);
    values[kDirectoryType] = std::move(value);
}

namespace {

[[noreturn]] void NotADirectory(const std::string& key) {
    throw std::logic_error("Property " + key + " is not a directory");
}

}  // namespace

PropertyValues& Properties::GetDirectoryEntry(PropertyValues& values, const std::string& key) {
    auto it = values.find(kDirectoryType);
    if (it == values.end() || !it->second.directory) NotADirectory(key);
    return it->second.directory->entries[key];
}

const PropertyValues& Properties::GetDirectoryEntry(const PropertyValues& values, const std::string& key) {
    auto it = values.find(kDirectoryType);
    if (it == values.end() || !it->second.directory) NotADirectory(key);
    auto entry = it->second.directory->entries.find(key);
    if (entry == it->second.directory->entries.end()) NotADirectory(key);
    return entry->second;
}

bool Properties::HasDirectoryEntry(const PropertyValues& values, const std::string& key) {
    auto it = values.find(kDirectoryType);
    if (it == values.end() || !it->second.directory) NotADirectory(key);
    return it->second.directory->entries.count(key) != 0;
}

}  // namespace XDomainProperties
