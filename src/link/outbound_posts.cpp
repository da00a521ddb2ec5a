// The two one-way posts: a host text, and the disconnect before UnInit.
#include <memory>
#include <shared_mutex>
#include <string>

#include "VeltrosaSdkImpl.h"
#include "message_catalogue.h"
#include "process_info.h"
#include "request_items.h"

namespace BrevaneSDK {

int VeltrosaSdkImpl::SendMsg(const std::string& text)
{
    logCallback.Line(kLogTrace, "Post BrevaneMsg to Service: %s", text.c_str());
    std::shared_lock<std::shared_mutex> gate(clientGate);
    IPCMessageClient* client = LiveClient();
    if (client == nullptr) {
        return BREVANE_ERR_IPC;
    }
    const TagIPCMessageItem item = MakePostRequest(moduleId.load(std::memory_order_acquire), MSG_BREVANE_SEND_MSG, text);
    return client->PostIPCMessage(item) ? BREVANE_OK : BREVANE_ERR_IPC;
}

void VeltrosaSdkImpl::UnRegister()
{
    if (poolMutex.HeldByCaller()) {
        return;  // called from a log line of the claim or release, whose call finishes the job
    }
    // Held from the post to the end of UnInit: an UnRegister from one of its
    // log lines, or one overlapping it, then finds nothing left to post.
    OwnedLock lifecycle(lifecycleMutex);
    if (!lifecycle) {
        return;  // called from a log line of Init, UnInit or UnRegister
    }
    {
        std::shared_lock<std::shared_mutex> gate(clientGate);
        IPCMessageClient* client = LiveClient();
        if (client == nullptr) {
            return;
        }
        const std::shared_ptr<const std::string> name = ClientNameSnapshot();
        const std::string body = DisconnectBody(name ? *name : std::string(), CurrentProcessId());
        const TagIPCMessageItem item =
            MakePostRequest(moduleId.load(std::memory_order_acquire), MSG_BREVANE_DISCONNECT_SERVER_MSG, body);
        (void)client->PostIPCMessage(item);
    }
    logCallback.Line(kLogState, "Post DISCONNECT IPC.");
    UnInitHolding(lifecycle);
}

}  // namespace BrevaneSDK
