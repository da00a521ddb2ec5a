#include "client_core.h"

#include "process_life.h"

#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace ipcmsg {
namespace {

using PublicListenError = IPCMessageClient::ListenError;

// "<what> 0x<module>: <where and why>: <the system's words for the cause>".
[[noreturn]] void throwListenError(PublicListenError error, int moduleId, const ListenDetail& detail)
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

PublicListenError publicError(ListenError error) noexcept
{
    switch (error) {
    case ipcmsg::ListenError::None:
        return PublicListenError::None;
    case ipcmsg::ListenError::InUse:
        return PublicListenError::InUse;
    case ipcmsg::ListenError::BadDirectory:
        return PublicListenError::BadDirectory;
    case ipcmsg::ListenError::Failed:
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
void abandonInheritedClients() noexcept
{
    // Single-threaded here; a parent thread may have held the lock.
    processlife::makeAnew(live.mutex);
    for (ClientCore* core = live.first; core != nullptr; core = core->nextLive_) {
        core->abandonInChild();
    }
    live.first = nullptr;
}

ClientCore::ClientCore(IPCMessageClient& owner) noexcept : owner_(&owner), moduleId_(owner.moduleId_)
{
    // Registered once; later clients cost a load. Without the handler (no
    // memory) a forked child keeps the parent's clients as they are.
    static const bool registered =
        processlife::runInForkedChild(processlife::ChildStep::AbandonClients, &abandonInheritedClients);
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

void ClientCore::abandonInChild() noexcept
{
    // Never destroyed here: the delivery thread's reference is gone with the
    // thread. Its descriptors were closed by the handler's first step; the
    // thread object is leaked so that nothing joins or detaches a thread of
    // the parent.
    inherited_ = true;
    stopping_.store(true, std::memory_order_relaxed);
    // A parent thread may have been starting delivery at the fork, holding
    // the lock; a client never started has no thread to leave behind.
    processlife::makeAnew(startMutex_);
    delivering_.store(false, std::memory_order_relaxed);
    if (thread_) {
        thread_->abandonInChild();
        (void)thread_.release();
    }
    // Should the owner still drop the last reference here, nothing inherited
    // is closed or destroyed either: those members start over empty.
    (void)listener_.release();
    processlife::makeAnew(inbound_);
    processlife::makeAnew(flushRequests_);
    processlife::makeAnew(flushTaken_);
    processlife::makeAnew(flushWatched_);
    processlife::makeAnew(connections_);
}

std::shared_ptr<ClientCore> ClientCore::listen(IPCMessageClient& owner)
{
    PublicListenError error = PublicListenError::Failed;
    ListenDetail detail;
    std::shared_ptr<ClientCore> core = tryListen(owner, error, &detail);
    if (!core) {
        throwListenError(error, owner.moduleId_, detail);
    }
    return core;
}

std::shared_ptr<ClientCore> ClientCore::tryListen(IPCMessageClient& owner, PublicListenError& error,
                                                  ListenDetail* detail) noexcept
{
    try {
        std::shared_ptr<ClientCore> core(new ClientCore(owner));
        ListenError failure = ListenError::Failed;
        core->listener_ = listenEndpoint(core->moduleId_, failure, detail);
        if (!core->listener_) {
            error = publicError(failure);
            return nullptr;
        }
        // Room for the connections handed to the delivery thread, taken once.
        core->flushRequests_.reserve(kFlushRequestsKept);
        core->flushTaken_.reserve(kFlushRequestsKept);
        if (!core->shared_.reserveExactly(kSharedReadSize)) {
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

void ClientCore::startDelivery()
{
    if (!usable()) {
        return;  // a forked child's copy, abandoned at the fork
    }
    std::lock_guard<std::mutex> lock(startMutex_);
    if (thread_) {
        return;
    }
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
        keep->run();
    }));
    delivering_.store(true, std::memory_order_release);
}

Deadline ClientCore::capped(Deadline deadline) const noexcept
{
    const Deadline cap{Clock::duration(closeBy_.load(std::memory_order_acquire))};
    return deadline < cap ? deadline : cap;
}

void ClientCore::closeBy(Deadline deadline) noexcept
{
    closeBy_.store(deadline.time_since_epoch().count(), std::memory_order_release);
}

bool ClientCore::usable() const noexcept
{
    return !stopping_.load(std::memory_order_acquire);
}

void ClientCore::shutdown() noexcept
{
    if (inherited_) {
        return;  // a forked child's copy: abandoned at the fork, left as it is
    }
    stopping_.store(true, std::memory_order_release);
    if (thread_) {
        if (thread_->isCurrent()) {
            // Inside one of our handlers: the loop leaves as soon as that
            // handler returns, and touches nothing of ours after it.
            thread_->release();
        } else {
            wakeListener(*listener_);
            thread_->join();
            flushWatched_.clear();
        }
    }
    // Closes every stream, ending what is armed into the buffers of inbound_;
    // those go later, with this object.
    listener_.reset();
    std::unordered_map<int, ConnectionPtr> connections;
    {
        // At process exit on Windows a thread ended by the system may still
        // hold the lock; the connections then go with the process.
        std::unique_lock<std::mutex> lock(connectionsMutex_, std::defer_lock);
        if (!processlife::otherThreadsEnded()) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return;
        }
        connections.swap(connections_);
    }
    // What posts left queued goes out before the connections close (not at
    // a process exit that ended the writers, which may hold their locks).
    if (processlife::otherThreadsEnded()) {
        return;
    }
    const Deadline deadline = capped(Clock::now() + kPostTimeout);
    for (auto& entry : connections) {
        entry.second->flush(deadline);
    }
}

// ---------------------------------------------------------------- outbound

ClientCore::ConnectionPtr ClientCore::connection(int moduleId, Deadline deadline, bool& fresh) noexcept
{
    fresh = false;
    try {
        {
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            auto found = connections_.find(moduleId);
            if (found != connections_.end() && !found->second->isBroken()) {
                return found->second;
            }
        }
        // Connect without the lock: other destinations must not wait for it.
        ConnectError error = ConnectError::Failed;
        StreamPtr stream = connectEndpoint(moduleId, deadline, error, listener_.get());
        if (!stream) {
            return nullptr;
        }
        auto made = std::make_shared<OutboundConnection>(std::move(stream));
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        ConnectionPtr& slot = connections_[moduleId];
        if (slot && !slot->isBroken()) {
            return slot;  // another thread was faster; ours closes here
        }
        slot = std::move(made);
        fresh = true;
        return slot;
    } catch (...) {
        return nullptr;
    }
}

void ClientCore::forget(int moduleId, const ConnectionPtr& connection) noexcept
{
    connection->markBroken();
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto found = connections_.find(moduleId);
    if (found != connections_.end() && found->second == connection) {
        connections_.erase(found);
    }
}

WriterKind ClientCore::writerKind() const noexcept
{
    if (!delivering_.load(std::memory_order_acquire)) {
        return WriterKind::Waiting;  // no delivery thread yet to hand the rest to
    }
    if (thread_->isCurrent()) {
        return WriterKind::DeliveryThread;  // it cannot hand anything to itself while it waits
    }
    // While a handler runs, the delivery thread would send a hand-off only
    // once it returns: then the caller sends all itself.
    const bool deliveryFree = !inHandler_.load(std::memory_order_relaxed);
    return deliveryFree ? WriterKind::Caller : WriterKind::Waiting;
}

IoStatus ClientCore::write(const ConnectionPtr& connection, const OutgoingFrame& frame, Deadline deadline) noexcept
{
    const WriteOutcome outcome = connection->write(frame, deadline, writerKind());
    if (outcome.flushLater) {
        flushWhenWritable(connection);
    }
    return outcome.status;
}

// Runs exchange(connection, result) on the cached connection to moduleId.
// A cached connection may have broken since its last use (the peer
// restarted): then once more on a new one. exchange returns how its write
// went and, once that went out, sets what the call returns.
template <class Exchange>
bool ClientCore::exchangeOn(int moduleId, Deadline deadline, Exchange&& exchange) noexcept
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = false;
        const ConnectionPtr connection = this->connection(moduleId, deadline, fresh);
        if (!connection) {
            return false;
        }
        bool result = false;
        const IoStatus status = exchange(connection, result);
        if (status == IoStatus::Ok) {
            if (connection->isBroken()) {
                forget(moduleId, connection);
            }
            return result;
        }
        if (!connection->isBroken()) {
            return false;  // timed out waiting for another writer; the connection is fine
        }
        forget(moduleId, connection);
        if (fresh || status == IoStatus::Timeout) {
            return false;
        }
    }
    return false;
}

bool ClientCore::post(const TagIPCMessageItem& item, BodyEnd end) noexcept
{
    if (!usable() || !isSendable(item, end)) {
        return false;
    }
    const Deadline deadline = capped(Clock::now() + kPostTimeout);
    const OutgoingFrame frame(FrameKind::Post, 0, item, end);
    return exchangeOn(item.dstModuleId, deadline, [&](const ConnectionPtr& connection, bool& posted) {
        const IoStatus status = write(connection, frame, deadline);
        posted = status == IoStatus::Ok;
        return status;
    });
}

bool ClientCore::send(const TagIPCMessageItem& request, TagIPCMessageItem& reply, unsigned int waitMs) noexcept
{
    if (!usable() || !isSendable(request)) {
        return false;
    }
    // One deadline for connecting, writing and waiting.
    const Deadline deadline = capped(Clock::now() + std::chrono::milliseconds(waitMs));
    const std::uint64_t id = nextCorrelationId_.fetch_add(1, std::memory_order_relaxed);
    const OutgoingFrame frame(FrameKind::Request, id, request, BodyEnd::AsGiven);
    return exchangeOn(request.dstModuleId, deadline, [&](const ConnectionPtr& connection, bool& answered) {
        // This attempt's own wait, made before the request can be answered and
        // withdrawn when the attempt ends, however it ends.
        OutboundConnection::ReplyWait wait(*connection, id);
        const IoStatus status = write(connection, frame, deadline);
        if (status == IoStatus::Ok) {
            answered = wait.await(reply, deadline);
        }
        return status;
    });
}

void ClientCore::setRequestHandler(int msgId, IPCMessageClient::RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(owner_->handlersMutex_);
    requestHandlers_[msgId] = std::move(handler);
}

void ClientCore::setFallbackHandler(IPCMessageClient::Handler handler)
{
    std::lock_guard<std::mutex> lock(owner_->handlersMutex_);
    fallback_ = std::move(handler);
}

}  // namespace ipcmsg
