#include "client_core.h"

#include "process_life.h"

#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace VeltrosaIPC {
namespace {

using PublicListenError = IPCMessageClient::ListenError;

// "<what> 0x<module>: <where and why>: <the system's words for the cause>".
[[noreturn]] void ThrowListenError(PublicListenError error, int moduleId, const ListenDetail& detail)
{
    if (error == PublicListenError::NoMemory) {
        throw std::bad_alloc();
    }
    char text[96];
    std::errc code = std::errc::io_error;
    const char* what = "cannot listen on the IPC endpoint of module";
    if (error == PublicListenError::InUse) {
        code = std::errc::address_in_use;
        what = "another live process listens on the IPC endpoint of module";
    } else if (error == PublicListenError::BadDirectory) {
        code = std::errc::permission_denied;
        what = "no private runtime directory for the IPC endpoint of module";
    }
    std::snprintf(text, sizeof text, "%s 0x%x", what, static_cast<unsigned>(moduleId));
    std::string message = text;
    if (!detail.text.empty()) {
        message += ": " + detail.text;
    }
    const std::error_code cause = detail.systemError != 0 ? std::error_code(detail.systemError, std::generic_category())
                                                          : std::make_error_code(code);
    throw std::system_error(cause, message);
}

PublicListenError PublicError(ListenError error) noexcept
{
    switch (error) {
    case VeltrosaIPC::ListenError::None:
        return PublicListenError::None;
    case VeltrosaIPC::ListenError::InUse:
        return PublicListenError::InUse;
    case VeltrosaIPC::ListenError::BadDirectory:
        return PublicListenError::BadDirectory;
    case VeltrosaIPC::ListenError::Failed:
        break;
    }
    return PublicListenError::Failed;
}

struct LiveCores {
    std::mutex mutex;
    ClientCore* first = nullptr;
};

LiveCores live;

}  // namespace

// The fork handler's step for the clients: every client of the parent is left
// as it is, and the list starts over empty.
void AbandonInheritedClients() noexcept
{
    // Single-threaded here; a parent thread may have held the lock.
    ProcessLife::MakeAnew(live.mutex);
    for (ClientCore* core = live.first; core != nullptr; core = core->nextLive_) {
        core->AbandonInChild();
    }
    live.first = nullptr;
}

ClientCore::ClientCore(IPCMessageClient& owner) noexcept : owner_(&owner), moduleId_(owner.moduleId_)
{
    // Registered once; later clients cost a load. Without the handler (no
    // memory) a forked child keeps the parent's clients as they are.
    static const bool registered =
        ProcessLife::RunInForkedChild(ProcessLife::ChildStep::AbandonClients, &AbandonInheritedClients);
    (void)registered;
    std::lock_guard<std::mutex> lock(live.mutex);
    nextLive_ = live.first;
    if (nextLive_ != nullptr) {
        nextLive_->prevLive_ = this;
    }
    live.first = this;
}

ClientCore::~ClientCore()
{
    if (inherited_) {
        return;  // not in the list of this process
    }
    std::lock_guard<std::mutex> lock(live.mutex);
    (prevLive_ != nullptr ? prevLive_->nextLive_ : live.first) = nextLive_;
    if (nextLive_ != nullptr) {
        nextLive_->prevLive_ = prevLive_;
    }
}

void ClientCore::AbandonInChild() noexcept
{
    // Never destroyed here: the delivery thread's reference is gone with the
    // thread. Its descriptors were closed by the handler's first step; the
    // thread object is leaked so that nothing joins or detaches a thread of
    // the parent.
    inherited_ = true;
    stopping_.store(true, std::memory_order_relaxed);
    // A parent thread may have been starting delivery at the fork, holding
    // the lock; a client never started has no thread to leave behind.
    ProcessLife::MakeAnew(startMutex_);
    delivering_.store(false, std::memory_order_relaxed);
    if (thread_) {
        thread_->AbandonInChild();
        (void)thread_.release();
    }
    // Should the owner still drop the last reference here, nothing inherited
    // is closed or destroyed either: those members start over empty.
    (void)listener_.release();
    ProcessLife::MakeAnew(inbound_);
    ProcessLife::MakeAnew(flushRequests_);
    ProcessLife::MakeAnew(flushTaken_);
    ProcessLife::MakeAnew(flushWatched_);
    ProcessLife::MakeAnew(readRequests_);
    ProcessLife::MakeAnew(readTaken_);
    ProcessLife::MakeAnew(readWatched_);
    ProcessLife::MakeAnew(connections_);
}

