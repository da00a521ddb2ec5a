// The working part of an IPCMessageClient, shared with its delivery thread.
//
// Inbound: the delivery thread accepts peers, reads their frames into one
// buffer per stream and calls the bound handler on itself, with the item's data
// pointing into that buffer. A request handler's answer goes back on the
// stream the request came on.
//
// Outbound: one cached OutboundConnection per destination module, made on
// demand and made again once when it broke. Posts are one gathered write;
// requests read their reply on the calling thread.
//
// The client may be destroyed from inside one of its own handlers. The loop
// therefore keeps everything it touches in this object, which its thread holds
// a reference to, and looks at stopping_ before it touches anything after a
// handler returns.
#pragma once

#include "IPCMessage.h"
#include "byte_buffer.h"
#include "delivery_thread.h"
#include "frame.h"
#include "outbound_connection.h"
#include "transport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ipcmsg {

class ClientCore : public std::enable_shared_from_this<ClientCore> {
public:
    // How long a post may take (connecting included), and an answer's write.
    static constexpr std::chrono::milliseconds kPostTimeout{1000};
    static constexpr std::chrono::milliseconds kReplyWriteTimeout{1000};

    // Listens on owner's module ID and starts delivery. Throws std::system_error.
    static std::shared_ptr<ClientCore> start(IPCMessageClient& owner);

    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;
    ~ClientCore();

    // Stops delivery and closes every descriptor. From the delivery thread (a
    // handler destroying its client) the loop ends once that handler returns.
    void shutdown() noexcept;

    bool post(const TagIPCMessageItem& item, BodyEnd end) noexcept;
    bool send(const TagIPCMessageItem& request, TagIPCMessageItem& reply, unsigned int waitMs) noexcept;

    // For outbound batching, any thread: once the connection's stream can take
    // bytes, the delivery thread calls connection->flushQueued() on itself, and
    // again at each writability for as long as that returns true. A connection
    // that broke meanwhile is let go; one forgotten is flushed to its end first.
    void flushWhenWritable(const std::shared_ptr<OutboundConnection>& connection) noexcept;

    void setRequestHandler(int msgId, IPCMessageClient::RequestHandler handler);
    void setFallbackHandler(IPCMessageClient::Handler handler);

private:
    struct Inbound {
        ByteBuffer buffer;
        std::size_t needed = kFrameHeaderSize;
    };
    using ConnectionPtr = std::shared_ptr<OutboundConnection>;

    explicit ClientCore(IPCMessageClient& owner) noexcept;

    bool usable() const noexcept;
    friend void abandonInheritedClients() noexcept;
    void abandonInChild() noexcept;

    // Delivery thread.
    void run() noexcept;
    void accept(Stream& stream) noexcept;
    void receive(Stream& stream, std::size_t bytes) noexcept;
    bool deliver(Stream& stream, const FrameHeader& header, unsigned char* body) noexcept;
    void drop(Stream& stream) noexcept;
    void watchFlushRequests() noexcept;
    void flushWritable(Stream& stream) noexcept;

    // Outbound.
    ConnectionPtr connection(int moduleId, Deadline deadline, bool& fresh) noexcept;
    void forget(int moduleId, const ConnectionPtr& connection) noexcept;

    IPCMessageClient* const owner_;  // valid until shutdown(); its handlersMutex_ guards the tables below
    const int moduleId_;
    std::atomic<bool> stopping_{false};
    bool inherited_ = false;  // set in a forked child only, before it runs on
    // Every live core of the process, for the fork handler.
    ClientCore* prevLive_ = nullptr;
    ClientCore* nextLive_ = nullptr;
    std::atomic<std::uint64_t> nextCorrelationId_{1};

    std::map<int, IPCMessageClient::RequestHandler> requestHandlers_;
    IPCMessageClient::Handler fallback_;

    ListenerPtr listener_;
    std::unique_ptr<DeliveryThread> thread_;
    std::unordered_map<Stream*, std::unique_ptr<Inbound>> inbound_;  // delivery thread only

    // Connections waiting for the delivery thread to flush them.
    std::mutex flushMutex_;
    std::vector<ConnectionPtr> flushRequests_;
    std::atomic<bool> flushRequested_{false};
    std::unordered_map<Stream*, ConnectionPtr> flushWatched_;  // delivery thread only

    std::mutex connectionsMutex_;
    std::unordered_map<int, ConnectionPtr> connections_;
};

}  // namespace ipcmsg
