// Register and the synchronous connect handshake with the service.
#include <memory>
#include <utility>

#include "VeltrosaSdkImpl.h"
#include "message_catalogue.h"
#include "process_info.h"
#include "request_items.h"

namespace BrevaneSDK {

int VeltrosaSdkImpl::Register(std::string name, BrevaneMsgCallback callback)
{
    // Built before the lock, so that only two pointer swaps happen under it; the
    // replaced ones are released after it, outside any lock.
    auto nextName = std::make_shared<const std::string>(std::move(name));
    auto nextCallback = std::make_shared<const MsgCallback>([callback](std::string& text) {
        callback(text.data(), static_cast<int>(text.size()));
    });
    {
        std::lock_guard<std::mutex> lock(linkMutex);
        clientName.swap(nextName);
        msgCallback.swap(nextCallback);
    }
    nextName.reset();
    nextCallback.reset();
    logCallback.Line(kLogTrace, "brevaneSdkModulePool = %lld", static_cast<long long>(PoolWordForLog()));
    return ConnectToBrevaneServer();
}

int VeltrosaSdkImpl::ConnectToBrevaneServer()
{
    const std::int32_t id = moduleId.load(std::memory_order_acquire);
    logCallback.Line(kLogTrace, "ConnectToBrevaneServer Start, IPC module ID = %d", id);

    const std::shared_ptr<const std::string> name = ClientNameSnapshot();
    const std::uint32_t pid = CurrentProcessId();
    if (!BodyFits(ConnectBodyLength(name ? name->size() : 0, pid))) {
        return BREVANE_ERR_PARAM;  // only a forked child with a longer process ID can get here
    }
    const std::string body = ConnectBody(name ? *name : std::string(), pid);
    TagIPCMessageItem request = MakeConnectRequest(id, body, TickCountMs());
    TagIPCMessageItem reply;

    bool answered = false;
    {
        std::shared_lock<std::shared_mutex> gate(clientGate);
        IPCMessageClient* client = LiveClient();
        if (client == nullptr) {
            gate.unlock();
            logCallback.Line(kLogFailure, "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG failed");
            return BREVANE_ERR_NO_MODULE;
        }
        answered = client->SendIPCMessage(request, reply, kConnectWaitLimit);
    }
    // On success the answer buffer is ours, on every path from here.
    std::unique_ptr<char[]> answer(answered ? reply.data : nullptr);
    reply.data = nullptr;
    logCallback.Line(kLogTrace, "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG");
    if (!answer) {
        logCallback.Line(kLogFailure, "Service not Started.");
        return BREVANE_ERR_IPC;
    }

    unsigned char connectRet = 0;
    if (reply.dataLen == 1) {
        connectRet = static_cast<unsigned char>(answer[0]);
        logCallback.Line(kLogState, "connectRet: %d", static_cast<int>(connectRet));
    }
    answer.reset();
    logCallback.Line(kLogTrace, "ConnectToBrevaneServer end.");
    return connectRet != 0 ? BREVANE_OK : BREVANE_ERR_REFUSED;
}

}  // namespace BrevaneSDK
