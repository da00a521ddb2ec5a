// The exported members of IPCMessageClient: thin entries into ClientCore.
#include "IPCMessage.h"

#include "client_core.h"

#include <new>
#include <utility>

IPCMessageClient::IPCMessageClient(int moduleId, bool /*reserved1*/, bool /*reserved2*/)
    : moduleId_(moduleId), core_(ipcmsg::ClientCore::listen(*this))
{}

std::unique_ptr<IPCMessageClient> IPCMessageClient::Listen(int moduleId, ListenError& error) noexcept
{
    std::unique_ptr<IPCMessageClient> client(new (std::nothrow) IPCMessageClient(moduleId, Unlistened{}));
    if (!client) {
        error = ListenError::NoMemory;
        return nullptr;
    }
    client->core_ = ipcmsg::ClientCore::tryListen(*client, error);
    if (!client->core_) {
        return nullptr;
    }
    return client;
}

void IPCMessageClient::Start()
{
    core_->startDelivery();
}

IPCMessageClient::~IPCMessageClient()
{
    if (core_) {  // none only when Listen failed
        core_->shutdown();
    }
}

bool IPCMessageClient::PostIPCMessage(const TagIPCMessageItem& item) const
{
    return core_->post(item, ipcmsg::BodyEnd::AsGiven);
}

bool IPCMessageClient::PostIPCMessageTerminated(const TagIPCMessageItem& item) const
{
    return core_->post(item, ipcmsg::BodyEnd::AddZero);
}

bool IPCMessageClient::SendIPCMessage(TagIPCMessageItem& request, TagIPCMessageItem& reply, unsigned int waitMs) const
{
    return core_->send(request, reply, waitMs);
}

void IPCMessageClient::RegisterRequestHandler(int msgId, RequestHandler handler)
{
    core_->setRequestHandler(msgId, std::move(handler));
}

void IPCMessageClient::JoinReleasedThreads() noexcept
{
    ipcmsg::DeliveryThread::joinReleased();
}

void IPCMessageClient::SetFallbackHandler(Handler handler)
{
    core_->setFallbackHandler(std::move(handler));
}

void IPCMessageClient::SetInboundLimits(std::size_t connections, std::size_t bufferedBytes)
{
    core_->setInboundLimits(connections, bufferedBytes);
}

void IPCMessageClient::CloseBy(std::chrono::steady_clock::time_point deadline)
{
    core_->closeBy(deadline);
}
