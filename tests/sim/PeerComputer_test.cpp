// The simulated peer computer, driven by a test that plays the host with the simulator's codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "peer/PeerComputer.h"

namespace {

using namespace sim::xlbus;
using sim::peer::AuthKnobs;
using sim::peer::ChangedKnobs;
using sim::peer::Identity;
using sim::peer::PeerComputer;
using sim::peer::ReadKnobs;

// The two ids share no word, so a packet with source and destination swapped cannot pass the
// checks.
const UniqueId kPeerId{0xA1, 0xA2, 0xA3, 0xA4};
const UniqueId kHostId{0xB1, 0xB2, 0xB3, 0xB4};
const std::array<std::uint32_t, 2> kRoute{0x11, 0x3};
// The same route as one number: the second word is the high half, giving 0x300000011.
constexpr std::uint64_t kRoute64 = 0x3ull << 32 | 0x11;

Identity Link() {
    Identity i;
    i.id = kPeerId;
    i.hostId = kHostId;
    i.route = kRoute;
    return i;
}

// Host requests carry sequence 0, the default here; the peer counts any other value in a request
// as a violation. Responses pass the sequence of the packet they answer.
XDomainHeader Header(unsigned sequence = 0) {
    XDomainHeader h;
    h.route = kRoute64;
    h.sequence = sequence;
    return h;
}

// Source is the host and destination the peer, because the test speaks for the host.
Bytes ReadRequest(unsigned offset) {
    return Encode(BuildXdReadRequest(Header(), kHostId, kPeerId, offset));
}

// The PDF is kept next to the packet because it is not part of the payload, and the tests check
// that requests and responses travel under the right one.
struct Answer {
    std::uint32_t pdf = 0;
    XDomainPacket packet;
};
// Undoes the wire framing first and the packet format second. Failures are recorded with EXPECT,
// and a packet that cannot be read comes back empty, so callers can go on without a null check.
Answer Decode(const WireMessage& m) {
    DecodedWire wire = DecodeWire(m.wire);
    EXPECT_TRUE(wire.ok) << wire.error;
    std::string error;
    auto p = DecodeXDomainPacket(wire.payload, error);
    EXPECT_TRUE(p) << error;
    return Answer{m.pdf, p ? *p : XDomainPacket{}};
}
std::vector<Answer> DecodeAll(const std::vector<WireMessage>& ms) {
    std::vector<Answer> out;
    for (const auto& m : ms) out.push_back(Decode(m));
    return out;
}

// What the peer starts, as the host would receive it.
struct Outbox {
    std::mutex mutex;
    std::vector<WireMessage> sent;
    // The returned function holds a pointer to this Outbox, which therefore has to stay alive and
    // in place for as long as the peer may send.
    PeerComputer::Sink Sink() {
        return [this](const WireMessage& m) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(m);
        };
    }
    // Removes and returns the oldest packet, so successive calls follow the order of sending.
    Answer Take() {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(sent.empty());
        // EXPECT does not stop the function, and front() on an empty vector is undefined, so an
        // empty answer is returned here.
        if (sent.empty()) return {};
        WireMessage m = sent.front();
        sent.erase(sent.begin());
        return Decode(m);
    }
};

Block32 Hmac(const Block32& key, const Block32& message) {
    Block32 out{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), 32, message.data(), 32, out.data(), &len);
    return out;
}

