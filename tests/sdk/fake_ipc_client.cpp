/*
 * Stands in for the IPC client library, recording what the SDK sends and letting a test choose the
 * answers and failures. Recorded() is the state shared by all clients and guarded by Mutex(),
 * while each client's handlers have a mutex of their own. A constructed client becomes the live
 * one, but DeliverToLive reaches it only after Start. Requests are answered by the configured
 * replier, and posts by a preset result. Destroying the live client first stops new deliveries and
 * then waits for those running on other threads.
 */
#include "fake_ipc_client.h"

#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace FakeIPC {

State& Recorded()
{
    // Returned without locking: callers take Mutex() before they touch it.
    static State state;
    return state;
}

std::mutex& Mutex()
{
    static std::mutex mutex;
    return mutex;
}

void Reset()
{
    std::lock_guard<std::mutex> lock(Mutex());
    // The delivery count is replaced as well, so no delivery may be running: DeliverToLive still
    // counts down when its handler returns.
    Recorded() = State{};
}

Replier AnswerBytes(const std::string& bytes)
{
    return [bytes](const TagIPCMessageItem&, TagIPCMessageItem& reply) {
        // Each answer gets a new buffer with a zero byte that dataLen leaves out: "abc" takes 4
        // bytes and reports 3.
        reply.data = new char[bytes.size() + 1];
        std::memcpy(reply.data, bytes.data(), bytes.size());
        reply.data[bytes.size()] = '\0';
        reply.dataLen = static_cast<std::int32_t>(bytes.size());
        return true;
    };
}

Replier AnswerNullData()
{
    return [](const TagIPCMessageItem&, TagIPCMessageItem& reply) {
        // Claims one byte but leaves reply.data as the caller set it, so a null pointer there
        // comes with a successful, non-empty answer.
        reply.dataLen = 1;
        return true;
    };
}

Replier NoAnswer()
{
    return [](const TagIPCMessageItem&, TagIPCMessageItem&) { return false; };
}

std::vector<SentItem> Posts()
{
    std::lock_guard<std::mutex> lock(Mutex());
    return Recorded().posts;
}

std::vector<SentItem> Requests()
{
    std::lock_guard<std::mutex> lock(Mutex());
    return Recorded().requests;
}

IPCMessageClient* LiveClient()
{
    std::lock_guard<std::mutex> lock(Mutex());
    return Recorded().live;
}

namespace {

std::condition_variable deliveriesDone;
// Marks the client whose handler this thread is running, so that a client destroyed from its own
// handler can be recognised.
thread_local IPCMessageClient* deliveringOn = nullptr;

}  // namespace

bool DeliverToLive(TagIPCMessageItem& item)
{
    IPCMessageClient* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        client = Recorded().live;
        if (client == nullptr || !Recorded().liveStarted) {
            return false;
        }
        // Counted under the same lock as the check for a live client. A destructor that gets the
        // mutex next sees this delivery and waits for it.
        ++Recorded().delivering;
    }
    deliveringOn = client;
    // The handler runs without Mutex(), as it may post, send or destroy the client, all of which
    // take it.
    const bool taken = VeltrosaIPC::ClientCore::Deliver(*client, item);
    deliveringOn = nullptr;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        --Recorded().delivering;
    }
    deliveriesDone.notify_all();
    return taken;
}

void WaitForOtherDeliveries(std::unique_lock<std::mutex>& lock, IPCMessageClient* client)
{
    // A handler that destroys its own client cannot wait for itself to end. With two deliveries
    // running, one of them its own, the wait ends when the count falls to 1. The caller holds the
    // lock on Mutex(), and the wait releases it so the others can count down.
    const int own = deliveringOn == client ? 1 : 0;
    deliveriesDone.wait(lock, [own] { return Recorded().delivering <= own; });
}

namespace {

SentItem Copy(const TagIPCMessageItem& item)
{
    SentItem sent;
    sent.item = item;
    // A null pointer or a length of zero or less gives an empty body; item.dataLen keeps the value
    // that was passed.
    if (item.data != nullptr && item.dataLen > 0) {
        sent.body.assign(item.data, static_cast<std::size_t>(item.dataLen));
    }
    sent.item.data = nullptr;  // the SDK's buffer is gone after the call
    return sent;
}

}  // namespace
}  // namespace FakeIPC

IPCMessageClient::IPCMessageClient(int moduleId, bool, bool) : moduleId_(moduleId)
{
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    // Both failures come before anything is recorded, so a refused client leaves constructedFor
    // and the live client as they were.
    if (FakeIPC::Recorded().constructorThrows) {
        throw std::runtime_error("fake: endpoint taken");
    }
    for (int inUse : FakeIPC::Recorded().endpointsInUse) {
        if (inUse == moduleId) {
            throw std::system_error(std::make_error_code(std::errc::address_in_use), "fake: endpoint in use");
        }
    }
    FakeIPC::Recorded().constructedFor.push_back(moduleId);
    FakeIPC::Recorded().live = this;
    FakeIPC::Recorded().liveStarted = false;
}

