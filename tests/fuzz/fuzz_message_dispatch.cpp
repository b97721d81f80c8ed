// The message sink's dispatch over arbitrary input: byte 0 picks the message type, byte 1 the
// connection manager's flags, the rest is the received Message array. Every input is either
// handed to exactly one handler, dropped with a log line, or rejected with an exception; never a
// crash or a read outside the message.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "topology/ConnectionManagerFactory.h"
#include "core/DetachedThreads.h"
#include "driver/WmiMessageFromFwEvent.h"
#include "common/firmware_wire.h"
#include "common/recording_connection_manager.h"
#include "platform/testing.h"

namespace {

constexpr std::uint32_t kTypes[] = {1, 2, 6, 7, 10, 12, 11, 0};
const wchar_t* const kCtrl = L"ctrl0";

std::shared_ptr<RecordingConnectionManager> Manager() {
    static std::shared_ptr<RecordingConnectionManager> manager = [] {
        platform::testing::FreshMachine(std::nullopt, 0.001);
        auto m = std::make_shared<RecordingConnectionManager>();
        m->recording = false;
        // The peer on port 1 (link 3 or 4), as the XDomain packets name it.
        m->SetPeer(kCtrl, 1, std::make_shared<RecordingPeer>(UniqueID{1, 2, 3, 4}, UniqueID{5, 6, 7, 8}, 1));
        ConnectionManagerFactory::SetInstance(m);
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
    const std::uint32_t pdf = kTypes[data[0] % std::size(kTypes)];
    manager->SetFwUpdateInProgress((data[1] & 1) != 0);
    const std::vector<std::uint8_t> wire(data + 2, data + size);
    platform::Variant message = testwire::ByteArrayVariant(wire);
    const std::size_t before = manager->count.load();
    try {
        WmiMessageFromFwEvent::HandleMessage(kCtrl, pdf, *message.get());
    } catch (const std::exception&) {
    }
    // Machine time runs 1000 times fast here: two hours are about seven seconds, room for a
    // loaded machine (ten seconds were ten milliseconds).
    if (!DetachedThreads::Drain(std::chrono::hours(2))) __builtin_trap();
    if (manager->count.load() - before > 1) __builtin_trap();  // one message, at most one handler
    // The received array is only read.
    if (testwire::ByteArrayContents(message->parray) != wire) __builtin_trap();
    return 0;
}
