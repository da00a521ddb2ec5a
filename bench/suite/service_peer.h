// A stand-in for the service built on IPCMessageClient at the service's module
// ID, for the cases the reference service cannot measure: it counts the posts
// it receives, answers connect requests, and sends texts to the host.
#pragma once

#include "IPCMessage.h"
#include "stream_meter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace bench {

constexpr std::int32_t kServiceModule = 0x860000;
constexpr std::int32_t kConnectMsg = kServiceModule + 1;
constexpr std::int32_t kDisconnectMsg = kServiceModule + 2;
constexpr std::int32_t kSendMsg = kServiceModule + 3;

class ServicePeer {
public:
    using OnPost = std::function<void(const ServicePeer& self, const TagIPCMessageItem& item)>;
    // onPost runs on the delivery thread for every MSG_BREVANE_SEND_MSG.
    explicit ServicePeer(OnPost onPost);

    // The module of the last host that connected; 0 before.
    std::int32_t hostModule() const { return hostModule_.load(std::memory_order_acquire); }
    // Every host that connected, once each, in the order of their first connect.
    std::vector<std::int32_t> hostModules() const;

    // Posts a text to the last host's message callback, or to that of a given host.
    bool sendText(const char* data, std::size_t size) const { return sendTextTo(hostModule(), data, size); }
    bool sendTextTo(std::int32_t host, const char* data, std::size_t size) const;

private:
    std::atomic<std::int32_t> hostModule_{0};
    mutable std::mutex hostsMutex_;
    std::vector<std::int32_t> hosts_;
    OnPost onPost_;
    IPCMessageClient client_;
};

}  // namespace bench
