// The message sink's dispatch of one firmware message in host form, with a recording connection
// manager: which handler gets it, what is logged, what is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "topology/ConnectionManagerFactory.h"
#include "core/DetachedThreads.h"
#include "driver/DriverCommandResponseLock.h"
#include "driver/WmiMessageFromFwEvent.h"
#include "common/firmware_wire.h"
#include "common/recording_connection_manager.h"
#include "common/trace_recorder.h"
#include "events/EventsTestManager.h"

namespace {

using namespace eventstest;
namespace sx = sim::xlbus;

constexpr const wchar_t* kCtrl = L"ctrl0";
constexpr const char* kFile = "WmiMessageFromFwEvent";

// kPeer stands for the computer at the far end of port 1 and kLocal for this one. The good XDomain
// packets below name kPeer as their sender and, where they carry an addressee, kLocal. The tests
// for strangers put Id(0x77) in either place, which matches neither.
const sx::UniqueId kPeer = Id(0x50);
const sx::UniqueId kLocal = Id(0x60);

// The route of a packet from the peer on port 1 (link 3 in bits 0-5 of dword 1).
sx::XDomainHeader FromPort1(std::uint32_t type) {
    // The shift puts the link number into the upper half of the 64-bit route, so the packet's
    // first two dwords read 0 and 3, as in the hand-written XDomain payloads further down. Link 3
    // leads to port 1, where the fixture has a peer, while link 1 leads to a port without one.
    return {.route = 3ULL << 32, .sequence = 0, .type = type};
}

// Puts a recording manager in the place of the process-wide connection manager. The dispatch code
// finds it through the factory, and the tests read back from it which handlers ran, with which
// controller and which bytes. Port 1 of kCtrl has a peer from the start, because XDomain packets
// are only handled for a port whose peer they name.
class MessageDispatch : public ::testing::Test {
protected:
    // manager_ is declared at the end of the class but has its own initializer, so it exists
    // before this body runs. The old instance is reset before the new one is set, and the peer is
    // in place before the first message.
    MessageDispatch() {
        platform::testing::FreshMachine(std::nullopt, 0.001);
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager_);
        manager_->SetPeer(kCtrl, 1, std::make_shared<RecordingPeer>(ServiceId(kPeer), ServiceId(kLocal), 1));
    }
    ~MessageDispatch() override {
        // XDomain handlers run on detached threads that can outlast the test body. They are waited
        // for here, before the factory lets go of the manager, so that work left by one test does
        // not run into the next one. More than ten seconds counts as a failure.
        EXPECT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
        ConnectionManagerFactory::Reset();
    }

    // Enters after the wire decoding, with the payload already in host form. An exception from the
    // dispatch goes straight to the caller, which the tests for unknown and malformed messages
    // depend on.
    void Dispatch(std::uint32_t pdf, const sx::Words& payload) {
        WmiMessageFromFwEvent::DispatchMessage(kCtrl, pdf, HostForm(payload));
    }
    // The message as the driver's event carries it: wire form in a byte array.
    void Deliver(std::uint32_t pdf, const sx::Words& payload) {
        // Named so that the variant, which owns the byte array, lives until HandleMessage has
        // returned.
        platform::Variant value = testwire::ByteArrayVariant(sx::Encode(payload));
        WmiMessageFromFwEvent::HandleMessage(kCtrl, pdf, *value.get());
    }
    // Returns the name of the last handler that ran for this message, or an empty string if none
    // did. Clearing first keeps out the records of earlier messages, and the drain has to come
    // before the read because a handler may still be running on its own thread when Dispatch
    // returns.
    std::string Dispatched(std::uint32_t pdf, const sx::Words& payload) {
        manager_->Clear();
        Dispatch(pdf, payload);
        EXPECT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
        auto handlers = manager_->Handlers();
        return handlers.empty() ? "" : handlers.back();
    }

    std::shared_ptr<RecordingConnectionManager> manager_ = std::make_shared<RecordingConnectionManager>();
};

