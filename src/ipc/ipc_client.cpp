// The exported members of IPCMessageClient: thin entries into ClientCore.
#include "IPCMessage.h"

#include "client_core.h"

#include <new>
#include <utility>

IPCMessageClient::IPCMessageClient(int moduleId, bool /*reserved1*/, bool /*reserved2*/)
    : moduleId_(moduleId), core_(VeltrosaIPC::ClientCore::Listen(*this))
{}

std::unique_ptr<IPCMessageClient> IPCMessageClient::Listen(int moduleId, ListenError& error) noexcept
{
    std::unique_ptr<IPCMessageClient> client(new (std::nothrow) IPCMessageClient(moduleId, Unlistened{}));
    if (!client) {
        error = ListenError::NoMemory;
        return nullptr;
    }
    client->core_ = VeltrosaIPC::ClientCore::TryListen(*client, error);
    if (!client->core_) {
        return nullptr;
    }
    return client;
}

void IPCMessageClient::Start()
{
    core_->StartDelivery();
}

IPCMessageClient::~IPCMessageClient()
{
    if (core_) {  // none only when Listen failed
        core_->Shutdown();
    }
}

bool IPCMessageClient::PostIPCMessage(const TagIPCMessageItem& item) const
{
    return core_->Post(item, VeltrosaIPC::BodyEnd::AsGiven);
}

bool IPCMessageClient::PostIPCMessageTerminated(const TagIPCMessageItem& item) const
{
    return core_->Post(item, VeltrosaIPC::BodyEnd::AddZero);
}

bool IPCMessageClient::SendIPCMessage(TagIPCMessageItem& request, TagIPCMessageItem& reply, unsigned int waitMs) const
{
    return core_->Send(request, reply, waitMs);
}

void IPCMessageClient::RegisterRequestHandler(int msgId, RequestHandler handler)
{
    core_->SetRequestHandler(msgId, std::move(handler));
}

void IPCMessageClient::JoinReleasedThreads() noexcept
{
    VeltrosaIPC::DeliveryThread::JoinReleased();
}

void IPCMessageClient::SetFallbackHandler(Handler handler)
{
    core_->SetFallbackHandler(std::move(handler));
}

void IPCMessageClient::SetInboundLimits(std::size_t connections, std::size_t bufferedBytes)
{
    core_->SetInboundLimits(connections, bufferedBytes);
}

void IPCMessageClient::OfferRings(bool offer)
{
    core_->OfferRings(offer);
}

IPCMessageClient::RingCount IPCMessageClient::LiveRings() const
{
    return core_->LiveRings();
}

void IPCMessageClient::CloseBy(std::chrono::steady_clock::time_point deadline)
{
    core_->CloseBy(deadline);
}
