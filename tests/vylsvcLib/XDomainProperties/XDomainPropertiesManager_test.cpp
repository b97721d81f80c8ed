// The chunked read of a peer's property block, against a peer answered from inside the request
// thread's send (the machine clock runs 1000 times fast: a 1 s wait takes 1 ms).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "topology/ControllerDetails.h"
#include "driver/FirmwareMessages.h"
#include "topology/Port.h"
#include "XDomainProperties/XDomainPackets.h"
#include "XDomainProperties/XDomainProperties.h"
#include "XDomainProperties/XDomainPropertiesManager.h"
#include "common/trace_recorder.h"
#include "fakes/TestConnectionManager.h"
#include "platform/testing.h"
#include "fakes/FakeDevices.h"

using namespace XDomainProperties;

namespace {

const UniqueID kRemote{0xA1, 0xA2, 0xA3, 0xA4};
const UniqueID kLocal{0xB1, 0xB2, 0xB3, 0xB4};

// A peer block of about 110 words: three chunks.
std::vector<std::uint8_t> RemoteBlock(const std::string& name, bool authsup = true,
                                      std::uint32_t revisions = 1) {
    const std::uint32_t header[2] = {0x55584401, 0};
    std::vector<std::uint8_t> empty(sizeof header);
    std::memcpy(empty.data(), header, sizeof header);
    Properties p(empty);
    if (authsup) Properties::SetInt(p.GetEntry("authsup"), 1);
    Properties::SetText(p.GetEntry("deviceid"), name);
    PropertyDirectory network;
    Properties::SetInt(network.entries["prtcid"], 1);
    Properties::SetInt(network.entries["prtcvers"], 1);
    Properties::SetInt(network.entries["prtcrevs"], revisions);
    Properties::SetInt(network.entries["prtcstns"], 0);
    Properties::SetDirectory(p.GetEntry("network"), network);
    Properties::SetData(p.GetEntry("padding"), std::vector<std::uint32_t>(60, 7));
    return p.WriteToBuffer();
}

// The peer's read response for `offset`: at most `maxBytes` of `block`, from link 1 (port 0).
std::vector<BYTE> ReadResponse(const std::vector<std::uint8_t>& block, std::uint32_t offset,
                               std::uint32_t generation, std::size_t maxBytes = 180) {
    const std::size_t start = 4 * std::size_t{offset};
    const std::size_t n = start < block.size() ? std::min(block.size() - start, maxBytes) : 0;
    std::vector<std::uint32_t> w(19 + n / 4, 0);
    w[1] = 1;
    w[2] = static_cast<std::uint32_t>(15 + n / 4);
    std::copy(std::begin(XDomainPackets::kProtocolUuid), std::end(XDomainPackets::kProtocolUuid),
              w.begin() + 3);
    w[7] = 4;
    std::copy(kRemote.begin(), kRemote.end(), w.begin() + 8);
    std::copy(kLocal.begin(), kLocal.end(), w.begin() + 12);
    w[16] = static_cast<std::uint32_t>(block.size() / 4) << 16 | offset;
    w[17] = generation;
    if (n > 0) std::memcpy(w.data() + 18, block.data() + start, n);
    std::vector<BYTE> bytes(4 * w.size());
    for (std::size_t i = 0; i < w.size(); ++i) firmware::WriteDword(bytes.data() + 4 * i, w[i]);
    return bytes;
}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine(std::nullopt, 0.001);
        trace = std::make_unique<TraceRecorder>();
        ConnectionManagerFactory::Reset();
        connection = std::make_shared<TestConnectionManager>();
        ConnectionManagerFactory::SetInstance(connection);
        auto controller =
            std::make_shared<Controller>(L"ctrl", std::make_shared<const ControllerDetails>(L"1.0", L"", 2));
        auto port = std::make_shared<Port>();
        port->SetP2PDevice(peer);
        controller->AddPort(0, port);
        connection->StoreController(controller);
        connection->sender->OnSendMessageToFW([this](const std::vector<std::uint32_t>& message,
                                                     std::uint32_t length,
                                                     std::uint32_t pdf) { OnSend(message, length, pdf); });
        NewManager();
    }
    void TearDown() override {
        peer->manager.reset();
        ConnectionManagerFactory::Reset();
        trace.reset();
    }

    void NewManager(XDomainPropertiesManager::Callback failedCallback = {}) {
        if (!failedCallback) failedCallback = [this] { ++failed; };
        auto next = std::make_unique<XDomainPropertiesManager>(
            L"ctrl", [this] { ++complete; }, [this] { ++notSupported; }, std::move(failedCallback));
        active = next.get();
        peer->manager = std::move(next);
    }
    // The manager the peer answers (request threads read it while the test replaces the peer's).
    XDomainPropertiesManager& Manager() { return *active.load(); }
    void Start() { Manager().StartRequest(BuildPropertiesReadRequest(*peer)); }

    // The peer: every read request lands here, on the request thread.
    void OnSend(const std::vector<std::uint32_t>& message, std::uint32_t length, std::uint32_t pdf) {
        std::size_t index;
        const std::uint32_t offset = message.at(16) & 0xFFFF;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            EXPECT_EQ(length, 72u);
            EXPECT_EQ(pdf, 6u);
            index = offsets_.size();
            offsets_.push_back(offset);
        }
        if (script) script(offset, index);
    }
    // Hands the peer's chunk to the manager as the dispatch would; what it throws is kept.
    void Answer(std::uint32_t offset, std::uint32_t generation, std::size_t maxBytes = 180) {
        try {
            Manager().HandleReceivedPacket(*GetBufStruct<_XDOMAIN_PROPERTIES_READ_RESPONSE>(
                ReadResponse(block, offset, generation, maxBytes)));
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.push_back(e.what());
        }
    }

    std::vector<std::uint32_t> Offsets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return offsets_;
    }
    std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    static bool WaitFor(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // No further request goes out for a while (after one that may have been under way).
    void ExpectQuiet() {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t before = Offsets().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(Offsets().size(), before);
    }

    std::unique_ptr<TraceRecorder> trace;
    std::shared_ptr<TestConnectionManager> connection;
    std::shared_ptr<FakeP2PDevice> peer =
        std::make_shared<FakeP2PDevice>(kRemote, kLocal, 0x0000000300000001ull);
    std::vector<std::uint8_t> block;
    // Set before Start: what the peer does with request `index` for `offset`.
    std::function<void(std::uint32_t offset, std::size_t index)> script;
    std::atomic<int> complete{0}, notSupported{0}, failed{0};
    std::atomic<XDomainPropertiesManager*> active{nullptr};

private:
    std::mutex mutex_;
    std::vector<std::uint32_t> offsets_;
    std::vector<std::string> errors_;
};

