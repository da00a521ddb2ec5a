#include "brevane_service.h"

#include "IPCMessage.h"
#include "service_catalogue.h"

namespace brevane {

BrevaneService::BrevaneService(JsonLineWriter& out, bool quiet, std::uint8_t answer)
    : out_(out), quiet_(quiet), answerBytes_{answer}
{
    client_ = std::make_unique<IPCMessageClient>(kServiceModuleId, false, false);
    // Every host of the 64-slot pool connects, and tools besides; posts of
    // several hosts may be large at once.
    client_->SetInboundLimits(512, 256u * 1024 * 1024);
    auto log = [this](TagIPCMessageItem& item) { logItem(item); };
    client_->SetFallbackHandler(log);
    client_->RegisterHandler(MSG_BREVANE_CONNECT_SERVER_MSG, log);  // a post of it: logged only
    client_->RegisterHandler(MSG_BREVANE_DISCONNECT_SERVER_MSG, log);
    client_->RegisterHandler(MSG_BREVANE_SEND_MSG, log);
    client_->RegisterRequestHandler(MSG_BREVANE_CONNECT_SERVER_MSG,
                                    [this](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
                                        logItem(request);
                                        return answerConnect(request, reply);
                                    });
    // Only with every handler bound: what hosts posted since the endpoint
    // appeared is delivered now, none of it to an empty table.
    client_->Start();
}

BrevaneService::~BrevaneService()
{
    openGate();  // a handler still waiting must finish for delivery to stop
    client_.reset();
}

void BrevaneService::announceReady()
{
    out_.write(readyLine());
    openGate();
    // A restarted service tells the clients that are already up to connect again.
    notifyAll();
}

void BrevaneService::openGate()
{
    {
        std::lock_guard<std::mutex> lock(gateMutex_);
        gateOpen_ = true;
    }
    gateOpened_.notify_all();
}

bool BrevaneService::sendText(std::int32_t moduleId, const std::vector<std::uint8_t>& bytes)
{
    return post(moduleId, moduleId + kServerInfoOffset, bytes);
}

bool BrevaneService::notify(std::int32_t moduleId)
{
    return post(moduleId, moduleId + kServerConnectOffset, {});
}

int BrevaneService::notifyAll()
{
    int reached = 0;
    for (int slot = 0; slot < kClientSlots; ++slot) {
        if (notify(clientModuleId(slot))) {
            ++reached;
        }
    }
    return reached;
}

void BrevaneService::answerWith(std::uint8_t answer)
{
    std::lock_guard<std::mutex> lock(answerMutex_);
    mode_ = AnswerMode::Byte;
    answerBytes_.assign(1, answer);
}

void BrevaneService::answerNone()
{
    std::lock_guard<std::mutex> lock(answerMutex_);
    mode_ = AnswerMode::None;
    answerBytes_.clear();
}

void BrevaneService::replyWith(std::vector<std::uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(answerMutex_);
    mode_ = AnswerMode::Bytes;
    answerBytes_ = std::move(bytes);
}

bool BrevaneService::post(std::int32_t dstModuleId, std::int32_t msgId, const std::vector<std::uint8_t>& bytes)
{
    TagIPCMessageItem item;
    item.dstModuleId = dstModuleId;
    item.srcModuleId = kServiceModuleId;
    item.msgId = msgId;
    item.dataLen = static_cast<std::int32_t>(bytes.size());
    // The library only reads the body during the call.
    item.data = bytes.empty() ? nullptr : reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()));
    item.itemFlag = 1;
    return client_->PostIPCMessage(item);
}

void BrevaneService::logItem(const TagIPCMessageItem& item)
{
    {
        std::unique_lock<std::mutex> lock(gateMutex_);
        gateOpened_.wait(lock, [this] { return gateOpen_; });
    }
    if (!quiet_) {
        out_.write(itemLine(receivedMessageName(item.msgId), item));
    }
}

bool BrevaneService::answerConnect(TagIPCMessageItem& request, TagIPCMessageItem& reply)
{
    // The handler runs on the delivery thread; the commands change the mode on
    // the main thread. The reply's body is copied by the library once this returns.
    thread_local std::vector<std::uint8_t> body;
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        if (mode_ == AnswerMode::None) {
            return false;
        }
        body = answerBytes_;
    }
    reply.dstModuleId = request.srcModuleId;
    reply.srcModuleId = kServiceModuleId;
    reply.msgId = request.msgId;
    reply.syncMsgId = request.syncMsgId;
    reply.dataLen = static_cast<std::int32_t>(body.size());
    reply.data = body.empty() ? nullptr : reinterpret_cast<char*>(body.data());
    reply.itemFlag = 1;
    return true;
}

}  // namespace brevane