// The PDF value picks the group: 12 is a response, 10 a notification, 6 an XDomain request and 7
// an XDomain response. Within 12 and 10 the first dword is the code, and within 6 and 7 the packet
// type decides. Type 19 occurs under both 6 and 7 and ends at a request handler in one case and at
// a response handler in the other.
TEST_F(MessageDispatch, EachTypeAndCodeReachesItsHandler) {
    sx::DeviceConnected connected;
    connected.vendor = "V";
    connected.model = "M";
    sx::InterDomainConnected peer;
    const sx::Block32 block{};
    struct Case {
        std::uint32_t pdf;
        sx::Words payload;
        const char* handler;
        const char* typeLog;
    } cases[] = {
        {12, sx::BuildDriverReadyResponse({.securityLevel = 2}), "OnDriverReadyResponse",
         "FW to SW response"},
        {12, sx::BuildDeviceCommandResponse(4, false, Id(1)), "OnApprovePCIconnectionResponse",
         "FW to SW response"},
        {12, sx::BuildChallengeResponse({.device = Id(1)}), "OnPCIConnectionChallengeResponse",
         "FW to SW response"},
        {12, sx::BuildDeviceCommandResponse(6, false, Id(1)), "OnAddDeviceAndKeyResponse",
         "FW to SW response"},
        {12, sx::BuildApproveInterDomainResponse(false, 1), "OnApproveInterDomainConnectionResponse",
         "FW to SW response"},
        {10, sx::BuildDeviceConnected(connected), "OnDeviceConnect", "FW to SW notification"},
        {10, sx::BuildDeviceDisconnected(1, 1), "OnDeviceDisconnected", "FW to SW notification"},
        {10, sx::BuildInterDomainConnected(peer), "OnInterDomainConnect", "FW to SW notification"},
        {10, sx::BuildInterDomainDisconnected(1), "OnInterDomainDisconnected", "FW to SW notification"},
        {6, sx::BuildXdReadRequest(FromPort1(3), kPeer, kLocal, 0), "OnPropertiesReadRequest",
         "Request from inter domain"},
        {6, sx::BuildXdChangedNotification(FromPort1(5), kPeer), "OnPropertiesChangeNotification",
         "Request from inter domain"},
        {6, sx::BuildXdAuthentication(FromPort1(19), kPeer, kLocal, 0, block),
         "OnInterDomainAuthenticationRequest", "Request from inter domain"},
        {7, sx::BuildXdReadResponse(FromPort1(4), kPeer, kLocal, 0, 2, 1, {1, 2}), "OnPropertiesReadResponse",
         "Response from inter domain"},
        {7, sx::BuildXdChangedResponse(FromPort1(6)), "OnPropertiesChangeResponse",
         "Response from inter domain"},
        {7, sx::BuildXdAuthentication(FromPort1(19), kPeer, kLocal, 2, block),
         "OnInterDomainAuthenticationResponse", "Response from inter domain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handler);
        // A recorder for each case, so that a log line from one message cannot satisfy the check
        // of the next.
        TraceRecorder rec;
        EXPECT_EQ(Dispatched(c.pdf, c.payload), c.handler);
        EXPECT_EQ(manager_->Events().back().controllerId, kCtrl);
        // The handler gets the complete host form of the payload, with its code or packet header
        // still in front, and not just the part behind it.
        EXPECT_EQ(manager_->Events().back().message, HostForm(c.payload));
        // The line is logged under the name Indicate although the test enters through
        // DispatchMessage, so a change to that function name in the trace call shows up here.
        EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, kFile, "WmiMessageFromFwEvent::Indicate", c.typeLog));
        EXPECT_EQ(rec.CountAtLeast(TRACE_LEVEL_WARNING), 0u) << rec.Dump();
    }
}

