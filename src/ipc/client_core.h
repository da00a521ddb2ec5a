// The working part of an IPCMessageClient, shared with its delivery thread.
//
// Inbound (client_core_inbound.cpp): the delivery thread accepts peers, reads
// each stream into one large buffer of the client's and calls the bound
// handler on itself for every complete frame, with the item's data pointing
// where the body lies. Only a frame cut at the end of a read moves, into a
// buffer of its stream that grows as its bytes arrive. A request handler's
// answer is queued on the stream the request came on and written as the peer
// takes it, so a peer that does not read costs nobody else.
//
// What peers can make a client hold is bounded: at most connectionLimit
// streams (beyond it the one idle longest goes, one that never sent a whole
// frame first), at most bufferedLimit bytes of frames not yet complete over
// all of them (beyond it the stream holding the most goes), and a stream whose
// answers queue beyond kReplyQueueLimit or make no progress for
// kReplyStallTimeout goes too.
//
// The delivery thread starts only at StartDelivery (IPCMessageClient::Start),
// once the owner has bound its handlers; until then peers wait in the listen
// backlog and their bytes in the system's buffers, and posting threads wait
// for a full stream themselves, as there is no thread to hand the rest to.
//
// Outbound: one cached OutboundConnection per destination module, made on
// demand and made again once when it broke. A post on an idle connection is
// one gathered write on the caller's thread; under load posts are queued and
// sent many at a time (see OutboundConnection), the delivery thread sending
// what a full stream left over. Requests read their reply on the calling
// thread. Destroying the client sends what is still queued, within the post
// deadline.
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
#include "ring/ring_capability.h"
#include "transport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace VeltrosaIPC {

class ClientCore : public std::enable_shared_from_this<ClientCore> {
public:
    // How long a post may take (connecting included).
    static constexpr std::chrono::milliseconds kPostTimeout{1000};

    // A host talks to the service and a few peers; see SetInboundLimits.
    static constexpr std::size_t kDefaultConnectionLimit = 64;
    // One frame of the largest size and room besides.
    static constexpr std::size_t kDefaultBufferedLimit = 80u * 1024 * 1024;
    // The shared receive buffer; a stream's own grows by at least kOwnChunk.
    static constexpr std::size_t kSharedReadSize = 256 * 1024;
    static constexpr std::size_t kOwnChunk = 64 * 1024;
    // Answers queued for a peer beyond what its socket holds.
    static constexpr std::size_t kReplyQueueLimit = 256 * 1024;
    // Posts a connection delivers before its peer is offered a ring: one
    // that carries nothing, or only requests, costs no shared memory.
    static constexpr std::uint32_t kRingAfterPosts = Ring::kOfferAfterPosts;
    static constexpr std::uint32_t kRingCapacity = 1u << 20;
    // A 1 MiB text with its end and room besides; larger bodies take the socket.
    static constexpr std::uint32_t kRingLargestBody = (1u << 20) + 4096;
    // Records delivered from one ring before the other streams get a turn.
    static constexpr std::size_t kRingBatch = 256;
    static constexpr std::size_t kRingAll = kRingCapacity / 8 + 1;  // more than a ring can hold
    // How long the delivery thread leaves a ring whose producer writes right
    // behind its reads before it reads on (see DrainRing).
    static constexpr std::chrono::microseconds kRingCatchUpNap{20};
    // Doorbells in a row that find nothing before the ring's peer goes.
    static constexpr unsigned kRingEmptyWakes = 4;
    static constexpr std::chrono::milliseconds kReplyStallTimeout{1000};

    // Listens on owner's module ID; nothing is accepted or read before
    // StartDelivery. Throws std::system_error (std::bad_alloc without memory).
    static std::shared_ptr<ClientCore> Listen(IPCMessageClient& owner);
    // The same, null with error set when it cannot; detail, when given, says
    // where and why.
    static std::shared_ptr<ClientCore> TryListen(IPCMessageClient& owner, IPCMessageClient::ListenError& error,
                                                 ListenDetail* detail = nullptr) noexcept;

    // Starts the delivery thread, once; throws std::system_error when it
    // cannot. Does nothing in a forked child's copy.
    void StartDelivery();

    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;
    ~ClientCore();

    // Stops delivery and closes every descriptor. From the delivery thread (a
    // handler destroying its client) the loop ends once that handler returns.
    void Shutdown() noexcept;

    bool Post(const TagIPCMessageItem& item, BodyEnd end) noexcept;
    bool Send(const TagIPCMessageItem& request, TagIPCMessageItem& reply, unsigned int waitMs) noexcept;

    // For outbound batching, any thread: once the connection's stream can take
    // bytes, the delivery thread calls connection->FlushQueued() on itself, and
    // again at each writability for as long as that returns true. A connection
    // that broke meanwhile is let go; one forgotten is flushed to its end first.
    void FlushWhenWritable(const std::shared_ptr<OutboundConnection>& connection) noexcept;