std::shared_ptr<ClientCore> ClientCore::Listen(IPCMessageClient& owner)
{
    PublicListenError error = PublicListenError::Failed;
    ListenDetail detail;
    std::shared_ptr<ClientCore> core = TryListen(owner, error, &detail);
    if (!core) {
        ThrowListenError(error, owner.moduleId_, detail);
    }
    return core;
}

std::shared_ptr<ClientCore> ClientCore::TryListen(IPCMessageClient& owner, PublicListenError& error,
                                                  ListenDetail* detail) noexcept
{
    try {
        std::shared_ptr<ClientCore> core(new ClientCore(owner));
        ListenError failure = ListenError::Failed;
        core->listener_ = ListenEndpoint(core->moduleId_, failure, detail);
        if (!core->listener_) {
            error = PublicError(failure);
            return nullptr;
        }
        // Room for the connections handed to the delivery thread, taken once.
        core->flushRequests_.reserve(kFlushRequestsKept);
        core->flushTaken_.reserve(kFlushRequestsKept);
        if (!core->shared_.ReserveExactly(kSharedReadSize)) {
            error = PublicListenError::NoMemory;
            return nullptr;
        }
        error = PublicListenError::None;
        return core;
    } catch (const std::bad_alloc&) {
        error = PublicListenError::NoMemory;
    } catch (...) {
        error = PublicListenError::Failed;
    }
    return nullptr;
}

void ClientCore::StartDelivery()
{
    if (!Usable()) {
        return;  // a forked child's copy, abandoned at the fork
    }
    std::lock_guard<std::mutex> lock(startMutex_);
    if (thread_) {
        return;
    }
    {
        // Each list's room goes to the other at every swap with the delivery
        // thread: both need it from the start, or a caller that asks for a
        // watch (a request that led the reads the thread wanted) now and then
        // allocates on its own thread.
        std::lock_guard<std::mutex> lists(flushMutex_);
        flushRequests_.reserve(kWatchListRoom);
        readRequests_.reserve(kWatchListRoom);
    }
    flushTaken_.reserve(kWatchListRoom);
    readTaken_.reserve(kWatchListRoom);
    // The thread holds the core for as long as its loop runs; the reference is
    // moved out of the callable at once, so it goes when the loop ends however
    // long the thread object keeps its callable. The loop waits for the lock
    // held here: a handler it runs may post, and its posts must find thread_
    // naming their own thread.
    thread_.reset(new DeliveryThread([self = shared_from_this()]() mutable {
        std::shared_ptr<ClientCore> keep = std::move(self);
        {
            const std::lock_guard<std::mutex> published(keep->startMutex_);
        }
        keep->Run();
    }));
    delivering_.store(true, std::memory_order_release);
}

Deadline ClientCore::Capped(Deadline deadline) const noexcept
{
    const Deadline cap{Clock::duration(closeBy_.load(std::memory_order_acquire))};
    return deadline < cap ? deadline : cap;
}

void ClientCore::CloseBy(Deadline deadline) noexcept
{
    closeBy_.store(deadline.time_since_epoch().count(), std::memory_order_release);
}

bool ClientCore::Usable() const noexcept
{
    return !stopping_.load(std::memory_order_acquire);
}