TEST_F(MessageDispatch, DriverReadySetsTheFlagAndLogsItsFields) {
    TraceRecorder rec;
    // Goes through Deliver, so the byte order and the checksum of the wire form are covered too.
    // The three fields have different values, 4, 5 and 2, so a mix-up between them would change
    // the logged text.
    Deliver(12, sx::BuildDriverReadyResponse({.romVersion = 4, .ramVersion = 5, .securityLevel = 2}));
    // Read without draining first: the flag must already be set when HandleMessage returns.
    EXPECT_TRUE(manager_->IsDriverReady());
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, kFile, "WmiMessageFromFwEvent::HandleFwToSwResponse",
                        "FwRamVersion = 5, FwRomVersion = 4\n, SecurityLevel = 2"));
}

// An unknown value can occur at three levels: the PDF itself (99), the code of a response (9) and
// the code of a notification (5). In each case the log line carries the number and the exception
// carries only the fixed text, and no handler is called.
TEST_F(MessageDispatch, UnknownTypesAndCodesThrowAfterTheirLogLine) {
    struct Case {
        std::uint32_t pdf;
        sx::Words payload;
        const char* log;
        const char* exception;
    } cases[] = {
        {99, {3, 0}, "Unknown PDF value in message from FW : 99", "Unknown PDF value in message from FW"},
        {12, {9, 0}, "Unknown response from FW. Response code is : 9", "Unknown response from FW"},
        {10,
         {5, 0},
         "Notification from FW - Unknown! Notification code is : 5",
         "Unknown notification from FW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        TraceRecorder rec;
        manager_->Clear();
        try {
            Dispatch(c.pdf, c.payload);
            // Reached only if Dispatch returned normally, which would otherwise let the case pass
            // without its exception text being compared.
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.exception);
        }
        EXPECT_TRUE(rec.HasContaining(TRACE_LEVEL_ERROR, c.log)) << rec.Dump();
        EXPECT_TRUE(manager_->Events().empty());
    }
}

// Code 8 is a known response that needs no action. Unlike code 9 above it must not throw, since
// Dispatched would pass the exception on, and its log line is the only trace it leaves.
TEST_F(MessageDispatch, PacketSentResponseGoesNowhere) {
    TraceRecorder rec;
    EXPECT_EQ(Dispatched(12, {8, 0}), "");
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, kFile, "WmiMessageFromFwEvent::HandleFwToSwResponse",
                        "Message from FW - INTER_DOMAIN_PACKET_SENT_RESPONSE_CODE"));
}

