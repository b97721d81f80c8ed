#include "XDomainProperties/XDomainPropertiesManager.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "topology/ConnectionManagerFactory.h"
#include "driver/DriverCommandResponseLock.h"
#include "driver/FirmwareMessages.h"
#include "topology/IConnectionManager.h"
#include "driver/IControllerCommandSender.h"
#include "topology/IP2PDevice.h"
#include "core/Trace.h"
#include "XDomainProperties/XDomainPackets.h"
#include "platform/strings.h"

namespace XDomainProperties {

namespace {

constexpr const char* kFile = "XDomainPropertiesManager";
constexpr std::int64_t kStatusTimeoutSeconds = 1;
constexpr int kMaxTimeouts = 60;
constexpr std::size_t kOffsetWord = 16;

// UTF-8 to wide; invalid UTF-8 fails as std::wstring_convert does.
std::wstring Utf8ToWideStrict(const std::string& text) {
    std::wstring wide = platform::Utf8ToWide(text);
    if (platform::WideToUtf8(wide) != text) throw std::range_error("bad conversion");
    return wide;
}

}  // namespace

// Everything the request threads share with the manager; a request thread holds it by a shared
// pointer, so it may outlive the manager.
//
// Locks: exchangeLock is held across HandleReceivedPacket (not its callbacks) and is taken before
// controlLock, which StartRequest and CancelRequest hold. dataMutex guards the fields below it and
// is innermost: it is never held across a wait, a send or a callback.
struct XDomainPropertiesManager::Shared {
    Shared(std::wstring name, Callback completeCallback, Callback notSupportedCallback,
           Callback failedCallback)
        : controllerInstanceName(std::move(name)),
          complete(std::move(completeCallback)),
          notSupported(std::move(notSupportedCallback)),
          failed(std::move(failedCallback)) {}

    const std::wstring controllerInstanceName;
    const Callback complete, notSupported, failed;

    std::mutex exchangeLock;
    std::mutex controlLock;

    // Request threads not yet joined (guarded by controlLock).
    struct RequestThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<RequestThread> threads;
    bool firstStart = true;

    std::mutex dataMutex;
    std::vector<std::uint8_t> received;
    std::uint32_t generation = 0;
    bool stop = true;
    // Bumped by every start and cancel: a request thread whose token is no longer current ends
    // at its next check without a callback.
    std::uint64_t token = 0;
    // The current request's status lock; each request thread waits on its own.
    std::shared_ptr<DriverCommandResponseLock> statusLock =
        std::make_shared<DriverCommandResponseLock>(kStatusTimeoutSeconds);