    // With rings offered, any thread: the delivery thread watches the
    // connection's stream and reads what it holds while no request does
    // (ReadWhileIdle), and accepts a ring the peer offers on it.
    void WatchReads(const std::shared_ptr<OutboundConnection>& connection) noexcept;

    void SetInboundLimits(std::size_t connections, std::size_t bufferedBytes) noexcept;
    void OfferRings(bool offer) noexcept;
    IPCMessageClient::RingCount LiveRings() noexcept;
    void CloseBy(Deadline deadline) noexcept;
    void SetRequestHandler(int msgId, IPCMessageClient::RequestHandler handler);
    void SetFallbackHandler(IPCMessageClient::Handler handler);

private:
    // The ring a connection's peer posts through, made by this side
    // (client_core_inbound.cpp).
    struct ConsumerRing;
    struct ConsumerRingDeleter {
        void operator()(ConsumerRing* ring) const noexcept;
    };
    using RingPtr = std::unique_ptr<ConsumerRing, ConsumerRingDeleter>;
    struct Inbound {
        // A frame cut at the end of a read, and the bytes that frame takes
        // once its header is in.
        ByteBuffer own;
        std::size_t needed = kFrameHeaderSize;
        bool inShared = false;          // the armed read goes to the shared buffer
        std::uint64_t acceptedAt = 0;   // sequence numbers, for eviction
        std::uint64_t lastFrameAt = 0;  // 0: no whole frame yet
        // Answers being written (out, from outSent on) and queued behind them.
        ByteBuffer out;
        ByteBuffer next;
        std::size_t outSent = 0;
        bool writing = false;
        bool deaf = false;  // its write failed: no more answers, reads go on
        Clock::time_point writeProgress{};
        std::uint32_t delivered = 0;  // posts delivered, counted up to kRingAfterPosts
        bool ringOffered = false;
        std::uint32_t ringVersion = 0;  // accepted: the version both speak
        RingPtr ring;                   // made on the accept, counted in buffered_
    };
    enum class Outcome { Keep, Dropped, Stopped };
    using ConnectionPtr = std::shared_ptr<OutboundConnection>;

    explicit ClientCore(IPCMessageClient& owner) noexcept;

    bool Usable() const noexcept;
    // deadline, or the one CloseBy set when that comes first.
    Deadline Capped(Deadline deadline) const noexcept;
    friend void AbandonInheritedClients() noexcept;
    void AbandonInChild() noexcept;

    // Delivery thread.
    void Run() noexcept;
    void Accept(Stream& stream) noexcept;
    void EvictOne() noexcept;
    void Receive(Stream& stream, std::size_t bytes) noexcept;
    Outcome DeliverFrames(Stream& stream, Inbound& state, unsigned char* bytes, std::size_t size,
                          std::size_t& used) noexcept;
    bool Deliver(Stream& stream, Inbound& state, const FrameHeader& header, unsigned char* body) noexcept;
    bool ArmNext(Stream& stream, Inbound& state) noexcept;
    bool GrowOwn(Stream& stream, Inbound& state, std::size_t total) noexcept;
    void OfferRing(Stream& stream, Inbound& state) noexcept;
    bool TakeRingControl(Stream& stream, Inbound& state, const FrameHeader& header, const unsigned char* body) noexcept;
    bool MakeRing(Stream& stream, Inbound& state) noexcept;
    static bool RingLive(const Inbound& state) noexcept;
    bool StartRing(Stream& stream, Inbound& state) noexcept;
    Outcome DrainRing(Stream& stream, Inbound& state, std::size_t budget) noexcept;
    void RingRung(Stream& stream) noexcept;
    void Doze(ConsumerRing& ring) noexcept;
    void LookAgainAtDozers() noexcept;
    enum class Again { AtOnce, AfterNap };
    void ReadAgain(Stream& stream, ConsumerRing& ring, Again when) noexcept;
    void ReadRingsAgain() noexcept;
    void Closed(Stream& stream) noexcept;
    bool QueueReply(Stream& stream, Inbound& state, std::uint64_t correlationId,
                    const TagIPCMessageItem& reply) noexcept;
    void StartWrite(Stream& stream, Inbound& state) noexcept;
    void Written(Stream& stream, std::size_t bytes) noexcept;
    void WriteFailed(Stream& stream) noexcept;
    void DropStalledWriters() noexcept;
    void Drop(Stream& stream) noexcept;
    void MarkRingsGone() noexcept;
    void RetireRing(RingPtr ring) noexcept;
    void ReleaseRetiredRing() noexcept;
    bool RingFits(std::size_t cost) noexcept;
    bool CountRingBody(ConsumerRing& ring) noexcept;
    void WatchFlushRequests() noexcept;
    void FlushWritable(Stream& stream) noexcept;
    void WatchReadRequests() noexcept;
    void ReadWatched(Stream& stream) noexcept;
    // Any thread that read on the connection, or left its turn with a ring
    // control due: accepts the ring it was offered, once, and switches to it
    // once it is attached.
    void AcceptRing(const std::shared_ptr<OutboundConnection>& connection) noexcept;
    // One try at what of that is due; false when it found no turn free.
    bool SendRingControl(const std::shared_ptr<OutboundConnection>& connection, Deadline deadline,
                         WriterKind kind) noexcept;