// Every message that does not hold what its structure reads is rejected before any handler runs.
TEST_F(MessageDispatch, MalformedMessagesAreRejectedBeforeAnyHandler) {
    sx::DeviceConnected connected;
    connected.vendor = "Vendor";
    sx::Words badRecord = sx::BuildDeviceConnected(connected);
    // Only the low byte of the dword is replaced, so the other three bytes of the name record stay
    // as they were built and the length alone is wrong.
    badRecord[6] = (badRecord[6] & ~0xFFu) | 200u;  // vendor record length 200
    sx::Words shortRead = sx::BuildXdReadResponse(FromPort1(4), kPeer, kLocal, 0, 2, 1, {1, 2});
    // The low six bits of dword 2 hold the length that the packet announces. The remaining bits
    // are kept, so the rejection can only come from the 30 words announced against the fewer words
    // present.
    shortRead[2] = (shortRead[2] & ~0x3Fu) | 30u;  // announces more data words than it holds
    // The byte counts in the notes include the four bytes of the checksum, which the payload here
    // leaves out. For example {3} is one dword and makes 4 + 4 = 8 bytes, and {4, 1, 2, 3} makes
    // 16 + 4 = 20. Words(10, 6) is ten dwords that each hold 6, so its code is 6 and its size is
    // 40 + 4 = 44.
    const std::vector<std::pair<std::uint32_t, sx::Words>> cases = {
        {12, {}},                                            // nothing before the checksum: no code
        {12, {3}},                                           // driver ready of 8 bytes
        {12, {4, 1, 2, 3}},                                  // approve response of 20 bytes
        {12, {5, 1, 2, 3, 4, 0, 0}},                         // challenge response of 32 bytes
        {10, {3, 1, 2, 3, 4, 0x110000}},                     // connected without name records
        {10, badRecord},                                     // a name record past the message
        {10, {4}},                                           // disconnected of 8 bytes
        {10, {4, 0}},                                        // disconnected from link 0
        {10, sx::Words(10, 6)},                              // inter-domain connected of 44 bytes
        {1, {0, 0, 0x3F}},                                   // configuration answer of 16 bytes
        {6, {0, 3, 0, 0x0ED738B6, 0xBB40FF42, 0xE290C297}},  // XDomain request without its type
        {6, {0, 3, 0, 0x0ED738B6, 0xBB40FF42, 0xE290C297, 0x07FFB2C0, 3, 1}},  // read request of 40 bytes
        {7, shortRead},  // read response with too few data words
        {7, {0, 3, 0, 0x0ED738B6, 0xBB40FF42, 0xE290C297, 0x07FFB2C0, 7}},  // error response of 36 bytes
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        manager_->Clear();
        TraceRecorder rec;
        EXPECT_ANY_THROW(Dispatch(cases[i].first, cases[i].second));
        // A handler started on a detached thread despite the exception would record its event
        // late, so the check for no events is only meaningful after the drain.
        EXPECT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
        EXPECT_TRUE(manager_->Events().empty());
        // The driver ready line must not appear for the short driver ready message: the size has
        // to be checked before the fields are read for the log.
        EXPECT_FALSE(rec.HasContaining(TRACE_LEVEL_INFORMATION, "FwRamVersion")) << rec.Dump();
    }
}

// While a firmware update runs, notifications, driver responses and XDomain requests are dropped
// without an exception. Answers that somebody may be waiting for still pass, here an XDomain
// response and a configuration read.
TEST_F(MessageDispatch, FirmwareUpdateDropsAllButTheMailboxAnswers) {
    manager_->SetFwUpdateInProgress(true);
    TraceRecorder rec;
    sx::DeviceConnected connected;
    EXPECT_EQ(Dispatched(10, sx::BuildDeviceConnected(connected)), "");
    EXPECT_EQ(Dispatched(12, sx::BuildDriverReadyResponse({})), "");
    EXPECT_EQ(Dispatched(6, sx::BuildXdReadRequest(FromPort1(3), kPeer, kLocal, 0)), "");
    // Counts only the line logged by the notification handler, so the response and the request
    // dropped next to it do not add to the one expected.
    EXPECT_EQ(rec.Count(TRACE_LEVEL_INFORMATION, kFile, "WmiMessageFromFwEvent::HandleFwToSwNotification",
                        "FW in progress, ignoring message"),
              1u);
    // XDomain responses and configuration answers pass.
    EXPECT_EQ(Dispatched(7, sx::BuildXdChangedResponse(FromPort1(6))), "OnPropertiesChangeResponse");
    DriverCommandResponseLock& lock = manager_->GetResponseLock();
    lock.Arm(DriverCommandResponseLock::RegisterAccess::Read, 0x50);
    // 0x21 is operation 2 in the upper four bits and status 1 in the lower four, so the waiting
    // sender gets 1.
    Dispatch(1, sx::BuildReadConfigurationResponse(0, 0x50, 0x21));
    std::int32_t value = -1;
    EXPECT_TRUE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 1);
}