TEST_F(ManagerTest, ReadsTheBlockInChunksAndNamesThePeer) {
    for (const bool authsup : {false, true}) {
        SCOPED_TRACE(authsup);
        block = RemoteBlock("Peer-PC-\xC3\xA9", authsup);
        ASSERT_GT(block.size(), 4u * 90);
        peer->SetPeerOS(false);
        complete = 0;
        script = [this](std::uint32_t offset, std::size_t) { Answer(offset, 1); };
        const std::size_t before = Offsets().size();
        Start();
        ASSERT_TRUE(WaitFor([&] { return complete == 1; })) << trace->Dump();
        ExpectQuiet();
        const auto offsets = Offsets();
        EXPECT_EQ(
            std::vector<std::uint32_t>(offsets.begin() + static_cast<std::ptrdiff_t>(before), offsets.end()),
            (std::vector<std::uint32_t>{0, 45, 90}));
        EXPECT_EQ(peer->GetComputerName(), L"Peer-PC-\u00e9");
        EXPECT_EQ(peer->GetPeerOS(), !authsup);
        EXPECT_EQ(notSupported, 0);
        EXPECT_EQ(failed, 0);
        EXPECT_TRUE(
            trace->HasText("XDomainProperties: Received DW offset 45 with size 45 DW's out of total " +
                           std::to_string(block.size() / 4) + " DW's "));
        EXPECT_TRUE(trace->HasText("XDomainProperties: All chunks of XDomainProperties arrived. total: " +
                                   std::to_string(block.size() / 4)));
        EXPECT_TRUE(
            trace->HasText("XDomainProperties: Sending request for XDomainProperties in DW offset: 90 "));
    }
}

