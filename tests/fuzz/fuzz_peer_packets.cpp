// A peer's XDomain packets over arbitrary input, through the message sink into the connection
// manager's real peer handlers, peer device, properties manager and state machine. The input
// shapes a packet in host form (as the intake hands it on once its checksum passed): byte 0 the
// message type (6 or 7) and the packet type, byte 1 the state the peer is in, byte 2 whether the
// packet carries the peer's and this computer's ids, byte 3 its length field (or, with bit 7, the
// length that matches), the rest the words after the header (after the ids when they are set).
// Nothing may crash, read outside the message, or take the peer off its port.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "keys/AclDevice.h"
#include "topology/ConnectionManagerFactory.h"
#include "keys/CryptUtl.h"
#include "core/DetachedThreads.h"
#include "topology/DeviceBase.h"
#include "driver/FirmwareMessages.h"
#include "topology/IController.h"
#include "topology/IPort.h"
#include "statemachine/StateMachine.h"
#include "driver/WmiMessageFromFwEvent.h"
#include "events/EventsTestManager.h"
#include "platform/testing.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace sx = sim::xlbus;

const wchar_t* const kCtrl = L"ctrl0";
constexpr std::uint32_t kPacketTypes[] = {3, 4, 5, 6, 7, 19, 0};
constexpr std::uint32_t kProtocol[4] = {0x0ED738B6, 0xBB40FF42, 0xE290C297, 0x07FFB2C0};
constexpr int kStates[] = {
    STATE_INITIAL,          STATE_READING_PROPERTIES, STATE_PEER_NOT_SUPPORTED, STATE_PEER_NOT_READY,
    STATE_WAITING_FOR_USER, STATE_CHALLENGE_SENT,     STATE_APPROVED,           STATE_TUNNELED};

std::shared_ptr<EventsTestManager> Manager() {
    static std::shared_ptr<EventsTestManager> manager = [] {
        platform::testing::FreshMachine(std::nullopt, 0.001);
        auto m = std::make_shared<EventsTestManager>();
        ConnectionManagerFactory::SetInstance(m);
        m->sender->onPropertiesChangeNotification = [](IP2PDevice& peer) {
            peer.notifyPropertiesChangeResponse();
        };
        sx::DriverReady ready;
        ready.securityLevel = 2;
        m->OnDriverReadyResponse(
            kCtrl, *eventstest::Message<_DRIVER_READY_RESPONSE>(sx::BuildDriverReadyResponse(ready)));
        // The peer on port 1 (link 3), as the packets' routes name it, with a record in the ACL.
        sx::InterDomainConnected peer;
        peer.link = 3;
        peer.peer = {1, 2, 3, 4};
        peer.local = {5, 6, 7, 8};
        peer.route = {0, 3};
        peer.peerLink = 1;
        m->OnInterDomainConnect(kCtrl, *eventstest::Message<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(
                                           sx::BuildInterDomainConnected(peer)));
        m->SetAclEntry(std::make_shared<AclDevice>(UniqueID{1, 2, 3, 4}, L"", L"", L"Computer", 2,
                                                   DeviceKey(GenerateDeviceKey())));
        // At exit, as the process entry does: the threads that reach the manager end before it goes.
        std::atexit([] { ConnectionManagerFactory::Release(); });
        return m;
    }();
    return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto manager = Manager();
    manager->sender->Clear();
    auto port = manager->FindController(kCtrl)->GetPortAt(1);
    auto peer = std::dynamic_pointer_cast<DeviceBase>(port->getP2PDevice());
    if (!peer) __builtin_trap();
    peer->StoreState(kStates[data[1] % std::size(kStates)]);
    if (size < 4) return 0;
    const std::uint32_t pdf = (data[0] & 1) ? 7 : 6;
    std::vector<std::uint32_t> words = {0,
                                        3,
                                        0,
                                        kProtocol[0],
                                        kProtocol[1],
                                        kProtocol[2],
                                        kProtocol[3],
                                        kPacketTypes[(data[0] >> 1) % std::size(kPacketTypes)]};
    if (data[2] & 1) words.insert(words.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    if (data[2] & 2) std::swap(words[0], words[1]);  // a route of another link
    std::vector<BYTE> message(4 * words.size());
    message.insert(message.end(), data + 4, data + size);
    message.resize((message.size() + 3) / 4 * 4 + 4);  // whole words and the checksum slot
    words[2] = (data[3] & 0x80) ? static_cast<std::uint32_t>(message.size() / 4 - 4) & 0x3F
                                : (data[3] & 0x3Fu) | static_cast<std::uint32_t>(data[3] & 0x40) << 21;
    for (size_t i = 0; i < words.size(); ++i) firmware::WriteDword(message.data() + 4 * i, words[i]);
    try {
        WmiMessageFromFwEvent::DispatchMessage(kCtrl, pdf, message);
    } catch (const std::exception&) {
    }
    // Machine time runs 1000 times fast here: two hours are about seven seconds.
    if (!DetachedThreads::Drain(std::chrono::hours(2))) __builtin_trap();
    if (!port->HasP2PDevice()) __builtin_trap();
    return 0;
}