// What the sender receives depends on the register. Offset 0x3F passes the data word whole, 0x4F
// drops the upper bits, so 0xFFFFFFF1 gives 1, and 0x50 passes the low four bits if the operation
// is 2, so 0x2A gives 0xA. Other offsets wake nobody and leave a warning.
TEST_F(MessageDispatch, ConfigurationAnswersWakeTheSender) {
    struct Case {
        unsigned offset;
        std::uint32_t data;
        bool wakes;
        std::int32_t value;
    } cases[] = {
        {0x3F, 0xCAFEBABE, true, static_cast<std::int32_t>(0xCAFEBABE)},
        {0x4F, 0xFFFFFFF1, true, 1},
        {0x4F, 0xFFFFFFF0, true, 0},
        {0x50, 0x2A, true, 0xA},  // operation 2: the status passes
        {0x50, 0x4A, false, 0},   // operation 4: nobody is woken
        {0x10, 7, false, 0},
    };
    DriverCommandResponseLock& lock = manager_->GetResponseLock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        TraceRecorder rec;
        // Armed anew for each case, and before the answer is dispatched, so that an answer from
        // the case before cannot end this wait. The offset given here must be that of the answer,
        // because an answer to another register is dropped.
        lock.Arm(DriverCommandResponseLock::RegisterAccess::Read, c.offset);
        // Dword 2 of the answer repeats the request's address word: offset, length, port, space.
        Dispatch(1, sx::BuildReadConfigurationResponse(0, c.offset | 1u << 13 | 5u << 19 | 1u << 25, c.data));
        std::int32_t value = -1;
        // Where nothing wakes the sender, this wait runs until its timeout and returns false.
        EXPECT_EQ(lock.WaitForResponse(&value), c.wakes);
        if (c.wakes) {
            EXPECT_EQ(value, c.value);
        }
        // Offset 0x50 with operation 4 wakes nobody either, but it is a handled register, so the
        // warning is expected for 0x10 alone.
        EXPECT_EQ(rec.Has(TRACE_LEVEL_WARNING, kFile,
                          "WmiMessageFromFwEvent::HandleFwToSwReadConfigurationRegistersResponse",
                          "Unhandled READ_CONFIGURATION_REGISTERS_RESPONSE"),
                  c.offset == 0x10);
    }

    // A write answer wakes the sender and keeps the last value.
    lock.Arm();
    // Leaves 5 behind as the last value. The write answer dispatched below carries no data of its
    // own, so the second wait reports success and still returns this 5.
    lock.SetResponse(5);
    ASSERT_TRUE(lock.WaitForResponse());
    lock.Arm(DriverCommandResponseLock::RegisterAccess::Write, 0x4F);
    Dispatch(2, sx::BuildWriteConfigurationResponse(0, 0x4F));
    std::int32_t value = -1;
    EXPECT_TRUE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 5);
}

// A data word that comes late, after its read timed out, is never taken as the status of the
// write that follows.
TEST_F(MessageDispatch, ALateDataWordIsNotTakenAsTheStatus) {
    DriverCommandResponseLock& lock = manager_->GetResponseLock();
    lock.Arm(DriverCommandResponseLock::RegisterAccess::Read, 0x3F);
    // Nobody answers this read, so the wait times out. That is the state in which its answer can
    // still arrive later.
    ASSERT_FALSE(lock.WaitForResponse());
    TraceRecorder rec;
    lock.Arm(DriverCommandResponseLock::RegisterAccess::Read, 0x50);
    // Both answers reach a lock that is armed for 0x50. The offset in the address word is what
    // tells them apart: 0x51 belongs to 0x3F and is dropped, while 0x20 belongs to 0x50 and means
    // operation 2 with status 0.
    Dispatch(1, sx::BuildReadConfigurationResponse(0, 0x3F | 1u << 13 | 5u << 19 | 1u << 25, 0x51));
    Dispatch(1, sx::BuildReadConfigurationResponse(0, 0x50 | 1u << 13 | 5u << 19 | 1u << 25, 0x20));
    std::int32_t status = -1;
    EXPECT_TRUE(lock.WaitForResponse(&status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rec.Count(TRACE_LEVEL_WARNING, "DriverCommandResponseLock",
                        "DriverCommandResponseLock::RegisterAnswer",
                        "Dropped a late answer to the read of configuration register 0x3F"),
              1u);
}

TEST_F(MessageDispatch, AnswerAfterTheControllerWasReplacedStillReachesTheSender) {
    DriverCommandResponseLock& lock = manager_->GetResponseLock();
    // Armed before the thread starts, so the answer cannot come ahead of the request it belongs
    // to.
    lock.Arm(DriverCommandResponseLock::RegisterAccess::Read, 0x3F);
    std::thread answer([this] {
        // The controllers map is empty: the answer still finds the lock.
        Dispatch(1, sx::BuildReadConfigurationResponse(0, 0x3F, 42));
    });
    std::int32_t value = 0;
    // These checks are EXPECT and not ASSERT on purpose of the join below: an ASSERT would leave
    // the function with the thread still joinable, and its destructor would then end the process.
    EXPECT_TRUE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 42);
    answer.join();
}