TEST(SimPeerBlock, DefaultDirectoryHasTheLayoutOfTheServicesKind) {
    PeerComputer peer(Link(), "VEYRALINK-PC");
    Words b = peer.Block();
    // Two header words and seven entries of four words make 30. The device name takes words 30 to
    // 33, the network directory 34 to 53 and the vendor name 54 to 56, which makes 57.
    ASSERT_EQ(b.size(), 57u);
    EXPECT_EQ(b[0], 0x55584401u);
    // The size of the root table in words, without the two header words: seven entries of four.
    EXPECT_EQ(b[1], 28u);
    // Entries in key then letter order, each with its letter, length and value or offset.
    const std::pair<char, std::uint32_t> entries[] = {{'v', 1},  {'t', 4}, {'v', 1}, {'v', 1},
                                                      {'D', 20}, {'t', 3}, {'v', 1}};
    for (std::size_t i = 0; i < 7; ++i) {
        // The third word of an entry has the letter in its top byte and the length in its low 16
        // bits. The first entry, 'v' with length 1, reads 0x76000001.
        EXPECT_EQ(b[2 + 4 * i + 2] >> 24, static_cast<std::uint32_t>(entries[i].first)) << i;
        EXPECT_EQ(b[2 + 4 * i + 2] & 0xFFFF, entries[i].second) << i;
    }
    // Reads one word of a root entry: words 0 and 1 are the key, 2 the letter and length, 3 the
    // value or an offset counted from the start of the block. entryWord(1, 3) is b[9], the place
    // of the device name.
    auto entryWord = [&](std::size_t entry, std::size_t word) { return b[2 + 4 * entry + word]; };
    EXPECT_EQ(entryWord(0, 0), 0x61757468u);  // "auth"
    EXPECT_EQ(entryWord(1, 3), 30u);          // deviceid text
    EXPECT_EQ(b[30], 0x56455952u);            // "VEYR"
    EXPECT_EQ(b[32], 0x4B2D5043u);            // "K-PC"
    // The twelve characters fill three words exactly, so the terminator needs a fourth. That is
    // why the length of this text is 4.
    EXPECT_EQ(b[33], 0u);                     // its terminator
    EXPECT_EQ(entryWord(4, 3), 34u);          // network directory: UUID, then its four entries
    EXPECT_EQ(b[34], sim::peer::kNetworkUuid[0]);
    // The UUID takes words 34 to 37, so the directory's first entry starts here.
    EXPECT_EQ(b[38], 0x70727463u);    // "prtc"
    EXPECT_EQ(entryWord(5, 3), 54u);  // vendorid text

    auto parsed = sim::peer::ParseBlock(b);
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_EQ(parsed.texts["deviceid"], "VEYRALINK-PC");
    EXPECT_EQ(parsed.texts["vendorid"], "Kelvo Corp.");
    EXPECT_EQ(parsed.ints["authsup"], 1u);
    // Entries of a nested directory are listed under its name and a slash.
    EXPECT_EQ(parsed.ints["network/prtcrevs"], 1u);
    EXPECT_EQ(parsed.ints["network/prtcstns"], 0u);
    EXPECT_EQ(parsed.directories["network"], sim::peer::kNetworkUuid);
}

TEST(SimPeerBlock, ParserBoundsEveryEntry) {
    Words good = PeerComputer(Link()).Block();
    // Each case overwrites one word of a valid block. Words 8 and 9 are the length and offset of
    // the device name, word 21 is the offset of the network directory, word 4 holds the first
    // entry's letter, and word 1 is the size of the root table.
    struct Case {
        const char* what;
        std::size_t word;
        std::uint32_t value;
    } cases[] = {
        {"text offset past the end", 9, 1000},
        {"text length past the end", 8, 0x74000000u | 60},
        {"directory offset into the root table", 21, 16},
        {"unknown letter", 4, 0x78000001u},
        {"root table past the end", 1, 4000},
    };
    for (const auto& c : cases) {
        // Starts from the valid block each time, so an error can come only from the one word
        // changed.
        Words b = good;
        b[c.word] = c.value;
        EXPECT_FALSE(sim::peer::ParseBlock(b).errors.empty()) << c.what;
    }
    // A text with no terminator inside its words.
    Words b = good;
    // Fills the words with the letter A, which leaves no zero byte to end the text.
    for (std::size_t i = 30; i < 34; ++i) b[i] = 0x41414141;
    EXPECT_FALSE(sim::peer::ParseBlock(b).errors.empty());
}

