// The two inbound handlers and their binding on the IPC client.
#include <algorithm>
#include <string>

#include "VeltrosaSdkImpl.h"
#include "message_catalogue.h"
#include "process_info.h"

namespace BrevaneSDK {

class VeltrosaSdkImpl::HandlerScope {
public:
    explicit HandlerScope(VeltrosaSdkImpl& sdk) noexcept : sdk_(sdk)
    {
        try {
            std::lock_guard<std::mutex> lock(sdk_.handlersMutex);
            const std::uint32_t pid = CurrentProcessId();
            if (sdk_.handlersPid.load(std::memory_order_relaxed) != pid) {
                sdk_.handlersRunning.clear();  // the threads of the process we were forked from
                sdk_.handlersPid.store(pid, std::memory_order_release);
            }
            sdk_.handlersRunning.push_back(std::this_thread::get_id());
            tracked_ = true;
        } catch (...) {
        }
    }

    ~HandlerScope()
    {
        if (!tracked_) {
            return;
        }
        try {
            // Notified under the lock: once the waiter has it, this thread
            // touches nothing of the object any more.
            std::lock_guard<std::mutex> lock(sdk_.handlersMutex);
            auto& running = sdk_.handlersRunning;
            // Gone when a child forked inside this handler has started others since.
            const auto mine = std::find(running.begin(), running.end(), std::this_thread::get_id());
            if (mine != running.end()) {
                running.erase(mine);
            }
            sdk_.handlersDone.notify_all();
        } catch (...) {
        }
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
        std::string text;
        if (item.dataLen > 0) {
            text.assign(item.data, static_cast<std::size_t>(item.dataLen));
        }
        // A copy, so that a Register on another thread, or an UnRegister from
        // inside the callback, can replace or outlive it while the host runs.
        const std::shared_ptr<const MsgCallback> callback = MsgCallbackSnapshot();
        if (callback && *callback) {
            (*callback)(text);
        }
    }
    logCallback.Line(kLogTrace, "OnRecvBrevaneServerInfo end");
}

void VeltrosaSdkImpl::OnRecvServerConnect(TagIPCMessageItem& /*item*/)
{
    logCallback.Line(kLogTrace, "OnRecvServerConnect start");
    const std::shared_ptr<const std::string> name = ClientNameSnapshot();
    if (name && !name->empty()) {
        (void)ConnectToBrevaneServer();
    }
}

}  // namespace BrevaneSDK