void ClientCore::Shutdown() noexcept
{
    if (inherited_) {
        return;  // a forked child's copy: abandoned at the fork, left as it is
    }
    stopping_.store(true, std::memory_order_release);
    if (thread_) {
        if (thread_->IsCurrent()) {
            // Inside one of our handlers: the loop leaves as soon as that
            // handler returns, and touches nothing of ours after it.
            thread_->Release();
        } else {
            WakeListener(*listener_);
            thread_->Join();
            // The listener lets go of the outbound streams it watches before
            // they can close (a read of no bytes may be pending on a pipe).
            for (const auto& entry : flushWatched_) {
                UnwatchWritable(*listener_, *entry.first);
            }
            for (const auto& entry : readWatched_) {
                UnwatchReadable(*listener_, *entry.first);
            }
            flushWatched_.clear();
            readWatched_.clear();
        }
    }
    // A producer that posts into one of our rings learns at once that nobody
    // reads it: its posts say no and find the next listener, where they
    // would say yes until it saw the hang-up (the delivery thread is stopped
    // or is this thread, so inbound_ is ours).
    MarkRingsGone();
    // Closes every stream, ending what is armed into the buffers of inbound_;
    // those go later, with this object.
    listener_.reset();
    std::unordered_map<int, ConnectionPtr> connections;
    {
        // At process exit on Windows a thread ended by the system may still
        // hold the lock; the connections then go with the process.
        std::unique_lock<std::mutex> lock(connectionsMutex_, std::defer_lock);
        if (!ProcessLife::OtherThreadsEnded()) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return;
        }
        connections.swap(connections_);
    }
    // What posts left queued goes out before the connections close (not at
    // a process exit that ended the writers, which may hold their locks).
    if (ProcessLife::OtherThreadsEnded()) {
        return;
    }
    const Deadline deadline = Capped(Clock::now() + kPostTimeout);
    for (auto& entry : connections) {
        entry.second->Flush(deadline);
    }
}

// ---------------------------------------------------------------- outbound

ClientCore::ConnectionPtr ClientCore::Connection(int moduleId, Deadline deadline, bool& fresh) noexcept
{
    fresh = false;
    try {
        {
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            auto found = connections_.find(moduleId);
            if (found != connections_.end() && !found->second->IsBroken()) {
                return found->second;
            }
        }
        // Connect without the lock: other destinations must not wait for it.
        ConnectError error = ConnectError::Failed;
        StreamPtr stream = ConnectEndpoint(moduleId, deadline, error, listener_.get());
        if (!stream) {
            return nullptr;
        }
        auto made = std::make_shared<OutboundConnection>(std::move(stream));
        {
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            ConnectionPtr& slot = connections_[moduleId];
            if (slot && !slot->IsBroken()) {
                return slot;  // another thread was faster; ours closes here
            }
            slot = made;
            fresh = true;
        }
        return made;
    } catch (...) {
        return nullptr;
    }
}

void ClientCore::Forget(int moduleId, const ConnectionPtr& connection) noexcept
{
    connection->MarkBroken();
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto found = connections_.find(moduleId);
    if (found != connections_.end() && found->second == connection) {
        connections_.erase(found);
    }
}

WriterKind ClientCore::WriterKindNow() const noexcept
{
    if (!delivering_.load(std::memory_order_acquire)) {
        return WriterKind::Waiting;  // no delivery thread yet to hand the rest to
    }
    if (thread_->IsCurrent()) {
        return WriterKind::DeliveryThread;  // it cannot hand anything to itself while it waits
    }
    // While a handler runs, the delivery thread would send a hand-off only
    // once it returns: then the caller sends all itself.
    const bool deliveryFree = !inHandler_.load(std::memory_order_relaxed);
    return deliveryFree ? WriterKind::Caller : WriterKind::Waiting;
}

IoStatus ClientCore::Write(const ConnectionPtr& connection, const OutgoingFrame& frame, Deadline deadline) noexcept
{
    if (connection->TakeRingControlDue()) {
        AcceptRing(connection);  // the accept or the switch that the delivery thread left to us
    }
    const WriteOutcome outcome = connection->Write(frame, deadline, WriterKindNow());
    AfterWrite(connection, outcome);
    // What found our turn taken goes as we leave it: the burst may end here,
    // and no later post would take it. A request sends it once its answer
    // came (Send), so that this does not eat into its wait.
    if (frame.Kind() != FrameKind::Request && connection->TakeRingControlDue()) {
        AcceptRing(connection);
    }
    return outcome.status;
}

