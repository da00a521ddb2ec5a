// IPCMessage: the local message library that carries TagIPCMessageItem records
// between module endpoints on one machine.
//
// Every module listens on an endpoint named after its module ID. A client
// connects on demand to the endpoint of an item's dstModuleId and keeps that
// connection open. Inbound items are delivered on one delivery thread per client,
// started by Start once the handlers are bound, to the handler bound to the
// item's msgId.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#if defined(_WIN32)
// On Windows the library is linked statically into the module that uses it.
#  define IPCMESSAGE_API
#elif defined(__GNUC__)
#  define IPCMESSAGE_API __attribute__((visibility("default")))
#else
#  define IPCMESSAGE_API
#endif

// The 48-byte record of one message. The layout is part of the library's ABI.
struct TagIPCMessageItem {
    std::int32_t dstModuleId = -1;
    std::int32_t srcModuleId = -1;
    std::int32_t msgId = -1;
    std::int32_t syncMsgId = -1;
    std::int32_t reserved = -1;
    std::uint32_t tickCount = 0;
    std::int32_t dataLen = 0;
    // 4 bytes of padding align data.
    char* data = nullptr;
    std::uint8_t itemFlag = 0;
    // 7 bytes of padding fill the record.
};

static_assert(sizeof(void*) != 8 || sizeof(TagIPCMessageItem) == 48, "item is 48 bytes");
static_assert(sizeof(void*) != 8 || alignof(TagIPCMessageItem) == 8, "item is 8-byte aligned");
static_assert(offsetof(TagIPCMessageItem, dstModuleId) == 0, "dstModuleId at 0");
static_assert(offsetof(TagIPCMessageItem, srcModuleId) == 4, "srcModuleId at 4");
static_assert(offsetof(TagIPCMessageItem, msgId) == 8, "msgId at 8");
static_assert(offsetof(TagIPCMessageItem, syncMsgId) == 12, "syncMsgId at 12");
static_assert(offsetof(TagIPCMessageItem, reserved) == 16, "reserved at 16");
static_assert(offsetof(TagIPCMessageItem, tickCount) == 20, "tickCount at 20");
static_assert(offsetof(TagIPCMessageItem, dataLen) == 24, "dataLen at 24");
static_assert(sizeof(void*) != 8 || offsetof(TagIPCMessageItem, data) == 32, "data at 32");
static_assert(sizeof(void*) != 8 || offsetof(TagIPCMessageItem, itemFlag) == 40, "itemFlag at 40");

namespace VeltrosaIPC {
class ClientCore;
}

class IPCMESSAGE_API IPCMessageClient {
public:
    using Handler = std::function<void(TagIPCMessageItem&)>;

    // Answers a request sent with SendIPCMessage. Fill `reply` and return true
    // to answer, or return false to leave the request unanswered so that the
    // requester's wait runs out. The answer is written right after the handler
    // returns, so reply.data must outlive the call (the request's own data, a
    // member or a thread_local buffer); the library never frees it.
    using RequestHandler = std::function<bool(TagIPCMessageItem& request, TagIPCMessageItem& reply)>;

    // Listens on the endpoint of moduleId. The two flags are accepted for
    // compatibility and have no effect. Throws std::system_error when the
    // endpoint cannot be set up, e.g. another live process listens on it.
    // Nothing is delivered until Start: peers may connect and write meanwhile
    // (the system holds their bytes), and this client may post and send.
    IPCMessageClient(int moduleId, bool reserved1, bool reserved2);

    // Why an endpoint could not be set up.
    enum class ListenError {
        None,
        InUse,         // another live process listens on the module ID
        BadDirectory,  // the per-user endpoint directory is missing, foreign or too open
        NoMemory,
        Failed,
    };

    // Listens as the constructor does, but returns why it cannot instead of
    // throwing: null, with error set, when the endpoint cannot be set up.
    static std::unique_ptr<IPCMessageClient> Listen(int moduleId, ListenError& error) noexcept;

    // Starts delivery, once the handlers are bound: from here on what peers
    // sent since the construction, and all they send later, goes to the
    // handlers in order. Calls after the first that succeeded do nothing.
    // Throws std::system_error when the delivery thread cannot be started
    // (std::bad_alloc without memory); the client then stays as it was, may
    // be started again or destroyed.
    void Start();

    // Stops delivery, sends what posts left queued (for at most 1000 ms) and
    // closes every connection. No handler runs after it returns; it may be
    // called from inside one of this client's handlers. A client never
    // started has no thread to stop; what peers sent it is dropped unread.
    ~IPCMessageClient();

