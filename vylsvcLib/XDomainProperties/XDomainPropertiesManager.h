// Reads a peer computer's property block chunk by chunk on a request thread of its own, one manager
// per peer device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "XDomainProperties/XDomainProperties.h"

class _XDOMAIN_PROPERTIES_READ_RESPONSE;
class DriverCommandResponseLock;

namespace XDomainProperties {

// Request status values, carried to the request thread (4 also drops the words received so far).
inline constexpr std::int32_t kRequestStatusNext = 0;
inline constexpr std::int32_t kRequestStatusDone = 1;
inline constexpr std::int32_t kRequestStatusFailed = 2;
inline constexpr std::int32_t kRequestStatusResend = 3;
inline constexpr std::int32_t kRequestStatusRestart = 4;

class XDomainPropertiesManager {
public:
    using Callback = std::function<void()>;

    // Idle until StartRequest. The callbacks run on the request thread (or, for complete and not
    // supported, on the thread that handles the last chunk).
    XDomainPropertiesManager(std::wstring controllerInstanceName, Callback complete, Callback notSupported,
                             Callback failed);
    // Cancels the request and waits for a running request thread to end (never its own thread).
    ~XDomainPropertiesManager();
    XDomainPropertiesManager(const XDomainPropertiesManager&) = delete;
    XDomainPropertiesManager& operator=(const XDomainPropertiesManager&) = delete;

    // Starts a new request thread on a copy of `request` (the words of a properties read request,
    // the last one left for the checksum).
    void StartRequest(const std::vector<std::uint32_t>& request);
    void CancelRequest();
    // Cancels the request and waits for every request thread to end (not for the calling thread,
    // when it is one of them). A later StartRequest starts a new one.
    void Stop();
    // A chunk of the peer's block.
    void HandleReceivedPacket(const _XDOMAIN_PROPERTIES_READ_RESPONSE& response);
    // A status for the request thread (the values above).
    void SetRequestStatus(std::int32_t status);

    // True when the peer supports the network protocol.
    static bool CheckNetworkDirectory(const Properties& properties);

    const std::wstring& GetControllerInstanceName() const { return controllerInstanceName_; }

private:
    struct Shared;
    // HandleReceivedPacket under the exchange lock: the callback that the packet decides, if any.
    static const Callback* ReceivePacket(Shared& shared, const _XDOMAIN_PROPERTIES_READ_RESPONSE& response);
    // The body of a request thread: asks for the chunk after the words received so far until the
    // block is done, the request fails or gives up, or `token` is no longer the current request.
    static void SendThread(std::shared_ptr<Shared> shared, std::uint64_t token,
                           std::vector<std::uint32_t> request,
                           std::shared_ptr<DriverCommandResponseLock> statusLock,
                           std::shared_ptr<std::atomic<bool>> finished);

    const std::wstring controllerInstanceName_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace XDomainProperties
