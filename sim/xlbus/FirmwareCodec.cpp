/*
 * Converts between message fields and wire bytes in two layers. The Build functions lay fields out
 * as 32-bit payload words, which `Encode` then turns into bytes with a CRC at the end. In the
 * other direction `DecodeWire` checks length and CRC and yields payload words, which the decoders
 * at the end split into fields. Words travel most significant byte first, while 32-byte blocks and
 * device names are packed into words least significant byte first. No state is kept between calls;
 * a decoder that refuses a message returns nullopt and puts the reason in `error`.
 */
#include "xlbus/FirmwareCodec.h"

namespace sim::xlbus {
namespace {

// Masks before shifting, so an oversized value loses its high bits and cannot spill into the
// neighbouring field: Field(5, 16, 3) is 0x50000, but Field(9, 16, 3) is 0x10000. `width` must
// stay below 32, because shifting a 32-bit 1 by 32 is undefined. A bool counts as 0 or 1.
std::uint32_t Field(std::uint32_t value, unsigned shift, unsigned width) {
    return (value & ((1u << width) - 1)) << shift;
}
// Inverse of `Field`: Get(0x50000, 16, 3) is 5. The same limit on `width` applies.
std::uint32_t Get(std::uint32_t word, unsigned shift, unsigned width) {
    return (word >> shift) & ((1u << width) - 1);
}
// Writes into existing words, so `w` must already reach `first + 3`; the builders size their
// vector before calling it.
void PutId(Words& w, std::size_t first, const UniqueId& id) {
    for (std::size_t i = 0; i < 4; ++i) w[first + i] = id[i];
}
UniqueId GetId(const Words& w, std::size_t first) {
    return {w[first], w[first + 1], w[first + 2], w[first + 3]};
}

// Header words 0-7; `payloadWords` is the whole message without the checksum word.
Words XdHeader(const XDomainHeader& h, std::size_t payloadWords) {
    // At least 8 words are needed, since the header fills words 0 to 7. Words past the header
    // start as zero, and callers rely on that for the ones they leave unset.
    Words w(payloadWords, 0);
    w[0] = static_cast<std::uint32_t>(h.route);
    w[1] = static_cast<std::uint32_t>(h.route >> 32);
    // The length counts the words after word 2, checksum excluded.
    w[2] = Field(static_cast<std::uint32_t>(payloadWords - 3), 0, 6) | Field(h.sequence, 27, 2);
    for (std::size_t i = 0; i < 4; ++i) w[3 + i] = kXDomainProtocolUuid[i];
    w[7] = h.type;
    return w;
}

}  // namespace

// Bitwise CRC-32C in its reflected form: the register starts as all ones, bytes enter at the low
// end, and the result is inverted. Empty input gives 0, and the ASCII digits "123456789" give
// 0xE3069283.
std::uint32_t Crc32c(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied exactly when a 1 is shifted out, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// The result is 4 bytes longer than the payload: a 2-word payload becomes 12 bytes. The word
// 0x01020304 leaves as the bytes 01 02 03 04.
Bytes Encode(const Words& payload) {
    Bytes wire;
    wire.reserve(4 * (payload.size() + 1));
    auto put = [&wire](std::uint32_t w) {
        wire.push_back(static_cast<std::uint8_t>(w >> 24));
        wire.push_back(static_cast<std::uint8_t>(w >> 16));
        wire.push_back(static_cast<std::uint8_t>(w >> 8));
        wire.push_back(static_cast<std::uint8_t>(w));
    };
    for (std::uint32_t w : payload) put(w);
    // The argument is evaluated before `put` appends anything, so the CRC covers the payload bytes
    // and not itself. `DecodeWire` computes it over the same range.
    put(Crc32c(wire.data(), wire.size()));
    return wire;
}

// On a checksum mismatch the payload and the received checksum are already filled in, so a caller
// must look at `ok` before using them. On a bad length neither is read.
DecodedWire DecodeWire(const Bytes& wire) {
    DecodedWire out;
    // Eight bytes is the smallest message: one payload word and the checksum. This check also
    // keeps the indexing in `word` inside the buffer.
    if (wire.size() < 8 || wire.size() % 4 != 0) {
        out.error = "message length " + std::to_string(wire.size()) + " is not a multiple of 4 of at least 8";
        return out;
    }
    auto word = [&wire](std::size_t i) {
        return static_cast<std::uint32_t>(wire[4 * i]) << 24 |
               static_cast<std::uint32_t>(wire[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(wire[4 * i + 2]) << 8 | static_cast<std::uint32_t>(wire[4 * i + 3]);
    };
    // Payload words without the trailing checksum; a 12-byte message has 2, and its word 2 is the
    // checksum.
    std::size_t n = wire.size() / 4 - 1;
    for (std::size_t i = 0; i < n; ++i) out.payload.push_back(word(i));
    out.checksum = word(n);
    std::uint32_t expected = Crc32c(wire.data(), 4 * n);
    if (expected != out.checksum) {
        out.error = "checksum mismatch";
        return out;
    }
    out.ok = true;
    return out;
}

// Byte 0 of the block goes to bits 0-7 of the first word, so bytes 01 02 03 04 become 0x04030201.
// As `Encode` sends the high byte first, each group of four block bytes appears reversed on the
// wire. `words` must already hold 8 words from `first`.
void PutBlock(Words& words, std::size_t first, const Block32& block) {
    for (std::size_t k = 0; k < 8; ++k)
        words[first + k] = static_cast<std::uint32_t>(block[4 * k]) |
                           static_cast<std::uint32_t>(block[4 * k + 1]) << 8 |
                           static_cast<std::uint32_t>(block[4 * k + 2]) << 16 |
                           static_cast<std::uint32_t>(block[4 * k + 3]) << 24;
}

// Undoes `PutBlock` with the same byte order. The caller must have checked that 8 words follow
// `first`; the decoders do so through their exact size checks.
Block32 GetBlock(const Words& words, std::size_t first) {
    Block32 b{};
    for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t j = 0; j < 4; ++j)
            b[4 * k + j] = static_cast<std::uint8_t>(words[first + k] >> (8 * j));
    return b;
}

// ---- incoming --------------------------------------------------------------------------------

Words BuildDriverReadyResponse(const DriverReady& f) {
    Words w(2, 0);
    // `BuildDeviceConnected` also starts with code 3, so the low byte of word 0 does not tell the
    // two messages apart on its own.
    w[0] = 3 | Field(f.acceptsUncertified, 9, 1) | Field(f.allowDockAnyDepth, 10, 1) |
           Field(f.overrideFirstDepth, 11, 1);
    w[1] = f.romVersion | static_cast<std::uint32_t>(f.ramVersion) << 8 | Field(f.securityLevel, 16, 4);
    return w;
}

// Shared by commands whose answer is just an error flag and the device's id; `code` takes bits
// 0-7, so it must not reach the flag in bit 8.
Words BuildDeviceCommandResponse(std::uint8_t code, bool error, const UniqueId& device) {
    Words w(5, 0);
    w[0] = code | Field(error, 8, 1);
    PutId(w, 1, device);
    return w;
}

Words BuildChallengeResponse(const ChallengeResponse& f) {
    // The id ends at word 4 and the response block fills words 14 to 21; words 5 to 13 stay zero.
    Words w(22, 0);
    w[0] = 5 | Field(f.error, 8, 1) | Field(f.noKey, 9, 1);
    PutId(w, 1, f.device);
    PutBlock(w, 14, f.response);
    return w;
}

Words BuildApproveInterDomainResponse(bool error, unsigned link) {
    Words w(2, 0);
    w[0] = 16 | Field(error, 8, 1);
    w[1] = Field(link, 16, 3);
    return w;
}

// Six fixed words followed by the two name records, so the message length varies with the names.
Words BuildDeviceConnected(const DeviceConnected& f) {
    Words w(6, 0);
    w[0] = 3 | Field(f.certified, 8, 1) | Field(f.power, 9, 2) | Field(f.securityLevel, 11, 2) |
           Field(f.dock, 13, 1) | Field(f.firstDepth, 14, 1);
    PutId(w, 1, f.device);
    w[5] = f.route0 | static_cast<std::uint32_t>(f.route1) << 8 | Field(f.link, 16, 3) |
           Field(f.depth, 20, 4) | Field(f.alreadyNotified, 24, 1) | Field(f.rejected, 25, 1);
    // Name records from byte 24: length (with the two header bytes), type, text; then zero
    // padding to the next word.
    Bytes records;
    // The length byte counts itself and the type byte, so a text may have at most 253 bytes.
    // "Vendor" gives length 8 and "Model" gives 7: 15 bytes, padded with one zero to 16, which
    // adds 4 words and makes the message 10 words long.
    auto record = [&records](std::uint8_t type, const std::string& text) {
        records.push_back(static_cast<std::uint8_t>(text.size() + 2));
        records.push_back(type);
        records.insert(records.end(), text.begin(), text.end());
    };
    record(f.vendorType, f.vendor);
    record(f.modelType, f.model);
    while (records.size() % 4 != 0) records.push_back(0);
    // The padding above guarantees that `i + 3` is within the records. The first byte lands in the
    // low bits, as in `PutBlock`.
    for (std::size_t i = 0; i < records.size(); i += 4)
        w.push_back(static_cast<std::uint32_t>(records[i]) | static_cast<std::uint32_t>(records[i + 1]) << 8 |
                    static_cast<std::uint32_t>(records[i + 2]) << 16 |
                    static_cast<std::uint32_t>(records[i + 3]) << 24);
    return w;
}

Words BuildDeviceDisconnected(unsigned link, unsigned depth) {
    Words w(2, 0);
    w[0] = 4;
    w[1] = Field(link, 16, 3) | Field(depth, 20, 4);
    return w;
}

Words BuildInterDomainConnected(const InterDomainConnected& f) {
    // Word 12 is left zero; the peer's link number sits alone in word 13.
    Words w(14, 0);
    w[0] = 6;
    w[1] = Field(f.link, 16, 3) | Field(f.pathBuilt, 19, 1) | Field(f.depth, 20, 4);
    PutId(w, 2, f.peer);
    PutId(w, 6, f.local);
    w[10] = f.route[0];
    w[11] = f.route[1];
    w[13] = Field(f.peerLink, 0, 6);
    return w;
}

Words BuildInterDomainDisconnected(unsigned link) {
    Words w(2, 0);
    w[0] = 7;
    w[1] = Field(link, 16, 3);
    return w;
}

Words BuildReadConfigurationResponse(std::uint64_t route, std::uint32_t addressWord, std::uint32_t data) {
    // There is no code word here: the message opens with the route, low half first, and carries
    // the address word exactly as passed in.
    return {static_cast<std::uint32_t>(route), static_cast<std::uint32_t>(route >> 32), addressWord, data};
}

Words BuildWriteConfigurationResponse(std::uint64_t route, std::uint32_t addressWord) {
    return {static_cast<std::uint32_t>(route), static_cast<std::uint32_t>(route >> 32), addressWord};
}

// ---- XDomain ---------------------------------------------------------------------------------

Words BuildXdReadRequest(const XDomainHeader& h, const UniqueId& source, const UniqueId& destination,
                         unsigned offset) {
    // Works on a copy so the type can be set here; whatever type the caller left in `h` is
    // ignored. The other XDomain builders below do the same.
    XDomainHeader hh = h;
    hh.type = kXdPropertiesReadRequest;
    Words w = XdHeader(hh, 17);
    PutId(w, 8, source);
    PutId(w, 12, destination);
    w[16] = Field(offset, 0, 16);
    return w;
}

Words BuildXdReadResponse(const XDomainHeader& h, const UniqueId& source, const UniqueId& destination,
                          unsigned offset, unsigned totalWords, std::uint32_t generation, const Words& data) {
    XDomainHeader hh = h;
    hh.type = kXdPropertiesReadResponse;
    // The header's 6-bit length leaves room for 66 - 18 = 48 data words. With more, the length
    // wraps and `DecodeXDomainPacket` refuses the packet.
    Words w = XdHeader(hh, 18 + data.size());
    PutId(w, 8, source);
    PutId(w, 12, destination);
    w[16] = Field(offset, 0, 16) | Field(totalWords, 16, 16);
    w[17] = generation;
    for (std::size_t i = 0; i < data.size(); ++i) w[18 + i] = data[i];
    return w;
}

Words BuildXdChangedNotification(const XDomainHeader& h, const UniqueId& source) {
    XDomainHeader hh = h;
    hh.type = kXdPropertiesChangedNotification;
    Words w = XdHeader(hh, 12);
    PutId(w, 8, source);
    return w;
}

Words BuildXdChangedResponse(const XDomainHeader& h) {
    XDomainHeader hh = h;
    hh.type = kXdPropertiesChangedResponse;
    return XdHeader(hh, 8);
}

Words BuildXdErrorResponse(const XDomainHeader& h, std::uint32_t errorCode) {
    XDomainHeader hh = h;
    hh.type = kXdErrorResponse;
    Words w = XdHeader(hh, 9);
    w[8] = errorCode;
    return w;
}

Words BuildXdAuthentication(const XDomainHeader& h, const UniqueId& source, const UniqueId& destination,
                            std::uint32_t kind, const Block32& payload) {
    XDomainHeader hh = h;
    hh.type = kXdAuthentication;
    // Word 17, between the kind and the block, stays zero; `DecodeXDomainPacket` rejects the
    // packet otherwise.
    Words w = XdHeader(hh, 26);
    PutId(w, 8, source);
    PutId(w, 12, destination);
    w[16] = kind;
    PutBlock(w, 18, payload);
    return w;
}

// ---- outgoing --------------------------------------------------------------------------------

std::optional<FirmwareCommand> DecodeFirmwareCommand(const Words& p, std::string& error) {
    if (p.empty()) {
        error = "empty command";
        return std::nullopt;
    }
    FirmwareCommand c;
    c.code = static_cast<std::uint8_t>(p[0]);
    if (Get(p[0], 8, 24) != 0) {
        error = "command word 0 has bits above the code";
        return std::nullopt;
    }
    // Code 4 carries an id and a route word (6 words); codes 5 and 6 add a 32-byte block in words
    // 6 to 13 (14 words). Zero marks an unknown code. The size check that follows is what makes
    // reading `p[5]` and the block valid.
    std::size_t expected = c.code == 4 ? 6 : (c.code == 5 || c.code == 6) ? 14 : 0;
    if (expected == 0) {
        error = "unknown command code " + std::to_string(c.code);
        return std::nullopt;
    }
    if (p.size() != expected) {
        // Sizes in these messages count the checksum word as well, hence the `+ 1`: a 6-word
        // command is reported as 28 bytes.
        error = "command " + std::to_string(c.code) + " of " + std::to_string(4 * (p.size() + 1)) + " bytes";
        return std::nullopt;
    }
    c.device = GetId(p, 1);
    if (Get(p[5], 16, 16) != 0) {
        error = "route word has bits above 15";
        return std::nullopt;
    }
    c.route = static_cast<std::uint16_t>(p[5]);
    if (expected == 14) c.block = GetBlock(p, 6);
    return c;
}

// `pdf` alone decides between read and write, since the words hold no code. Both forms share the
// first three words: the route, low half first, and the address word.
std::optional<ConfigurationRequest> DecodeConfigurationRequest(std::uint32_t pdf, const Words& p,
                                                               std::string& error) {
    if (pdf != kPdfReadConfigurationRegisters && pdf != kPdfWriteConfigurationRegisters) {
        error = "not a configuration-register request";
        return std::nullopt;
    }
    if (p.size() < 3) {
        error = "configuration-register request too short";
        return std::nullopt;
    }
    ConfigurationRequest r;
    r.write = pdf == kPdfWriteConfigurationRegisters;
    r.route = static_cast<std::uint64_t>(p[1]) << 32 | p[0];
    // For example, 0x04282005 splits into offset 5, length 1, port 5, space 2 and sequence 0.
    r.offset = Get(p[2], 0, 13);
    r.length = Get(p[2], 13, 6);
    r.port = Get(p[2], 19, 6);
    r.space = Get(p[2], 25, 2);
    r.sequence = Get(p[2], 27, 2);
    if (Get(p[2], 29, 3) != 0) {
        error = "address word bits 29-31 set";
        return std::nullopt;
    }
    if (r.write) {
        // A write must bring exactly as many data words as its length says; a length of 0 with no
        // data passes. For a read, the length states how much is wanted, so nothing may follow the
        // address word.
        if (p.size() != 3 + r.length) {
            error = "write request carries " + std::to_string(p.size() - 3) + " data words for length " +
                    std::to_string(r.length);
            return std::nullopt;
        }
        r.data.assign(p.begin() + 3, p.end());
    } else if (p.size() != 3) {
        error = "read request of " + std::to_string(4 * (p.size() + 1)) + " bytes";
        return std::nullopt;
    }
    return r;
}

// Checks the common header first and then the layout of the given type. The size test comes first
// because words up to 7 are read right after it.
std::optional<XDomainPacket> DecodeXDomainPacket(const Words& p, std::string& error) {
    if (p.size() < 8) {
        error = "XDomain packet shorter than its header";
        return std::nullopt;
    }
    XDomainPacket x;
    x.header.route = static_cast<std::uint64_t>(p[1]) << 32 | p[0];
    x.lengthField = Get(p[2], 0, 6);
    x.header.sequence = Get(p[2], 27, 2);
    x.header.type = p[7];
    // The only bits allowed in word 2 are the length (0-5) and the sequence (27-28).
    if ((p[2] & ~(0x3Fu | (0x3u << 27))) != 0) {
        error = "XDomain length word has reserved bits set";
        return std::nullopt;
    }
    // Subtracts the route words and the length word itself, mirroring `XdHeader`. Since the field
    // ends at 63, this also refuses payloads above 66 words.
    if (x.lengthField != p.size() - 3) {
        error = "XDomain length field " + std::to_string(x.lengthField) + " for " + std::to_string(p.size()) +
                " payload words";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 4; ++i)
        if (p[3 + i] != kXDomainProtocolUuid[i]) {
            error = "XDomain protocol UUID mismatch";
            return std::nullopt;
        }
    // Exact size check for the fixed-layout types; it fills in `error` itself, so callers just
    // return. It must run before any word past the header is read.
    auto need = [&](std::size_t words) {
        if (p.size() == words) return true;
        error = "XDomain packet type " + std::to_string(x.header.type) + " of " +
                std::to_string(4 * (p.size() + 1)) + " bytes";
        return false;
    };
    switch (x.header.type) {
        case kXdPropertiesReadRequest:
            if (!need(17)) return std::nullopt;
            x.source = GetId(p, 8);
            x.destination = GetId(p, 12);
            x.offset = Get(p[16], 0, 16);
            if (Get(p[16], 16, 16) != 0) {
                error = "read request word 16 has bits above 15";
                return std::nullopt;
            }
            break;
        case kXdPropertiesReadResponse:
            // The one type of variable size: 18 fixed words plus the checksum make the 76 bytes
            // named below, and a response with no data words is accepted. `offset` and
            // `totalWords` are passed on without being compared with the amount of data.
            if (p.size() < 18) {
                error = "read response shorter than 76 bytes";
                return std::nullopt;
            }
            x.source = GetId(p, 8);
            x.destination = GetId(p, 12);
            x.offset = Get(p[16], 0, 16);
            x.totalWords = Get(p[16], 16, 16);
            x.generation = p[17];
            x.data.assign(p.begin() + 18, p.end());
            break;
        case kXdPropertiesChangedNotification:
            if (!need(12)) return std::nullopt;
            x.source = GetId(p, 8);
            break;
        case kXdPropertiesChangedResponse:
            if (!need(8)) return std::nullopt;
            break;
        case kXdErrorResponse:
            if (!need(9)) return std::nullopt;
            x.errorCode = p[8];
            break;
        case kXdAuthentication:
            if (!need(26)) return std::nullopt;
            x.source = GetId(p, 8);
            x.destination = GetId(p, 12);
            x.kind = p[16];
            if (p[17] != 0) {
                error = "authentication word 17 is not zero";
                return std::nullopt;
            }
            x.payload = GetBlock(p, 18);
            break;
        default:
            // An unlisted type is an error even when its header is well formed, so a new packet
            // type needs its own case here.
            error = "unknown XDomain packet type " + std::to_string(x.header.type);
            return std::nullopt;
    }
    return x;
}

}  // namespace sim::xlbus