// With one handler held, ten more messages of the same kind arrive. Four of them wait and the
// other six are dropped with a warning, so after the release the handler has run 1 + 4 = 5 times.
// The limit counts per kind, so a read request sent in between still gets through.
TEST_F(MessageDispatch, APeersMessagesOfOneKindRunOnOneThreadWithAFewQueued) {
    const sx::Block32 block{};
    const struct {
        std::uint32_t pdf;
        sx::Words payload;
        const char* handler;
        const char* function;
        unsigned type;
    } cases[] = {
        {6, sx::BuildXdChangedNotification(FromPort1(5), kPeer), "OnPropertiesChangeNotification",
         "WmiMessageFromFwEvent::HandleInterDomainRequest", 5},
        {7, sx::BuildXdReadResponse(FromPort1(4), kPeer, kLocal, 0, 2, 1, {1, 2}), "OnPropertiesReadResponse",
         "WmiMessageFromFwEvent::HandleInterDomainResponse", 4},
        {7, sx::BuildXdAuthentication(FromPort1(19), kPeer, kLocal, 2, block),
         "OnInterDomainAuthenticationResponse", "WmiMessageFromFwEvent::HandleInterDomainResponse", 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handler);
        manager_->Clear();
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        unsigned held = 0;
        // Runs inside the recorded handlers, on the thread that dispatches them. It stops only the
        // handler under test and lets others return at once. It captures the locals of this loop
        // round by reference, so it must be removed before they go out of scope.
        manager_->onHandle = [&](const std::string& handler) {
            if (handler != c.handler) return;
            std::unique_lock<std::mutex> lock(mutex);
            ++held;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        };
        TraceRecorder trace;
        Dispatch(c.pdf, c.payload);
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Makes sure the first message has left the queue and sits in its handler. Without
            // this wait it could still take up one of the four places, and the counts below would
            // vary.
            cv.wait(lock, [&] { return held == 1; });
        }
        // The peer's other kinds are not held up behind it.
        Dispatch(6, sx::BuildXdReadRequest(FromPort1(3), kPeer, kLocal, 0));
        for (int i = 0; i < 10; ++i) Dispatch(c.pdf, c.payload);
        EXPECT_EQ(DetachedThreads::Running(), 1u);
        EXPECT_EQ(DetachedThreads::Queued(), 4u);
        EXPECT_EQ(trace.Count(TRACE_LEVEL_WARNING, kFile, c.function,
                              "XDomain packet of type " + std::to_string(c.type) +
                                  " dropped: 4 of its kind already wait for the peer"),
                  6u);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the mutex, so a handler that has just found it false cannot go to sleep
            // after the notification has passed. It stays true, so the queued messages run through
            // without stopping.
            open = true;
        }
        cv.notify_all();
        // Ends the test if work is left, because a handler that is still running could use the
        // hook and the locals behind it.
        ASSERT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
        const auto handlers = manager_->Handlers();
        EXPECT_EQ(std::count(handlers.begin(), handlers.end(), std::string(c.handler)), 5);
        EXPECT_EQ(std::count(handlers.begin(), handlers.end(), std::string("OnPropertiesReadRequest")), 1);
        manager_->onHandle = nullptr;
    }
}

