/*
 * Turns a property directory tree into the flat word array of the block form, and reads such an
 * array back into maps keyed by path. Encoding runs in two passes that must agree: CountWords
 * fixes the size of the array, then WriteDirectory fills the entry tables and hands out data space
 * through one running offset. Parsing walks the same tables recursively, collects problems as
 * error texts and goes on where it can, within limits on nesting and on the total number of
 * entries.
 */
#include "peer/PropertyBlock.h"

#include <algorithm>

namespace sim::peer {
namespace {

// Counts levels below the root: the root is parsed at nesting 0, so a 'D' entry is followed at
// nesting 0 to 3 and refused at 4.
constexpr int kMaxNesting = 4;
constexpr std::size_t kMaxEntries = 4096;  // bounds the work on directories that point into each other

// Four key or text bytes to a word, the first in bits 24-31.
std::uint32_t Pack(const char* b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}
void Unpack(std::uint32_t w, std::string& out) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((w >> shift) & 0xFF));
}

Words TextWords(const std::string& text) {
    std::string padded = text;
    // Rounds up to whole words with room for the zero: 7 characters give 11 / 4 * 4 = 8 bytes,
    // while 8 characters give 12, a whole extra word for the terminator.
    padded.resize((text.size() + 4) / 4 * 4, '\0');  // at least one terminating zero
    Words out;
    for (std::size_t i = 0; i < padded.size(); i += 4) out.push_back(Pack(&padded[i]));
    return out;
}

// The result points into `d.entries`, so the directory must not change while it is in use.
std::vector<const Property*> Sorted(const Directory& d) {
    std::vector<const Property*> out;
    for (const auto& p : d.entries) out.push_back(&p);
    std::sort(out.begin(), out.end(), [](const Property* a, const Property* b) {
        if (a->key != b->key) return a->key < b->key;  // std::string compares bytes as char; keys are ASCII
        return static_cast<unsigned char>(a->type) < static_cast<unsigned char>(b->type);
    });
    return out;
}

std::size_t DataWords(const Property& p);

// Four table words per entry plus what each entry keeps in the data area; the root's two header
// words are added by EncodeBlock.
std::size_t CountWords(const Directory& d) {
    std::size_t n = 4 * d.entries.size();
    for (const auto& p : d.entries) n += DataWords(p);
    return n;
}

std::size_t DataWords(const Property& p) {
    switch (p.type) {
        case 't':
            return TextWords(p.text).size();
        case 'd':
            return p.data.size();
        case 'D':
            // The four extra words hold the UUID. A missing directory takes them too, as
            // WriteDirectory writes an empty one in its place.
            return 4 + (p.directory ? CountWords(*p.directory) : 0);
        default:
            return 0;
    }
}

// `out` has its full size already and is not grown here, so each case must use exactly the words
// that DataWords counted for it. `dataAt` is shared by the whole recursion and marks the next free
// data word; `entryAt` is the place in this directory's own table.
void WriteDirectory(const Directory& d, Words& out, std::size_t entryAt, std::size_t& dataAt) {
    for (const Property* p : Sorted(d)) {
        std::string key = p->key;
        key.resize(8, '\0');
        out[entryAt] = Pack(&key[0]);
        out[entryAt + 1] = Pack(&key[4]);
        // An immediate keeps its value in the entry and has length 1; texts, data and directories
        // put an offset in the last word, counted in words from the start of the block.
        std::size_t length = 1;
        std::uint32_t last = 0;
        switch (p->type) {
            case 'v':
                last = p->value;
                break;
            case 't': {
                Words text = TextWords(p->text);
                length = text.size();
                last = static_cast<std::uint32_t>(dataAt);
                std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(dataAt));
                dataAt += length;
                break;
            }
            case 'd':
                length = p->data.size();
                last = static_cast<std::uint32_t>(dataAt);
                std::copy(p->data.begin(), p->data.end(), out.begin() + static_cast<std::ptrdiff_t>(dataAt));
                dataAt += length;
                break;
            case 'D': {
                static const Directory kEmpty;
                const Directory& sub = p->directory ? *p->directory : kEmpty;
                length = 4 + 4 * sub.entries.size();
                last = static_cast<std::uint32_t>(dataAt);
                for (std::size_t i = 0; i < 4; ++i) out[dataAt + i] = sub.uuid[i];
                std::size_t subEntries = dataAt + 4;
                // The UUID and the whole table are reserved before the recursion, so the
                // sub-directory's own texts and data land behind them. With 4 entries at offset 30
                // the length is 4 + 16 = 20, the table starts at 34 and its data at 50.
                dataAt += length;
                WriteDirectory(sub, out, subEntries, dataAt);
                break;
            }
            default:
                length = 0;
        }
        out[entryAt + 2] = static_cast<std::uint32_t>(static_cast<unsigned char>(p->type)) << 24 |
                           static_cast<std::uint32_t>(length & 0xFFFF);
        out[entryAt + 3] = last;
        entryAt += 4;
    }
}