void ClientCore::AfterWrite(const ConnectionPtr& connection, const WriteOutcome& outcome) noexcept
{
    if (outcome.flushLater) {
        FlushWhenWritable(connection);
    }
    // For the peer's ring offer, which no post reads; not once the owner
    // began its teardown (CloseBy): a ring would come up for nothing, and
    // the post that brings the offer is often its last (the SDK's disconnect
    // notice: watching for the offer cost each Init + UnRegister 3% more).
    const bool closing = closeBy_.load(std::memory_order_relaxed) != Deadline::max().time_since_epoch().count();
    if (outcome.watchReads && ringOffers_.load(std::memory_order_relaxed) && !closing) {
        WatchReads(connection);
    }
}

// Runs exchange(connection, result) on the cached connection to moduleId.
// A cached connection may have broken since its last use (the peer
// restarted): then once more on a new one. exchange returns how its write
// went and, once that went out, sets what the call returns.
template <class Exchange>
bool ClientCore::ExchangeOn(int moduleId, Deadline deadline, Exchange&& exchange) noexcept
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = false;
        const ConnectionPtr connection = this->Connection(moduleId, deadline, fresh);
        if (!connection) {
            return false;
        }
        bool result = false;
        const IoStatus status = exchange(connection, result);
        if (status == IoStatus::Ok) {
            if (connection->IsBroken()) {
                Forget(moduleId, connection);
            }
            return result;
        }
        if (!connection->IsBroken()) {
            return false;  // timed out waiting for another writer; the connection is fine
        }
        Forget(moduleId, connection);
        if (fresh || status == IoStatus::Timeout) {
            return false;
        }
    }
    return false;
}

// The steady path of a connection that has its ring: a post that fits in it
// now goes in without a deadline (no clock read) and without a wait.
bool ClientCore::PostThroughRing(int moduleId, const OutgoingFrame& frame) noexcept
{
    ConnectionPtr connection;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        auto found = connections_.find(moduleId);
        if (found == connections_.end() || !found->second->RingLive()) {
            return false;
        }
        connection = found->second;
    }
    return connection->PutNow(frame);
}

bool ClientCore::Post(const TagIPCMessageItem& item, BodyEnd end) noexcept
{
    if (!Usable() || !IsSendable(item, end)) {
        return false;
    }
    const OutgoingFrame frame(FrameKind::Post, 0, item, end);
    if (PostThroughRing(item.dstModuleId, frame)) {
        return true;
    }
    const Deadline deadline = Capped(Clock::now() + kPostTimeout);
    return ExchangeOn(item.dstModuleId, deadline, [&](const ConnectionPtr& connection, bool& posted) {
        const IoStatus status = Write(connection, frame, deadline);
        posted = status == IoStatus::Ok;
        return status;
    });
}

bool ClientCore::Send(const TagIPCMessageItem& request, TagIPCMessageItem& reply, unsigned int waitMs) noexcept
{
    if (!Usable() || !IsSendable(request)) {
        return false;
    }
    // One deadline for connecting, writing and waiting.
    const Deadline deadline = Capped(Clock::now() + std::chrono::milliseconds(waitMs));
    const std::uint64_t id = nextCorrelationId_.fetch_add(1, std::memory_order_relaxed);
    const OutgoingFrame frame(FrameKind::Request, id, request, BodyEnd::AsGiven);
    return ExchangeOn(request.dstModuleId, deadline, [&](const ConnectionPtr& connection, bool& answered) {
        // This attempt's own wait, made before the request can be answered and
        // withdrawn when the attempt ends, however it ends.
        OutboundConnection::ReplyWait wait(*connection, id);
        const IoStatus status = Write(connection, frame, deadline);
        if (status == IoStatus::Ok) {
            answered = wait.Await(reply, deadline);
        }
        if (connection->TakeReadWanted()) {
            WatchReads(connection);  // the delivery thread found this request leading
        }
        AcceptRing(connection);  // an offer its reads met, or what found its turn taken
        return status;
    });
}

void ClientCore::SetRequestHandler(int msgId, IPCMessageClient::RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(owner_->handlersMutex_);
    requestHandlers_[msgId] = std::move(handler);
}

void ClientCore::SetFallbackHandler(IPCMessageClient::Handler handler)
{
    std::lock_guard<std::mutex> lock(owner_->handlersMutex_);
    fallback_ = std::move(handler);
}

}  // namespace VeltrosaIPC