// A packet has to come in on a port that has a peer, name that peer as its sender and, where it
// has an addressee, name this computer. Each case breaks one of these conditions. The error
// response is built without either id, so only its port can rule it out.
TEST_F(MessageDispatch, XDomainPacketsFromAnyoneButThePortsPeerAreDropped) {
    const sx::Block32 key{1, 2, 3};
    struct Case {
        const char* name;
        std::uint32_t pdf;
        sx::Words payload;
    } cases[] = {
        {"read request from a stranger", 6, sx::BuildXdReadRequest(FromPort1(3), Id(0x77), kLocal, 0)},
        {"read request for another computer", 6, sx::BuildXdReadRequest(FromPort1(3), kPeer, Id(0x77), 0)},
        {"read request on a port without peer", 6,
         sx::BuildXdReadRequest({.route = 1ULL << 32, .type = 3}, kPeer, kLocal, 0)},
        {"key offer from a stranger", 6, sx::BuildXdAuthentication(FromPort1(19), Id(0x77), kLocal, 0, key)},
        {"changed notification from a stranger", 6, sx::BuildXdChangedNotification(FromPort1(5), Id(0x77))},
        {"read response from a stranger", 7,
         sx::BuildXdReadResponse(FromPort1(4), Id(0x77), kLocal, 0, 2, 1, {1, 2})},
        {"challenge response for another computer", 7,
         sx::BuildXdAuthentication(FromPort1(19), kPeer, Id(0x77), 2, key)},
        {"error response on a port without peer", 7,
         sx::BuildXdErrorResponse({.route = 1ULL << 32, .type = 7}, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceRecorder rec;
        EXPECT_EQ(Dispatched(c.pdf, c.payload), "");
        // Exactly one warning for each dropped packet, and no exception, since Dispatched would
        // pass one on.
        EXPECT_EQ(rec.CountAtLeast(TRACE_LEVEL_WARNING), 1u) << rec.Dump();
    }
}

TEST_F(MessageDispatch, ForeignProtocolsAndUnknownPacketTypesAreOnlyLogged) {
    // Dwords 3 to 6 hold the protocol id. One bit is flipped in one of them at a time, so a
    // comparison that left out any of the four would let a packet through. Both directions must
    // refuse it.
    for (size_t word = 3; word <= 6; ++word) {
        sx::Words packet = sx::BuildXdReadRequest(FromPort1(3), kPeer, kLocal, 0);
        packet[word] ^= 1;
        for (std::uint32_t pdf : {6u, 7u}) {
            TraceRecorder rec;
            EXPECT_EQ(Dispatched(pdf, packet), "");
            EXPECT_TRUE(rec.HasText("Request received with an unknown protocol"));
        }
    }
    sx::Words unknownType = sx::BuildXdChangedResponse(FromPort1(6));
    // Dword 7 is the packet type, and 40 is none of those that the dispatch knows. The protocol id
    // stays correct, so the packet gets past that check and reaches the choice by type.
    unknownType[7] = 40;
    TraceRecorder rec;
    EXPECT_EQ(Dispatched(6, unknownType), "");
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, kFile, "WmiMessageFromFwEvent::HandleInterDomainRequest",
                        "Received an unknown packet type from inter domain (protocol: XDOMAIN) : 40"));
    // The same packet under PDF 7. The line expected from the response side does not end in the
    // type number, unlike that of the request side.
    EXPECT_EQ(Dispatched(7, unknownType), "");
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, kFile, "WmiMessageFromFwEvent::HandleInterDomainResponse",
                        "Received an unknown packet type from inter domain (protocol: XDOMAIN)"));
    // An error response without an error is nothing to act on.
    EXPECT_EQ(Dispatched(7, sx::BuildXdErrorResponse(FromPort1(7), 0)), "");
}

}  // namespace