TEST(SimPeer, AnswersChunkedReadsOfItsBlock) {
    PeerComputer peer(Link(), "VEYRALINK-PC");
    const std::uint32_t generation = peer.Generation();
    Words reassembled;
    struct Step {
        // A chunk holds at most 45 words, so the 57-word block comes as 45 and 12. The length
        // field is the number of data words plus 15: 60, 27 and 15. The last step reads exactly at
        // the end and gets an empty chunk, not an error.
        unsigned offset, words, lengthField;
    } steps[] = {{0, 45, 60}, {45, 12, 27}, {57, 0, 15}};
    for (const auto& s : steps) {
        auto answers = DecodeAll(peer.Receive(kPdfInterDomainRequest, ReadRequest(s.offset)));
        ASSERT_EQ(answers.size(), 1u);
        const auto& a = answers[0];
        EXPECT_EQ(a.pdf, kPdfInterDomainResponse);
        EXPECT_EQ(a.packet.header.type, kXdPropertiesReadResponse);
        EXPECT_EQ(a.packet.header.route, kRoute64);
        EXPECT_EQ(a.packet.lengthField, s.lengthField);
        EXPECT_EQ(a.packet.offset, s.offset);
        EXPECT_EQ(a.packet.totalWords, 57u);
        EXPECT_EQ(a.packet.generation, generation);
        EXPECT_EQ(a.packet.source, kPeerId);
        EXPECT_EQ(a.packet.destination, kHostId);
        // Stops the test on a wrong size before the data is joined to the rest.
        ASSERT_EQ(a.packet.data.size(), s.words);
        reassembled.insert(reassembled.end(), a.packet.data.begin(), a.packet.data.end());
    }
    EXPECT_EQ(reassembled, peer.Block());
    EXPECT_EQ(peer.Received().size(), 3u);
    EXPECT_TRUE(peer.Violations().empty());

    // A request past the end carries nothing from outside the block.
    auto past = DecodeAll(peer.Receive(kPdfInterDomainRequest, ReadRequest(200)));
    ASSERT_EQ(past.size(), 1u);
    // Offset 200 lies well past the 57 words. The peer still answers, with no data.
    EXPECT_TRUE(past[0].packet.data.empty());

    peer.SetName("OTHER");
    // A new name changes the block, and the higher generation tells a host in the middle of a read
    // that its chunks no longer belong together.
    EXPECT_EQ(peer.Generation(), generation + 1);
}

TEST(SimPeer, FloodSendsTheFirstChunkOverAndOver) {
    PeerComputer peer(Link(), "VEYRALINK-PC");
    Outbox out;
    peer.SetSink(out.Sink());
    // These responses answer no request, so they come out through the sink and not as the result
    // of Receive.
    peer.FloodReadResponses(3);
    const Words block = peer.Block();
    for (int i = 0; i < 3; ++i) {
        const Answer a = out.Take();
        EXPECT_EQ(a.pdf, kPdfInterDomainResponse);
        EXPECT_EQ(a.packet.header.type, kXdPropertiesReadResponse);
        EXPECT_EQ(a.packet.source, kPeerId);
        EXPECT_EQ(a.packet.destination, kHostId);
        EXPECT_EQ(a.packet.offset, 0u);
        // The total stays the size of the whole block although only 45 words are sent, so a host
        // that believes it would go on to ask for more.
        EXPECT_EQ(a.packet.totalWords, block.size());
        EXPECT_EQ(a.packet.data, Words(block.begin(), block.begin() + 45));
    }
    EXPECT_TRUE(out.sent.empty());
    EXPECT_TRUE(peer.Violations().empty());
}

TEST(SimPeer, GenerationChangesAfterTheFirstChunk) {
    PeerComputer peer(Link());
    peer.SetReadKnobs(ReadKnobs{.bumpGenerationAfterFirstChunk = true});
    auto first = DecodeAll(peer.Receive(kPdfInterDomainRequest, ReadRequest(0)));
    auto second = DecodeAll(peer.Receive(kPdfInterDomainRequest, ReadRequest(45)));
    auto again = DecodeAll(peer.Receive(kPdfInterDomainRequest, ReadRequest(0)));
    ASSERT_EQ(first.size() + second.size() + again.size(), 3u);
    // The change falls between two chunks of one read, which is what forces a host to start over.
    EXPECT_EQ(second[0].packet.generation, first[0].packet.generation + 1);
    EXPECT_EQ(again[0].packet.generation, second[0].packet.generation);  // once only
}

