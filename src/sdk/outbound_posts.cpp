// The two one-way posts: a host text, and the disconnect before UnInit.
#include <string>

#include "VeltrosaSdkImpl.h"
#include "message_catalogue.h"
#include "process_info.h"
#include "request_items.h"

namespace BrevaneSDK {

int VeltrosaSdkImpl::SendMsg(const char* text, std::size_t length)
{
    // The line needs a terminated text; the host's buffer has none, and the
    // post itself sends its zero byte without a copy.
    logCallback.Line(kLogTrace, "Post BrevaneMsg to Service: %s", text, length);
    const ClientLease client(*this);
    if (!client) {
        return BREVANE_ERR_IPC;
    }
    const TagIPCMessageItem item = MakeTextPost(client.ModuleId(), MSG_BREVANE_SEND_MSG, text, length);
    return client->PostIPCMessageTerminated(item) ? BREVANE_OK : BREVANE_ERR_IPC;
}

void VeltrosaSdkImpl::UnRegister()
{
    if (moduleSlot_.HeldByCaller()) {
        return;  // called from a log line of the claim or release, whose call finishes the job
    }
    // One deadline for all of it, whatever the service does: the calls in
    // flight, the disconnect and what posts left queued.
    (void)DropClient(Clock::now() + std::chrono::milliseconds(kConnectWaitLimit), Farewell::Disconnect);
}

void VeltrosaSdkImpl::PostDisconnect(const LentClient& retired) noexcept
{
    try {
        const std::shared_ptr<const Registration> current = RegistrationSnapshot();
        const std::string body = DisconnectBody(current ? current->clientName : std::string(), CurrentProcessId());
        const TagIPCMessageItem item = MakePost(retired.slot.moduleId, MSG_BREVANE_DISCONNECT_SERVER_MSG, body);
        (void)retired.client->PostIPCMessage(item);
    } catch (...) {
        // No memory for the disconnect: the client still goes and its slot comes back.
    }
}

}  // namespace BrevaneSDK
