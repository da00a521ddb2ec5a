// The two inbound handlers and their binding on the IPC client.
#include "VeltrosaSdkImpl.h"
#include "message_catalogue.h"

namespace BrevaneSDK {

class VeltrosaSdkImpl::HandlerScope {
public:
    explicit HandlerScope(VeltrosaSdkImpl& sdk) noexcept : sdk_(sdk)
    {
        try {
            std::lock_guard<std::mutex> lock(sdk_.stateMutex);
            sdk_.threadsInside.push_back(std::this_thread::get_id());
            tracked_ = true;
        } catch (...) {
        }
    }

    ~HandlerScope()
    {
        if (!tracked_) {
            return;
        }
        // Notified under the lock: once the waiter has it, this thread touches
        // nothing of the object any more.
        std::lock_guard<std::mutex> lock(sdk_.stateMutex);
        sdk_.LeaveInside();
    }

    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    VeltrosaSdkImpl& sdk_;
    bool tracked_ = false;
};

void VeltrosaSdkImpl::BindInboundHandlers(IPCMessageClient& client, std::int32_t forModule)
{
    // Nothing a handler raises may reach the IPC library's delivery thread.
    client.RegisterHandler(ServerInfoMsgId(forModule), [this](TagIPCMessageItem& item) {
        const HandlerScope running(*this);
        try {
            OnRecvBrevaneServerInfo(item);
        } catch (...) {
        }
    });
    client.RegisterHandler(ServerConnectMsgId(forModule), [this](TagIPCMessageItem& item) {
        const HandlerScope running(*this);
        try {
            OnRecvServerConnect(item);
        } catch (...) {
        }
    });
}

void VeltrosaSdkImpl::OnRecvBrevaneServerInfo(TagIPCMessageItem& item)
{
    logCallback.Line(kLogTrace, "OnRecvBrevaneServerInfo start");
    // An item that carries no valid text is dropped.
    if (item.dataLen >= 0 && (item.data != nullptr || item.dataLen == 0)) {
        // The body where the IPC library holds it, a zero byte after it, until
        // the handler returns. A copy of the registration, so that a Register
        // on another thread, or an UnRegister from inside the callback, can
        // replace or outlive it while the host runs.
        static char noText[1] = {'\0'};
        char* text = item.data != nullptr ? item.data : noText;
        const std::shared_ptr<const Registration> current = RegistrationSnapshot();
        if (current && current->msgCallback) {
            current->msgCallback(text, item.dataLen);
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