    // Outbound.
    ConnectionPtr Connection(int moduleId, Deadline deadline, bool& fresh) noexcept;
    WriterKind WriterKindNow() const noexcept;
    bool PostThroughRing(int moduleId, const OutgoingFrame& frame) noexcept;
    IoStatus Write(const ConnectionPtr& connection, const OutgoingFrame& frame, Deadline deadline) noexcept;
    void AfterWrite(const ConnectionPtr& connection, const WriteOutcome& outcome) noexcept;
    void Forget(int moduleId, const ConnectionPtr& connection) noexcept;
    template <class Exchange>
    bool ExchangeOn(int moduleId, Deadline deadline, Exchange&& exchange) noexcept;

    IPCMessageClient* const owner_;  // valid until shutdown(); its handlersMutex_ guards the tables below
    const int moduleId_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> inHandler_{false};  // the delivery thread runs a handler (outbound hand-offs wait)
    bool inherited_ = false;              // set in a forked child only, before it runs on
    // Every live core of the process, for the fork handler.
    ClientCore* prevLive_ = nullptr;
    ClientCore* nextLive_ = nullptr;
    std::atomic<std::uint64_t> nextCorrelationId_{1};
    std::atomic<Clock::rep> closeBy_{Deadline::max().time_since_epoch().count()};

    std::map<int, IPCMessageClient::RequestHandler> requestHandlers_;
    IPCMessageClient::Handler fallback_;

    // Delivery thread only. Reads and writes are armed into these buffers:
    // each goes only after its stream was closed (drop, or listener_ going
    // first, as it does in shutdown and, declared after them, on destruction).
    std::unordered_map<Stream*, std::unique_ptr<Inbound>> inbound_;
    ByteBuffer shared_;
    // Rings of dropped connections, let go one at a time when nothing else is
    // to be done (RetireRing); no longer watched or written.
    std::vector<RingPtr> retiredRings_;

    ListenerPtr listener_;
    // Set once, by StartDelivery under startMutex_, and published by
    // delivering_: other threads look at it only once that is true.
    std::mutex startMutex_;
    std::unique_ptr<DeliveryThread> thread_;
    std::atomic<bool> delivering_{false};
    // Delivery thread only, but for the limits.
    std::size_t buffered_ = 0;  // capacity of every Inbound::own, and what the rings hold (retired ones too)
    std::uint64_t sequence_ = 0;
    std::size_t writers_ = 0;  // streams with an answer being written
    Clock::time_point nextStallCheck_{};
    std::size_t dozers_ = 0;  // rings asleep for less than kRecheckAfter (at most)
    std::uint64_t dozeChecks_ = 0;
    Clock::time_point nextDozeCheck_{};
    std::vector<Stream*> readAgain_;     // rings to read before the next wait (ReadAgain)
    std::vector<Stream*> readingAgain_;  // the round being read
    bool readAgainAtOnce_ = false;       // one of readAgain_ may not nap
    std::atomic<std::size_t> connectionLimit_{kDefaultConnectionLimit};
    std::atomic<std::size_t> bufferedLimit_{kDefaultBufferedLimit};
    std::atomic<bool> ringOffers_{true};
    std::atomic<std::size_t> inboundRings_{0};  // accepted streams past their switch

    // Connections waiting for the delivery thread to flush them.
    std::mutex flushMutex_;
    static constexpr std::size_t kWatchListRoom = 8;  // connections asking at once before a list grows
    std::vector<ConnectionPtr> flushRequests_;
    std::vector<ConnectionPtr> flushTaken_;  // delivery thread only
    static constexpr std::size_t kFlushRequestsKept = 8;
    std::atomic<bool> flushRequested_{false};
    std::unordered_map<Stream*, ConnectionPtr> flushWatched_;  // delivery thread only
    // Connections whose stream the delivery thread is to watch for reads,
    // under flushMutex_ too.
    std::vector<ConnectionPtr> readRequests_;
    std::vector<ConnectionPtr> readTaken_;  // delivery thread only
    std::atomic<bool> readRequested_{false};
    std::unordered_map<Stream*, ConnectionPtr> readWatched_;  // delivery thread only

    std::mutex connectionsMutex_;
    std::unordered_map<int, ConnectionPtr> connections_;
};

}  // namespace VeltrosaIPC