TEST(SimPeer, ReadKnobsAnswerWithErrorsOrNotAtAll) {
    struct Case {
        const char* what;
        ReadKnobs knobs;
        // The codes follow the requests one by one. With errorAnswers = 2 the first two requests
        // fail and the third gets its chunk, while -1 makes the error last for every request
        // tried.
        std::vector<std::uint32_t> answers;  // error code per request, 0 for a chunk, 99 for none
    } cases[] = {
        {"not ready twice", ReadKnobs{.errorCode = 4, .errorAnswers = 2}, {4, 4, 0}},
        {"always an error", ReadKnobs{.errorCode = 5, .errorAnswers = -1}, {5, 5, 5}},
        {"silent", ReadKnobs{.silent = true}, {99, 99}},
    };
    for (const auto& c : cases) {
        PeerComputer peer(Link());
        peer.SetReadKnobs(c.knobs);
        for (std::uint32_t expected : c.answers) {
            auto answers = DecodeAll(peer.Receive(kPdfInterDomainRequest, ReadRequest(0)));
            if (expected == 99) {
                EXPECT_TRUE(answers.empty()) << c.what;
                continue;
            }
            ASSERT_EQ(answers.size(), 1u) << c.what;
            EXPECT_EQ(answers[0].pdf, kPdfInterDomainResponse) << c.what;
            if (expected == 0) {
                EXPECT_EQ(answers[0].packet.header.type, kXdPropertiesReadResponse) << c.what;
            } else {
                EXPECT_EQ(answers[0].packet.header.type, kXdErrorResponse) << c.what;
                EXPECT_EQ(answers[0].packet.errorCode, expected) << c.what;
            }
        }
        // Errors and silence are the peer's doing and must not be held against the host.
        EXPECT_TRUE(peer.Violations().empty()) << c.what;
    }
}

TEST(SimPeer, HostPacketsOfTheWrongFormAreViolations) {
    Block32 zero{};
    Bytes badCrc = ReadRequest(0);
    // The last byte is part of the checksum, so the payload stays valid and only the checksum is
    // wrong.
    badCrc.back() ^= 1;
    const UniqueId stranger{9, 9, 9, 9};
    XDomainHeader otherRoute = Header();
    otherRoute.route = 0x5;
    // Each case breaks one rule and names a piece of the text it must produce, which ties the
    // violation to the check that was meant to find it. In these texts PDF 6 is the request and
    // PDF 7 the response.
    struct Case {
        const char* what;
        std::uint32_t pdf;
        Bytes wire;
        const char* reason;  // in the violation
    } cases[] = {
        {"read request as a response", kPdfInterDomainResponse, ReadRequest(0), "PDF 7"},
        {"wrong source", kPdfInterDomainRequest, Encode(BuildXdReadRequest(Header(), stranger, kPeerId, 0)),
         "from"},
        {"wrong destination", kPdfInterDomainRequest,
         Encode(BuildXdReadRequest(Header(), kHostId, stranger, 0)), " to "},
        {"wrong route", kPdfInterDomainRequest, Encode(BuildXdReadRequest(otherRoute, kHostId, kPeerId, 0)),
         "route"},
        {"sequence in a request", kPdfInterDomainRequest,
         Encode(BuildXdReadRequest(Header(2), kHostId, kPeerId, 0)), "sequence"},
        {"challenge answer as a request", kPdfInterDomainRequest,
         Encode(BuildXdAuthentication(Header(), kHostId, kPeerId, 2, zero)), "PDF 6"},
        {"key as a response", kPdfInterDomainResponse,
         Encode(BuildXdAuthentication(Header(), kHostId, kPeerId, 0, zero)), "PDF 7"},
        {"unknown authentication kind", kPdfInterDomainRequest,
         Encode(BuildXdAuthentication(Header(), kHostId, kPeerId, 3, zero)), "kind 3"},
        {"changed notification from another computer", kPdfInterDomainRequest,
         Encode(BuildXdChangedNotification(Header(), stranger)), "from"},
        {"bad checksum", kPdfInterDomainRequest, badCrc, "checksum"},
        {"error response from the host", kPdfInterDomainResponse, Encode(BuildXdErrorResponse(Header(), 5)),
         "error response"},
    };
    for (const auto& c : cases) {
        // A new peer per case, so the violations read below stem from this packet alone.
        PeerComputer peer(Link());
        peer.Receive(c.pdf, c.wire);
        auto v = peer.Violations();
        // Any of the violations may hold the text, so a packet that trips more than one check
        // still passes.
        EXPECT_TRUE(
            std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.find(c.reason) != s.npos; }))
            << c.what << ": " << (v.empty() ? "no violation" : v[0]);
    }
}