TEST_F(ManagerTest, UnsupportedOrUnreadableBlocks) {
    block = RemoteBlock("peer", true, 2);
    script = [this](std::uint32_t offset, std::size_t) { Answer(offset, 1); };
    Start();
    ASSERT_TRUE(WaitFor([&] { return notSupported == 1; }));
    ExpectQuiet();
    EXPECT_EQ(complete, 0);

    // A name that is not UTF-8: the handler fails, no status is given, and the request gives up
    // after its time-outs.
    block = RemoteBlock("bad\xFF");
    Start();
    ASSERT_TRUE(WaitFor([&] { return failed == 1; })) << trace->Dump();
    ASSERT_FALSE(Errors().empty());
    EXPECT_EQ(Errors().front(), "bad conversion");
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(peer->GetComputerName(), L"Computer");  // unchanged
}

TEST_F(ManagerTest, RestartsFromOffsetZero) {
    // The peer's generation changes between two chunks, or the state machine restarts the read.
    std::atomic<bool> restarted{false};
    for (const bool bySetStatus : {false, true}) {
        SCOPED_TRACE(bySetStatus);
        NewManager();
        complete = 0;
        block = RemoteBlock("peer");
        // Generation 1 until the restart, 2 after it.
        script = [this, bySetStatus, &restarted](std::uint32_t offset, std::size_t) {
            if (offset == 45 && !restarted.exchange(true)) {
                if (bySetStatus)
                    Manager().SetRequestStatus(kRequestStatusRestart);
                else
                    Answer(45, 2);
                return;
            }
            Answer(offset, restarted ? 2 : 1);
        };
        restarted = false;
        const std::size_t before = Offsets().size();
        Start();
        ASSERT_TRUE(WaitFor([&] { return complete == 1; })) << trace->Dump();
        ExpectQuiet();
        const auto offsets = Offsets();
        EXPECT_EQ(
            std::vector<std::uint32_t>(offsets.begin() + static_cast<std::ptrdiff_t>(before), offsets.end()),
            (std::vector<std::uint32_t>{0, 45, 0, 45, 90}));
    }
}

TEST_F(ManagerTest, ChunkThatDoesNotContinueIsAskedAgain) {
    block = RemoteBlock("peer");
    script = [this](std::uint32_t offset, std::size_t index) {
        if (index == 0) return Answer(0, 1, 120);  // 30 words
        if (index == 1) return Answer(45, 1);      // not where the received words end
        Answer(offset, 1);
    };
    Start();
    ASSERT_TRUE(WaitFor([&] { return complete == 1; })) << trace->Dump();
    const auto offsets = Offsets();
    ASSERT_GE(offsets.size(), 4u);
    EXPECT_EQ(std::vector<std::uint32_t>(offsets.begin(), offsets.begin() + 4),
              (std::vector<std::uint32_t>{0, 30, 30, 75}));
    EXPECT_TRUE(trace->HasText("XDomainProperties: skiping chunk with DW offset 45 , already arrived"))
        << trace->Dump();
}