    IPCMessageClient(const IPCMessageClient&) = delete;
    IPCMessageClient& operator=(const IPCMessageClient&) = delete;

    // One-way post to item.dstModuleId. True once its bytes are written, or
    // taken into the connection's queue: while another thread writes, or the
    // peer reads more slowly than posts come, posts of up to 16 KiB are queued
    // (256 KiB per connection) and go out many per write, in the order they
    // were posted, the delivery thread sending them once the peer reads again
    // (before Start, the posting threads wait for the peer themselves).
    // False when no endpoint listens there, the item is invalid (dataLen
    // negative or above 64 MiB, data null with a length) or its bytes cannot
    // be taken within 1000 ms. The item and its data are not used after the
    // call.
    bool PostIPCMessage(const TagIPCMessageItem& item) const;

    // PostIPCMessage for a text that needs a terminator, without copying it to
    // add one: item.data holds item.dataLen - 1 bytes (data may be null when
    // that is 0), and the library sends one zero byte after them as the body's
    // last byte. The peer sees exactly what PostIPCMessage would send for the
    // terminated text. False also when dataLen is below 1.
    bool PostIPCMessageTerminated(const TagIPCMessageItem& item) const;

    // Synchronous request to request.dstModuleId, waiting at most waitMs
    // milliseconds for the answer. It is written by the calling thread, after
    // the posts that thread made before it. On true, reply holds the answer and
    // reply.data is a buffer from new[] (an empty answer included) that the
    // caller frees with delete[]; on false, reply is left untouched.
    bool SendIPCMessage(TagIPCMessageItem& request, TagIPCMessageItem& reply, unsigned int waitMs) const;

    // Binds msgId to handler, replacing any earlier one. The handler runs on the
    // delivery thread with the item's data owned by the library and valid until
    // it returns. A body is followed by one zero byte (not counted in dataLen)
    // that the handler may read, so a text can be used as a C string in place;
    // with dataLen 0, data is null.
    void RegisterHandler(int msgId, Handler handler)
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        handlers_[msgId] = std::move(handler);  // destroys the earlier handler under the lock
    }

    // Service side: binds msgId to a handler that answers requests. A request
    // whose msgId has no request handler goes to the handler of RegisterHandler
    // and stays unanswered.
    void RegisterRequestHandler(int msgId, RequestHandler handler);

    // Service side: receives every item whose msgId has no handler bound.
    void SetFallbackHandler(Handler handler);

    // Bounds what peers can make this client hold: at most `connections`
    // inbound connections (beyond it the one idle longest is closed, one that
    // never sent a whole item first) and at most `bufferedBytes` bytes of items
    // not yet completely received over all of them (beyond it the connection
    // holding the most is closed). A client starts with 64 connections and
    // 80 MiB, enough for the service and a few peers and for one item of the
    // largest size; a service that many clients talk to raises them.
    void SetInboundLimits(std::size_t connections, std::size_t bufferedBytes);

    // Offers each inbound connection, once it has delivered its first post,
    // that its peer's posts come through a shared-memory ring, and
    // accepts such an offer on the connections this client makes from then
    // on. A peer of an earlier version drops the offer unread, and never
    // sends an accept: its connection stays on the socket.
    void OfferRings(bool offer);

    // The connections whose posts go through a ring now: those this client
    // makes (outbound) and those it accepted (inbound). For diagnosis.
    struct RingCount {
        std::size_t outbound = 0;
        std::size_t inbound = 0;
    };
    RingCount LiveRings() const;

    // From now on every post and request, and the destructor's sending of what
    // posts left queued, ends by `deadline` at the latest: for an owner that
    // gives its whole teardown one deadline. Calls already running keep their own.
    void CloseBy(std::chrono::steady_clock::time_point deadline);

    int ModuleId() const { return moduleId_; }

    // Waits until the delivery threads of clients destroyed from inside their
    // own handlers have ended (all but the calling thread). Call it before the
    // code of those handlers goes away, e.g. when unloading the module that
    // bound them.
    static void JoinReleasedThreads() noexcept;

private:
    friend class VeltrosaIPC::ClientCore;

    // A client whose core Listen sets up.
    struct Unlistened {};
    IPCMessageClient(int moduleId, Unlistened) noexcept : moduleId_(moduleId) {}

    int moduleId_;
    std::map<int, Handler> handlers_;
    std::mutex handlersMutex_;
    std::shared_ptr<VeltrosaIPC::ClientCore> core_;
};