std::unique_ptr<IPCMessageClient> IPCMessageClient::Listen(int moduleId, ListenError& error) noexcept
{
    try {
        std::unique_ptr<IPCMessageClient> client(new IPCMessageClient(moduleId, false, false));
        error = ListenError::None;
        return client;
    } catch (const std::system_error& failure) {
        error = failure.code() == std::errc::address_in_use ? ListenError::InUse : ListenError::Failed;
    } catch (...) {
        error = ListenError::Failed;
    }
    return nullptr;
}

void IPCMessageClient::Start()
{
    // Read before Mutex() is taken, so that the handler mutex and Mutex() are not held together.
    // The ids are recorded even when the start then fails.
    std::vector<int> bound = VeltrosaIPC::ClientCore::BoundIds(*this);
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    FakeIPC::Recorded().boundAtStart.push_back(std::move(bound));
    if (FakeIPC::Recorded().startThrows) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "fake: no delivery thread");
    }
    if (FakeIPC::Recorded().live == this) {
        FakeIPC::Recorded().liveStarted = true;
    }
}

IPCMessageClient::~IPCMessageClient()
{
    std::unique_lock<std::mutex> lock(FakeIPC::Mutex());
    ++FakeIPC::Recorded().destroyed;
    if (FakeIPC::Recorded().live == this) {
        // Clearing live before the wait keeps new deliveries out, so the count can only fall.
        FakeIPC::Recorded().live = nullptr;
        FakeIPC::Recorded().liveStarted = false;
        FakeIPC::WaitForOtherDeliveries(lock, this);
    }
}

bool IPCMessageClient::PostIPCMessage(const TagIPCMessageItem& item) const
{
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    FakeIPC::SentItem sent = FakeIPC::Copy(item);
    sent.readFrom = item.data;
    FakeIPC::Recorded().posts.push_back(sent);
    return FakeIPC::Recorded().postResult;
}

bool IPCMessageClient::PostIPCMessageTerminated(const TagIPCMessageItem& item) const
{
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    FakeIPC::SentItem sent = FakeIPC::Copy(item);
    sent.body.clear();
    // The last counted byte is replaced by the zero: "abcX" with dataLen 4 is recorded as "abc"
    // and a zero. A length of 1 or less leaves the zero alone.
    if (item.dataLen > 1) {
        sent.body.assign(item.data, static_cast<std::size_t>(item.dataLen - 1));
    }
    sent.body.push_back('\0');  // what the library sends after the caller's bytes
    sent.terminatedBy = FakeIPC::TerminatedBy::Library;
    sent.readFrom = item.data;
    FakeIPC::Recorded().posts.push_back(sent);
    return FakeIPC::Recorded().postResult;
}

bool IPCMessageClient::SendIPCMessage(TagIPCMessageItem& request, TagIPCMessageItem& reply, unsigned int waitMs) const
{
    FakeIPC::Replier replier;
    {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        FakeIPC::SentItem sent = FakeIPC::Copy(request);
        sent.waitLimit = waitMs;
        FakeIPC::Recorded().requests.push_back(sent);
        // Copied under the lock and called outside it, so a replier may call Posts() or
        // Requests(), which already include this request. Without a replier the send fails.
        replier = FakeIPC::Recorded().replier;
    }
    return replier ? replier(request, reply) : false;
}

// These handlers are dropped and do not enter handlers_, so Deliver cannot find them.
void IPCMessageClient::RegisterRequestHandler(int, RequestHandler) {}

void IPCMessageClient::SetFallbackHandler(Handler) {}

void IPCMessageClient::JoinReleasedThreads() noexcept {}

void IPCMessageClient::CloseBy(std::chrono::steady_clock::time_point)
{
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    // Only counted: the client stays live and still takes deliveries.
    ++FakeIPC::Recorded().closedBy;
}

namespace VeltrosaIPC {

std::vector<int> ClientCore::BoundIds(IPCMessageClient& client)
{
    std::lock_guard<std::mutex> lock(client.handlersMutex_);
    std::vector<int> ids;
    for (const auto& entry : client.handlers_) {
        ids.push_back(entry.first);
    }
    return ids;
}

bool ClientCore::Deliver(IPCMessageClient& client, TagIPCMessageItem& item)
{
    IPCMessageClient::Handler handler;
    {
        std::lock_guard<std::mutex> lock(client.handlersMutex_);
        auto found = client.handlers_.find(item.msgId);
        if (found == client.handlers_.end() || !found->second) {
            return false;
        }
        // A copy lets the handler run unlocked, and it stays valid if the entry is changed
        // meanwhile.
        handler = found->second;
    }
    // As the library hands a body over: in its own buffer with one zero byte
    // after it, and no buffer at all for an empty one.
    std::string body;
    TagIPCMessageItem handed = item;
    if (item.data != nullptr && item.dataLen > 0) {
        body.assign(item.data, static_cast<std::size_t>(item.dataLen));
        // Points into body, which ends with this call; a handler must copy what it wants to keep.
        handed.data = &body[0];
    } else if (item.dataLen == 0) {
        handed.data = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        FakeIPC::Recorded().lastHandedData = handed.data;
    }
    handler(handed);
    return true;
}

}  // namespace VeltrosaIPC