// The peer reads the host's directory; the test answers as the host, from a block of its own.
class SimPeerReadsHost : public ::testing::Test {
protected:
    // With the sink in place, packets the peer starts on its own land in out_. The ones it sends
    // in reaction to a chunk are returned by Receive, and so by Reply.
    void SetUp() override { peer_.SetSink(out_.Sink()); }
    Words HostBlock() { return sim::peer::EncodeBlock(sim::peer::DefaultDirectory("HOST-PC")); }
    // Answers `request` with the chunk at `offset` of `block` and returns the peer's next packets.
    std::vector<Answer> Reply(const Answer& request, const Words& block, std::uint32_t generation,
                              std::optional<unsigned> offset = std::nullopt,
                              std::optional<unsigned> words = {}) {
        // By default the reply starts where the request asked. The start must not lie past the end
        // of the block, since the subtraction in the next statement is unsigned and would wrap.
        unsigned at = offset.value_or(request.packet.offset);
        // The rest of the block, but no more than 45 words: a 57-word block goes out as 45 and
        // then 12.
        unsigned n = words.value_or(std::min<unsigned>(static_cast<unsigned>(block.size()) - at, 45));
        Words chunk(block.begin() + at, block.begin() + at + n);
        // The sequence is copied from the request, because the peer treats any other value as a
        // violation.
        XDomainHeader h = Header(request.packet.header.sequence);
        return DecodeAll(peer_.Receive(
            kPdfInterDomainResponse,
            Encode(BuildXdReadResponse(h, kHostId, kPeerId, at, static_cast<unsigned>(block.size()),
                                       generation, chunk))));
    }
    PeerComputer peer_{Link()};
    Outbox out_;
};

TEST_F(SimPeerReadsHost, ReadsTheHostsBlockChunkByChunk) {
    Words block = HostBlock();
    // The first request goes to the sink. Later ones are the results of Reply, one for each chunk
    // that leaves part of the block unread.
    peer_.ReadHostDirectory();
    auto request = out_.Take();
    EXPECT_EQ(request.pdf, kPdfInterDomainRequest);
    EXPECT_EQ(request.packet.header.type, kXdPropertiesReadRequest);
    EXPECT_EQ(request.packet.offset, 0u);
    EXPECT_EQ(request.packet.source, kPeerId);
    EXPECT_EQ(request.packet.destination, kHostId);
    EXPECT_NE(request.packet.header.sequence, 0u);  // so that a host that does not copy it is caught

    auto next = Reply(request, block, 7);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].packet.offset, 45u);
    // The second chunk completes the block, so there is no further request and the directory can
    // be read.
    EXPECT_TRUE(Reply(next[0], block, 7).empty());
    ASSERT_TRUE(peer_.HostDirectory());
    EXPECT_EQ(peer_.HostDirectory()->texts["deviceid"], "HOST-PC");
    EXPECT_EQ(peer_.HostDirectory()->ints["authsup"], 1u);
    EXPECT_FALSE(peer_.ReadingHost());
    // A chunk nobody asked for is ignored.
    Reply(next[0], block, 7);
    // A late chunk is counted as ignored, not as a violation, which the next check confirms.
    EXPECT_EQ(peer_.IgnoredChunks(), 1u);
    EXPECT_TRUE(peer_.Violations().empty());
}

TEST_F(SimPeerReadsHost, RestartsWhenTheHostsGenerationChanges) {
    Words block = HostBlock();
    peer_.ReadHostDirectory();
    auto next = Reply(out_.Take(), block, 1);
    // The second chunk comes with generation 2 after a first one with 1. Joining them could mix
    // two different blocks, so the peer drops what it has and asks for offset 0 again.
    auto restart = Reply(next[0], block, 2);
    ASSERT_EQ(restart.size(), 1u);
    EXPECT_EQ(restart[0].packet.offset, 0u);
    EXPECT_EQ(peer_.HostReadRestarts(), 1u);
    // The new read has to fetch the first chunk again, now with generation 2 throughout.
    next = Reply(restart[0], block, 2);
    EXPECT_TRUE(Reply(next[0], block, 2).empty());
    EXPECT_TRUE(peer_.HostDirectory());
    EXPECT_TRUE(peer_.Violations().empty());
}

