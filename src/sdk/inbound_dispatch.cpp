// The two inbound handlers and their binding on the IPC client.
#include "VeltrosaSdkImpl.h"
#include "host_call.h"
#include "message_catalogue.h"

namespace BrevaneSDK {

namespace {

// Each delivery runs as a call inside the object, as an export does, and
// nothing a handler raises may reach the IPC library's delivery thread. The
// handler is a template argument so that the wrapper holds only `this`: the
// IPC library copies the handler for every item it delivers, and a wrapper
// that held the member pointer too would be allocated on each copy.
template <void (VeltrosaSdkImpl::*kHandler)(TagIPCMessageItem&)>
IPCMessageClient::Handler Guarded(VeltrosaSdkImpl* sdk)
{
    return [sdk](TagIPCMessageItem& item) {
        const CallGate::Scope inside;
        if (inside) {
            try {
                (sdk->*kHandler)(item);
            } catch (...) {
            }
        }
    };
}

}  // namespace

bool VeltrosaSdkImpl::BindInboundHandlers(IPCMessageClient& client, std::int32_t forModule) noexcept
{
    try {
        client.RegisterHandler(ServerInfoMsgId(forModule), Guarded<&VeltrosaSdkImpl::OnRecvBrevaneServerInfo>(this));
        client.RegisterHandler(ServerConnectMsgId(forModule), Guarded<&VeltrosaSdkImpl::OnRecvServerConnect>(this));
    } catch (...) {
        return false;
    }
    return true;
}

void VeltrosaSdkImpl::OnRecvBrevaneServerInfo(TagIPCMessageItem& item)
{
    logCallback.Line(kLogTrace, "OnRecvBrevaneServerInfo start");
    // An item that carries no valid text is dropped.
    if (item.dataLen >= 0 && (item.data != nullptr || item.dataLen == 0)) {
        // The body where the IPC library holds it, a zero byte after it, until
        // the handler returns. The callback is read once, so that a Register
        // on another thread can replace it while the host runs.
        static char noText[1] = {'\0'};
        char* text = item.data != nullptr ? item.data : noText;
        const BrevaneMsgCallback callback = msgCallback.load(std::memory_order_acquire);
        if (callback != nullptr) {
            CallHost(callback, text, item.dataLen);
        }
    }
    logCallback.Line(kLogTrace, "OnRecvBrevaneServerInfo end");
}

void VeltrosaSdkImpl::OnRecvServerConnect(TagIPCMessageItem& /*item*/)
{
    logCallback.Line(kLogTrace, "OnRecvServerConnect start");
    const std::shared_ptr<const Registration> current = RegistrationSnapshot();
    if (current && !current->clientName.empty()) {
        (void)ConnectToBrevaneServer();
    }
}

}  // namespace BrevaneSDK
