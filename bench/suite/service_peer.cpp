/*
 * Plays the service's side of the IPC: posts go to the onPost callback, a connect request records
 * its sender as the current host, and sendText() addresses that host. The handlers are registered
 * before the client starts. They use hostModule_ and onPost_, which are declared before client_
 * and so outlive it.
 */
#include "service_peer.h"

namespace bench {

ServicePeer::ServicePeer(OnPost onPost)
    : onPost_(std::move(onPost)), client_(kServiceModule, false, false)
{
    client_.SetFallbackHandler([](TagIPCMessageItem&) {});
    client_.RegisterHandler(kSendMsg, [this](TagIPCMessageItem& item) { onPost_(*this, item); });
    client_.RegisterRequestHandler(kConnectMsg, [this](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        // Static because the reply only points at this byte, which must still exist after the
        // handler returns.
        static char accepted = 1;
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

bool ServicePeer::sendText(const char* data, std::size_t size) const
{
    TagIPCMessageItem item;
    item.dstModuleId = hostModule();
    item.srcModuleId = kServiceModule;
    item.msgId = item.dstModuleId + 1;
    item.dataLen = static_cast<std::int32_t>(size);
    item.data = const_cast<char*>(data);
    item.itemFlag = 1;
    return client_.PostIPCMessage(item);
}

}  // namespace bench