TEST_F(SimPeerReadsHost, WrongChunksAreViolations) {
    Words block = HostBlock();
    struct Case {
        const char* what;
        std::optional<unsigned> offset, words;
        // The value 99 means that the request's own sequence is kept. The last case sends 0, which
        // is wrong because the peer's requests carry a sequence other than zero.
        unsigned sequence;
    } cases[] = {
        {"short chunk", 0u, 40u, 99},
        {"chunk for another offset", 4u, std::nullopt, 99},
        {"sequence not copied", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // Each case needs a peer in the middle of a new read, so the fixture's own peer is not
        // used; the fixture supplies only the host's block.
        PeerComputer peer(Link());
        Outbox out;
        peer.SetSink(out.Sink());
        peer.ReadHostDirectory();
        auto request = out.Take();
        if (c.sequence != 99) request.packet.header.sequence = c.sequence;
        unsigned at = c.offset.value_or(0);
        // The full 45 words unless the case says otherwise; the short chunk sends 40 while more of
        // the block remains.
        unsigned n = c.words.value_or(45);
        Words chunk(block.begin() + at, block.begin() + at + n);
        peer.Receive(kPdfInterDomainResponse,
                     Encode(BuildXdReadResponse(Header(request.packet.header.sequence), kHostId, kPeerId, at,
                                                static_cast<unsigned>(block.size()), 1, chunk)));
        EXPECT_FALSE(peer.Violations().empty()) << c.what;
    }
}

TEST(SimPeer, ChangedNotificationsAndResponses) {
    struct Case {
        const char* what;
        ChangedKnobs knobs;
        // One entry per notification. answerFrom counts from 1, so 3 means that two go unanswered
        // and the third and fourth are answered.
        std::vector<bool> answered;
    } cases[] = {
        {"every one", ChangedKnobs{}, {true, true}},
        {"from the third", ChangedKnobs{.answerFrom = 3}, {false, false, true, true}},
        {"never", ChangedKnobs{.neverAnswer = true}, {false, false}},
    };
    for (const auto& c : cases) {
        PeerComputer peer(Link());
        peer.SetChangedKnobs(c.knobs);
        for (bool expected : c.answered) {
            auto answers = DecodeAll(
                peer.Receive(kPdfInterDomainRequest, Encode(BuildXdChangedNotification(Header(), kHostId))));
            ASSERT_EQ(answers.size(), expected ? 1u : 0u) << c.what;
            if (!expected) continue;
            EXPECT_EQ(answers[0].pdf, kPdfInterDomainResponse);
            EXPECT_EQ(answers[0].packet.header.type, kXdPropertiesChangedResponse);
            EXPECT_EQ(answers[0].packet.header.sequence, 0u);
        }
        // Notifications are counted even when the knobs keep the peer from answering them.
        EXPECT_EQ(peer.ChangedNotificationsReceived(), c.answered.size());
    }

    // The peer's own notifications: each answer must name one of them.
    PeerComputer peer(Link());
    Outbox out;
    peer.SetSink(out.Sink());
    peer.NotifyPropertiesChanged();
    peer.NotifyPropertiesChanged();
    // The two are initialised from left to right, so `first` really is the older packet.
    auto first = out.Take(), second = out.Take();
    EXPECT_EQ(first.pdf, kPdfInterDomainRequest);
    EXPECT_EQ(first.packet.header.type, kXdPropertiesChangedNotification);
    EXPECT_EQ(first.packet.source, kPeerId);
    // The sequence is all that ties a response to its notification, so two that wait at the same
    // time must differ.
    EXPECT_NE(first.packet.header.sequence, second.packet.header.sequence);
    // Answered out of order, as a host that handles each on its own thread may.
    peer.Receive(kPdfInterDomainResponse,
                 Encode(BuildXdChangedResponse(Header(second.packet.header.sequence))));
    peer.Receive(kPdfInterDomainResponse,
                 Encode(BuildXdChangedResponse(Header(first.packet.header.sequence))));
    EXPECT_EQ(peer.ChangedResponsesReceived(), 2u);
    EXPECT_TRUE(peer.Violations().empty());
    peer.Receive(kPdfInterDomainResponse,
                 Encode(BuildXdChangedResponse(Header(first.packet.header.sequence))));
    // Each response uses up its notification, so the repeated one for `first` finds nothing to
    // match.
    EXPECT_EQ(peer.Violations().size(), 1u);  // no notification waits for it any more
}

TEST(SimPeer, AnswersTheHostsChallengeWithTheKeyItWasGiven) {
    Block32 key{}, challenge{};
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<std::uint8_t>(0x40 + i);
        // The largest value is 3 * 31 = 93, which fits a byte. Neither array repeats a byte, so a
        // shifted or reordered copy would change the digest.
        challenge[i] = static_cast<std::uint8_t>(3 * i);
    }
    // Sends the challenge as kind 1 and returns the peer's answers. The same challenge is used
    // each time, so the results differ only through the key and the knobs.
    auto challengeHost = [&](PeerComputer& peer) {
        return DecodeAll(peer.Receive(
            kPdfInterDomainRequest, Encode(BuildXdAuthentication(Header(), kHostId, kPeerId, 1, challenge))));
    };
    PeerComputer peer(Link());
    // Without a key it answers with zeros.
    auto keyless = challengeHost(peer);
    ASSERT_EQ(keyless.size(), 1u);
    // The block of zeros is sent as it is, not as a digest made with an empty key.
    EXPECT_EQ(keyless[0].packet.payload, Block32{});

    EXPECT_TRUE(peer.Receive(kPdfInterDomainRequest,
                             Encode(BuildXdAuthentication(Header(), kHostId, kPeerId, 0, key)))
                    .empty());
    EXPECT_EQ(peer.KeyFromHost(), key);
    auto answers = challengeHost(peer);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].pdf, kPdfInterDomainResponse);
    EXPECT_EQ(answers[0].packet.kind, 2u);
    EXPECT_EQ(answers[0].packet.source, kPeerId);
    EXPECT_EQ(answers[0].packet.destination, kHostId);
    // The digest is made over the 32 challenge bytes with the key that arrived as kind 0.
    EXPECT_EQ(answers[0].packet.payload, Hmac(key, challenge));

    peer.SetAuthKnobs(AuthKnobs{.wrongKey = true});
    auto wrong = challengeHost(peer);
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_NE(wrong[0].packet.payload, Hmac(key, challenge));
    // The new knobs replace the old ones as a whole, so wrongKey is back at its default here.
    peer.SetAuthKnobs(AuthKnobs{.silent = true});
    EXPECT_TRUE(challengeHost(peer).empty());
    EXPECT_TRUE(peer.Violations().empty());
}