TEST_F(ManagerTest, CompletionRunsWithoutTheExchangeLock) {
    // The completion waits, as a peer's approval waits for the peer; the peer's next packet is
    // taken meanwhile and completes nothing.
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool entered = false, open = false;
    auto next = std::make_unique<XDomainPropertiesManager>(
        L"ctrl",
        [&] {
            ++complete;
            std::unique_lock<std::mutex> lock(gateMutex);
            entered = true;
            gateCv.notify_all();
            gateCv.wait(lock, [&] { return open; });
        },
        [this] { ++notSupported; }, [this] { ++failed; });
    active = next.get();
    peer->manager = std::move(next);
    block = RemoteBlock("peer");
    script = [this](std::uint32_t offset, std::size_t) { Answer(offset, 1); };
    Start();
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateCv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    std::atomic<bool> taken{false};
    std::thread packet([&] {
        Answer(0, 1);
        taken = true;
    });
    EXPECT_TRUE(WaitFor([&] { return taken.load(); }));
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateCv.notify_all();
    packet.join();
    NewManager();  // the request thread has left the completion before the gate goes
    EXPECT_EQ(complete, 1);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ManagerTest, ErrorStatuses) {
    // "Not ready" is asked again without end; each answer resets the time-out count.
    script = [this](std::uint32_t, std::size_t) { Manager().SetRequestStatus(kRequestStatusResend); };
    Start();
    ASSERT_TRUE(WaitFor([&] { return Offsets().size() >= 150; }));
    Manager().CancelRequest();
    const std::size_t atCancel = Offsets().size();
    EXPECT_TRUE(trace->HasText("XDomainProperties: Canceling request thread"));
    NewManager();  // joins the request thread: it ended after at most the send under way
    EXPECT_LE(Offsets().size(), atCancel + 1);
    EXPECT_EQ(failed, 0);

    // Any other error ends the request.
    NewManager();
    script = [this](std::uint32_t, std::size_t) { Manager().SetRequestStatus(kRequestStatusFailed); };
    const std::size_t before = Offsets().size();
    Start();
    ASSERT_TRUE(WaitFor([&] { return failed == 1; }));
    ExpectQuiet();
    EXPECT_EQ(Offsets().size(), before + 1);
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "XDomainPropertiesManager",
                           "XDomainProperties::XDomainPropertiesManager::SendThread",
                           "XDomainProperties: SendReadPropertiesRequest failed"))
        << trace->Dump();
}

TEST_F(ManagerTest, SilentPeerGivesUpAfterSixtyTimeouts) {
    Start();
    ASSERT_TRUE(WaitFor([&] { return failed == 1; }));
    ExpectQuiet();
    EXPECT_EQ(Offsets().size(), 60u);
    EXPECT_EQ(Offsets(), std::vector<std::uint32_t>(60, 0));
    EXPECT_EQ(trace->CountAtLeast(TRACE_LEVEL_ERROR), 0u) << trace->Dump();
}

TEST_F(ManagerTest, NewRequestDoesNotWaitForTheRunningOne) {
    block = RemoteBlock("peer");
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool open = false;
    script = [&](std::uint32_t offset, std::size_t index) {
        if (index == 0) {  // the first request thread hangs in its send
            std::unique_lock<std::mutex> lock(gateMutex);
            gateCv.wait(lock, [&] { return open; });
            return;
        }
        Answer(offset, 1);
    };
    Start();
    ASSERT_TRUE(WaitFor([&] { return Offsets().size() == 1; }));
    Start();  // returns although the first thread is still inside its send
    ASSERT_TRUE(WaitFor([&] { return complete == 1; })) << trace->Dump();
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateCv.notify_all();
    ExpectQuiet();
    EXPECT_EQ(Offsets(), (std::vector<std::uint32_t>{0, 0, 45, 90}));
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(failed, 0);
}

TEST_F(ManagerTest, DestroyedWhileRequesting) {
    Start();
    ASSERT_TRUE(WaitFor([&] { return Offsets().size() >= 2; }));
    const auto start = std::chrono::steady_clock::now();
    peer->manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ExpectQuiet();
    EXPECT_EQ(failed, 0);

    // Destroyed by its own failed callback, on its request thread.
    std::atomic<bool> destroyed{false};
    NewManager([this, &destroyed] {
        peer->manager.reset();
        destroyed = true;
    });
    script = [this](std::uint32_t, std::size_t) { Manager().SetRequestStatus(kRequestStatusFailed); };
    Start();
    ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(peer->manager);
}

TEST_F(ManagerTest, CheckNetworkDirectory) {
    EXPECT_TRUE(XDomainPropertiesManager::CheckNetworkDirectory(Properties()));
    for (std::uint32_t revisions : {0u, 2u})
        EXPECT_FALSE(
            XDomainPropertiesManager::CheckNetworkDirectory(Properties(RemoteBlock("p", true, revisions))));
    Properties flat(std::vector<std::uint8_t>(8, 0));
    EXPECT_FALSE(XDomainPropertiesManager::CheckNetworkDirectory(flat));
    Properties::SetInt(flat.GetEntry("network"), 1);
    try {
        XDomainPropertiesManager::CheckNetworkDirectory(flat);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Property prtcid is not a directory");
    }
}

}  // namespace
