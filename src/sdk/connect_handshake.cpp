// Register and the synchronous connect handshake with the service.
#include <memory>
#include <utility>

#include "VeltrosaSdkImpl.h"
#include "message_catalogue.h"
#include "pool_word.h"
#include "process_info.h"
#include "request_items.h"

namespace BrevaneSDK {

int VeltrosaSdkImpl::Register(std::string name, BrevaneMsgCallback callback)
{
    // Built before the lock, with everything the handshakes need, so that only
    // a pointer swap happens under it; the replaced one is released after it,
    // outside any lock.
    auto next = std::make_shared<Registration>();
    next->processId = CurrentProcessId();
    next->connectBody = ConnectBody(name, next->processId);
    next->clientName = std::move(name);
    std::shared_ptr<const Registration> replaced = std::move(next);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        registration_.swap(replaced);
        msgCallback.store(callback, std::memory_order_release);
    }
    replaced.reset();
    if (logCallback.Active()) {
        // Read without a lock: a claim or release on another thread, and the
        // host callbacks they run, never hold a handshake up.
        logCallback.Line(kLogTrace, "brevaneSdkModulePool = %lld",
                         static_cast<long long>(PoolWord::OfProcess().Peek()));
    }
    return ConnectToBrevaneServer();
}

int VeltrosaSdkImpl::ConnectToBrevaneServer()
{
    const std::int32_t id = moduleId.load(std::memory_order_acquire);
    logCallback.Line(kLogTrace, "ConnectToBrevaneServer Start, IPC module ID = %d", id);

    const std::shared_ptr<const Registration> current = RegistrationSnapshot();
    const std::uint32_t pid = CurrentProcessId();
    // Built again only without a Register, or in a forked child.
    std::string rebuilt;
    const std::string* body = current && current->processId == pid ? &current->connectBody : nullptr;
    if (body == nullptr) {
        const std::string noName;
        const std::string& name = current ? current->clientName : noName;
        if (!BodyFits(ConnectBodyLength(name.size(), pid))) {
            return BREVANE_ERR_PARAM;  // only a forked child with a longer process ID can get here
        }
        rebuilt = ConnectBody(name, pid);
        body = &rebuilt;
    }
    TagIPCMessageItem reply;
    bool answered = false;
    {
        ClientLease client(*this);
        if (!client) {
            client.Return();
            logCallback.Line(kLogFailure, "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG failed");
            return BREVANE_ERR_NO_MODULE;
        }
        // From the lent client: the module ID it listens on, not the field,
        // which an UnRegister and Init on another thread may have moved on.
        TagIPCMessageItem request = MakeConnectRequest(client.ModuleId(), *body, TickCountMs());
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
