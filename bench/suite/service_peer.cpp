/*
 * Plays the service's side towards the hosts: the constructor registers its handlers on the client
 * before starting it, posts go on to the caller's callback, and each connect request records the
 * sender's module, which sendTextTo can then address.
 */
#include "service_peer.h"

#include <algorithm>

namespace bench {

ServicePeer::ServicePeer(OnPost onPost)
    : onPost_(std::move(onPost)), client_(kServiceModule, false, false)
{
    client_.SetFallbackHandler([](TagIPCMessageItem&) {});
    client_.RegisterHandler(kSendMsg, [this](TagIPCMessageItem& item) { onPost_(*this, item); });
    client_.RegisterRequestHandler(kConnectMsg, [this](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        // Static because reply.data still points at it after the handler has returned.
        static char accepted = 1;
        {
            const std::lock_guard<std::mutex> lock(hostsMutex_);
            if (std::find(hosts_.begin(), hosts_.end(), request.srcModuleId) == hosts_.end()) {
                hosts_.push_back(request.srcModuleId);
            }
        }
        // Stored after the list is updated, so a thread that reads this module from hostModule()
        // also finds it in hostModules().
        hostModule_.store(request.srcModuleId, std::memory_order_release);
        reply = request;
        reply.dstModuleId = request.srcModuleId;
        reply.srcModuleId = kServiceModule;
        reply.data = &accepted;
        reply.dataLen = 1;
        return true;
    });
    client_.Start();
}

std::vector<std::int32_t> ServicePeer::hostModules() const
{
    const std::lock_guard<std::mutex> lock(hostsMutex_);
    return hosts_;
}

bool ServicePeer::sendTextTo(std::int32_t host, const char* data, std::size_t size) const
{
    TagIPCMessageItem item;
    item.dstModuleId = host;
    item.srcModuleId = kServiceModule;
    // The message ID is the host's module plus one: 0x870000 gets 0x870001.
    item.msgId = item.dstModuleId + 1;
    item.dataLen = static_cast<std::int32_t>(size);
    item.data = const_cast<char*>(data);
    item.itemFlag = 1;
    return client_.PostIPCMessage(item);
}

}  // namespace bench