// `budget` is shared by every level, so it limits the entries of the whole block and not of one
// directory. A table that runs past the block ends this directory, while a bad entry is reported
// and the next one is still read.
void ParseDirectory(const Words& b, std::size_t entryAt, std::size_t count, const std::string& prefix,
                    int nesting, std::size_t& budget, ParsedBlock& out) {
    for (std::size_t i = 0; i < count; ++i, entryAt += 4) {
        if (budget == 0) {
            out.errors.push_back(prefix + "too many entries");
            return;
        }
        --budget;
        if (entryAt + 4 > b.size()) {
            out.errors.push_back(prefix + "entry " + std::to_string(i) + " past the end of the block");
            return;
        }
        std::string key;
        Unpack(b[entryAt], key);
        Unpack(b[entryAt + 1], key);
        // A key of the full 8 bytes has no zero; find then gives npos and the minimum keeps all of
        // it.
        key.resize(std::min(key.find('\0'), key.size()));
        const std::string name = prefix + key;
        const auto type = static_cast<char>(b[entryAt + 2] >> 24);
        const std::size_t length = b[entryAt + 2] & 0xFFFF;
        const std::size_t at = b[entryAt + 3];
        if ((b[entryAt + 2] & 0x00FF0000u) != 0)
            out.errors.push_back(name + ": reserved bits of the type word set");
        // Checks `from` first and then subtracts, so a large offset plus a length cannot wrap
        // around.
        auto inBlock = [&](std::size_t from, std::size_t words) {
            return from <= b.size() && words <= b.size() - from;
        };
        switch (type) {
            case 'v':
                if (length != 1)
                    out.errors.push_back(name + ": immediate of length " + std::to_string(length));
                out.ints[name] = b[entryAt + 3];
                break;
            case 't': {
                if (length == 0 || !inBlock(at, length)) {
                    out.errors.push_back(name + ": text out of the block");
                    break;
                }
                std::string text;
                for (std::size_t k = 0; k < length; ++k) Unpack(b[at + k], text);
                auto end = text.find('\0');
                if (end == std::string::npos) {
                    out.errors.push_back(name + ": text without terminator");
                    break;
                }
                text.resize(end);
                out.texts[name] = text;
                break;
            }
            case 'd':
                if (!inBlock(at, length)) {
                    out.errors.push_back(name + ": data out of the block");
                    break;
                }
                out.data[name] = Words(b.begin() + static_cast<std::ptrdiff_t>(at),
                                       b.begin() + static_cast<std::ptrdiff_t>(at + length));
                break;
            case 'D': {
                if (nesting >= kMaxNesting) {
                    out.errors.push_back(name + ": directories nested too deep");
                    break;
                }
                // The length covers 4 UUID words and then whole entries of 4 words: 4 is an empty
                // directory, 20 has four entries.
                if (length < 4 || (length - 4) % 4 != 0 || !inBlock(at, length)) {
                    out.errors.push_back(name + ": directory of length " + std::to_string(length) + " at " +
                                         std::to_string(at));
                    break;
                }
                out.directories[name] = {b[at], b[at + 1], b[at + 2], b[at + 3]};
                ParseDirectory(b, at + 4, (length - 4) / 4, name + "/", nesting + 1, budget, out);
                break;
            }
            default:
                out.errors.push_back(name + ": unknown type letter " + std::to_string(b[entryAt + 2] >> 24));
        }
    }
}

}  // namespace

// The reference points into `entries`, so a later Put on the same directory may leave it dangling.
// An entry that exists already comes back with its contents untouched.
Property& Directory::Put(const std::string& key, char type) {
    for (auto& p : entries)
        if (p.key == key && p.type == type) return p;
    Property p;
    p.key = key.substr(0, 8);
    p.type = type;
    if (type == 'D') p.directory = std::make_shared<Directory>();
    entries.push_back(std::move(p));
    return entries.back();
}

const Property* Directory::Find(const std::string& key, char type) const {
    for (const auto& p : entries)
        if (p.key == key && p.type == type) return &p;
    return nullptr;
}

void Directory::Remove(const std::string& key, char type) {
    std::erase_if(entries, [&](const Property& p) { return p.key == key && p.type == type; });
}

Directory DefaultDirectory(const std::string& name, std::uint32_t vendorId) {
    Directory root;
    root.Put("authsup", 'v').value = 1;
    root.Put("deviceid", 't').text = name;
    root.Put("deviceid", 'v').value = 1;
    root.Put("devicerv", 'v').value = 0x80000100;
    // This reference is used up before the next root.Put, which may move the root's entries; the
    // Puts in between go to the sub-directory's own list.
    Property& network = root.Put("network", 'D');
    network.directory->uuid = kNetworkUuid;
    network.directory->Put("prtcid", 'v').value = 1;
    network.directory->Put("prtcrevs", 'v').value = 1;
    network.directory->Put("prtcstns", 'v').value = 0;
    network.directory->Put("prtcvers", 'v').value = 1;
    root.Put("vendorid", 't').text = "Kelvo Corp.";
    root.Put("vendorid", 'v').value = vendorId;
    return root;
}

// With 7 root entries the length word is 28 and the data area begins at word 30. The root's own
// UUID has no place in the block and is not written.
Words EncodeBlock(const Directory& root, std::uint32_t header) {
    Words out(2 + CountWords(root), 0);
    out[0] = header;
    out[1] = static_cast<std::uint32_t>(4 * root.entries.size());
    std::size_t dataAt = 2 + 4 * root.entries.size();
    WriteDirectory(root, out, 2, dataAt);
    return out;
}

ParsedBlock ParseBlock(const Words& block) {
    ParsedBlock out;
    if (block.size() < 2) {
        out.errors.push_back("block shorter than its root header");
        return out;
    }
    out.header = block[0];
    if (block[1] % 4 != 0)
        out.errors.push_back("root length " + std::to_string(block[1]) + " not a multiple of 4");
    std::size_t budget = kMaxEntries;
    // A root length that is not a multiple of 4 is reported but still parsed, rounded down: 30
    // gives 7 entries.
    ParseDirectory(block, 2, block[1] / 4, "", 0, budget, out);
    return out;
}

}  // namespace sim::peer