TEST(SimPeer, ChecksTheHostsAnswerToItsChallenge) {
    Block32 key{};
    key.fill(0x77);
    PeerComputer peer(Link());
    Outbox out;
    peer.SetSink(out.Sink());
    // Sends the key to the host as kind 0 and keeps it, since the peer needs it to judge the
    // host's answers below.
    peer.GiveKey(key);
    auto given = out.Take();
    EXPECT_EQ(given.pdf, kPdfInterDomainRequest);
    EXPECT_EQ(given.packet.kind, 0u);
    EXPECT_EQ(given.packet.payload, key);

    struct Case {
        const char* what;
        bool right;
    } cases[] = {{"right key", true}, {"wrong key", false}};
    // The same peer goes through both cases, so the second answer has to replace the first
    // verdict: true becomes false.
    for (const auto& c : cases) {
        peer.ChallengeHost();
        auto challenge = out.Take();
        EXPECT_EQ(challenge.pdf, kPdfInterDomainRequest);
        EXPECT_EQ(challenge.packet.kind, 1u);
        Block32 usedKey = key;
        // Changes the last byte from 0x77 to 0, which is enough to give a different digest.
        if (!c.right) usedKey[31] = 0;
        peer.Receive(kPdfInterDomainResponse,
                     Encode(BuildXdAuthentication(Header(), kHostId, kPeerId, 2,
                                                  Hmac(usedKey, challenge.packet.payload))));
        // Must hold a verdict before it is dereferenced in the next check.
        ASSERT_TRUE(peer.HostAnswerValid()) << c.what;
        EXPECT_EQ(*peer.HostAnswerValid(), c.right) << c.what;
    }
    // An answer to no challenge.
    peer.Receive(kPdfInterDomainResponse, Encode(BuildXdAuthentication(Header(), kHostId, kPeerId, 2, key)));
    // Both earlier answers used up their challenges, so this one matches none. The count of one
    // also shows that an answer made with the wrong key is a false verdict and not a violation.
    EXPECT_EQ(peer.Violations().size(), 1u);
}

}  // namespace