    bool IsCurrent(std::uint64_t requestToken) {
        std::lock_guard<std::mutex> lock(dataMutex);
        return !stop && token == requestToken;
    }
    void CallIfCurrent(std::uint64_t requestToken, const Callback& callback) {
        if (IsCurrent(requestToken) && callback) callback();
    }
    void SetStatus(std::int32_t status) {
        std::shared_ptr<DriverCommandResponseLock> lock;
        {
            std::lock_guard<std::mutex> data(dataMutex);
            // A restart asks for offset 0 again.
            if (status == kRequestStatusRestart) received.clear();
            lock = statusLock;
        }
        lock->SetResponse(status);
    }
    void Cancel() {
        WppTraceEntryInfo(kFile, "XDomainProperties::XDomainPropertiesManager::CancelRequest", __LINE__,
                          "XDomainProperties: Canceling request thread");
        std::lock_guard<std::mutex> control(controlLock);
        std::shared_ptr<DriverCommandResponseLock> lock;
        {
            std::lock_guard<std::mutex> data(dataMutex);
            stop = true;
            ++token;
            received.clear();
            lock = statusLock;
        }
        // Ends a running wait now rather than after its time-out.
        lock->Signal();
    }
};

XDomainPropertiesManager::XDomainPropertiesManager(std::wstring controllerInstanceName, Callback complete,
                                                   Callback notSupported, Callback failed)
    : controllerInstanceName_(controllerInstanceName),
      shared_(std::make_shared<Shared>(std::move(controllerInstanceName), std::move(complete),
                                       std::move(notSupported), std::move(failed))) {}

XDomainPropertiesManager::~XDomainPropertiesManager() {
    Stop();
}

void XDomainPropertiesManager::Stop() {
    std::vector<Shared::RequestThread> threads;
    try {
        bool started;
        {
            std::lock_guard<std::mutex> control(shared_->controlLock);
            started = !shared_->firstStart;
        }
        if (started) shared_->Cancel();
        std::lock_guard<std::mutex> control(shared_->controlLock);
        threads.swap(shared_->threads);
    } catch (...) {
    }
    for (auto& t : threads) {
        if (!t.thread.joinable()) continue;
        // Called from a callback on one of its own request threads (which may destroy the
        // manager): that thread touches only the shared state once the callback returns.
        if (t.thread.get_id() == std::this_thread::get_id())
            t.thread.detach();
        else
            t.thread.join();
    }
}

void XDomainPropertiesManager::StartRequest(const std::vector<std::uint32_t>& request) {
    std::vector<Shared::RequestThread> ended;
    {
        std::lock_guard<std::mutex> control(shared_->controlLock);
        auto statusLock = std::make_shared<DriverCommandResponseLock>(kStatusTimeoutSeconds);
        std::shared_ptr<DriverCommandResponseLock> previous;
        std::uint64_t token;
        {
            std::lock_guard<std::mutex> data(shared_->dataMutex);
            shared_->stop = false;
            token = ++shared_->token;
            shared_->received.clear();
            shared_->generation = 0;
            previous = std::exchange(shared_->statusLock, statusLock);
        }
        // A request thread still running sees its stale token and ends after this wake-up; it is
        // not waited for here, since its caller may hold the peer's state-machine lock.
        previous->Signal();
        shared_->firstStart = false;
        for (auto it = shared_->threads.begin(); it != shared_->threads.end();) {
            if (it->finished->load()) {
                ended.push_back(std::move(*it));
                it = shared_->threads.erase(it);
            } else {
                ++it;
            }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread(SendThread, shared_, token, request, statusLock, finished);
        shared_->threads.push_back({std::move(thread), std::move(finished)});
    }
    for (auto& t : ended)
        if (t.thread.joinable()) t.thread.join();
}

void XDomainPropertiesManager::CancelRequest() {
    shared_->Cancel();
}

void XDomainPropertiesManager::SetRequestStatus(std::int32_t status) {
    shared_->SetStatus(status);
}

void XDomainPropertiesManager::HandleReceivedPacket(const _XDOMAIN_PROPERTIES_READ_RESPONSE& response) {
    // The manager may go while a callback runs; from here on only the shared state is used.
    const std::shared_ptr<Shared> shared = shared_;
    // What the last chunk decides runs once the exchange lock is released: a callback may wait for
    // the peer (its approval) and must not hold up the peer's other packets.
    const Callback* decided = nullptr;
    {
        std::lock_guard<std::mutex> exchange(shared->exchangeLock);
        decided = ReceivePacket(*shared, response);
    }
    if (decided != nullptr && *decided) (*decided)();
}

const XDomainPropertiesManager::Callback* XDomainPropertiesManager::ReceivePacket(
    Shared& sharedState, const _XDOMAIN_PROPERTIES_READ_RESPONSE& response) {
    static constexpr const char* kFunction =
        "XDomainProperties::XDomainPropertiesManager::HandleReceivedPacket";
    Shared* const shared = &sharedState;  // lives while the caller holds it

    const unsigned lengthField = response.LengthField();
    const std::size_t dataWords = lengthField >= _XDOMAIN_PROPERTIES_READ_RESPONSE::kMinimumLengthField
                                      ? lengthField - _XDOMAIN_PROPERTIES_READ_RESPONSE::kMinimumLengthField
                                      : 0;
    if (lengthField < _XDOMAIN_PROPERTIES_READ_RESPONSE::kMinimumLengthField ||
        _XDOMAIN_PROPERTIES_READ_RESPONSE::kDataOffset + 4 * dataWords + 4 > response.Size()) {
        WppTraceEntryError(
            kFile, kFunction, __LINE__,
            "XDomainProperties: Dropping response with length field %u in a message of %zu bytes",
            lengthField, response.Size());
        return nullptr;
    }
    const unsigned offset = response.Offset();
    const unsigned total = response.TotalWords();
    const std::uint32_t generation = response.Generation();
    const std::span<const BYTE> data = response.Data();

    enum class Outcome { Restart, Skip, More, Complete } outcome;
    std::vector<std::uint8_t> block;
    {
        std::lock_guard<std::mutex> lock(shared->dataMutex);
        if (offset != 0 && generation != shared->generation) {
            outcome = Outcome::Restart;
        } else if (4 * std::size_t{offset} != shared->received.size()) {
            outcome = Outcome::Skip;
        } else {
            if (offset == 0) {
                shared->generation = generation;
                shared->received.clear();
            }
            shared->received.insert(shared->received.end(), data.begin(), data.end());
            if (shared->received.size() < 4 * std::size_t{total}) {
                outcome = Outcome::More;
            } else {
                outcome = Outcome::Complete;
                block = shared->received;
            }
        }
    }
    switch (outcome) {
        case Outcome::Restart:
            shared->SetStatus(kRequestStatusRestart);
            return nullptr;
        case Outcome::Skip:
            WppTraceEntryInfo(kFile, kFunction, __LINE__,
                              "XDomainProperties: skiping chunk with DW offset %u , already arrived", offset);
            return nullptr;
        case Outcome::More:
        case Outcome::Complete:
            WppTraceEntryInfo(
                kFile, kFunction, __LINE__,
                "XDomainProperties: Received DW offset %u with size %u DW's out of total %u DW's ", offset,
                static_cast<unsigned>(dataWords), total);
            break;
    }
    if (outcome == Outcome::More) {
        shared->SetStatus(kRequestStatusNext);
        return nullptr;
    }

    WppTraceEntryInfo(kFile, kFunction, __LINE__,
                      "XDomainProperties: All chunks of XDomainProperties arrived. total: %u", total);
    const Properties properties(block);
    const bool supported = CheckNetworkDirectory(properties);
    if (supported) {
        const std::wstring name = Utf8ToWideStrict(Properties::GetText(properties.FindEntry("deviceid")));
        const unsigned port = LinkToPort(response.Bits(1, 0, 6));
        const std::shared_ptr<IP2PDevice> peer =
            ConnectionManagerFactory::GetInstance()->GetP2PDevice(shared->controllerInstanceName, port);
        if (!peer) throw std::runtime_error("getP2PDevice failed: P2P device doesn't exist in port");
        peer->SetComputerName(name);
        const auto authsup = properties.GetRoot().find("authsup");
        if (authsup == properties.GetRoot().end() || Properties::GetInt(authsup->second) == 0)
            peer->SetPeerOS(true);
    }
    // The request is over before its callback runs: a chunk that comes meanwhile completes nothing.
    shared->SetStatus(kRequestStatusDone);
    shared->Cancel();
    return supported ? &shared->complete : &shared->notSupported;
}

bool XDomainPropertiesManager::CheckNetworkDirectory(const Properties& properties) {
    const auto network = properties.GetRoot().find("network");
    if (network == properties.GetRoot().end()) return false;
    for (const char* key : {"prtcid", "prtcvers", "prtcrevs"}) {
        if (!Properties::HasDirectoryEntry(network->second, key)) return false;
        if (Properties::GetInt(Properties::GetDirectoryEntry(network->second, key)) != 1) return false;
    }
    return true;
}

void XDomainPropertiesManager::SendThread(std::shared_ptr<Shared> shared, std::uint64_t token,
                                          std::vector<std::uint32_t> request,
                                          std::shared_ptr<DriverCommandResponseLock> statusLock,
                                          std::shared_ptr<std::atomic<bool>> finished) {
    static constexpr const char* kFunction = "XDomainProperties::XDomainPropertiesManager::SendThread";
    struct MarkFinished {
        std::atomic<bool>& flag;
        ~MarkFinished() { flag.store(true); }
    } markFinished{*finished};
    try {
        int timeouts = 0;
        std::int32_t status = kRequestStatusResend;
        for (;;) {
            if (timeouts >= kMaxTimeouts) {
                shared->CallIfCurrent(token, shared->failed);
                return;
            }
            // Armed before the stop check, so that a cancel after the check still ends the wait.
            statusLock->Arm();
            std::uint32_t offset;
            {
                std::lock_guard<std::mutex> lock(shared->dataMutex);
                if (shared->stop || shared->token != token) return;
                offset = static_cast<std::uint32_t>(shared->received.size() / 4);
            }
            if (request.size() > kOffsetWord)
                request[kOffsetWord] = (request[kOffsetWord] & 0xFFFF0000u) | (offset & 0xFFFFu);
            WppTraceEntryInfo(kFile, kFunction, __LINE__,
                              "XDomainProperties: Sending request for XDomainProperties in DW offset: %u ",
                              offset);
            {
                const std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
                manager->GetControllerCommandSender()->SendMessageToFW(
                    request, XDomainPackets::kReadRequestBytes, PDF_INTER_DOMAIN_REQUEST);
            }
            if (!statusLock->WaitForResponse(&status)) {
                ++timeouts;
                continue;
            }
            if (!shared->IsCurrent(token)) return;
            switch (status) {
                case kRequestStatusNext:
                case kRequestStatusResend:
                case kRequestStatusRestart:
                    timeouts = 0;
                    break;
                case kRequestStatusDone:
                    return;
                case kRequestStatusFailed:
                    WppTraceEntryError(kFile, kFunction, __LINE__,
                                       "XDomainProperties: SendReadPropertiesRequest failed");
                    shared->CallIfCurrent(token, shared->failed);
                    return;
                default:
                    break;
            }
        }
    } catch (const std::exception& e) {
        WppTraceEntryError(kFile, kFunction, __LINE__,
                           "XDomainProperties: Fail sending Properties request. Exception : %s", e.what());
    } catch (...) {
        WppTraceEntryError(kFile, kFunction, __LINE__, "XDomainProperties: Fail sending Properties request.");
    }
}

}  // namespace XDomainProperties
