// One cached connection to a peer's endpoint.
//
// Writing: one writer at a time sends on the stream. A frame that finds the
// connection idle is written at once by its own caller, uncopied. A post that
// finds another writer at work, or a stream that was full, is copied into a
// bounded queue instead: the writer sends what was queued along with its own
// frame, many frames in one write, and a writer that finds the stream full
// hands what is left to the delivery thread, which sends it once the stream
// is writable again. The queue keeps wire order, so the frames of one thread
// go out in the order it wrote them. A request is never queued: it is written
// by its own caller (after what was queued before it), so that it goes out
// while its caller waits for the answer, whatever the delivery thread does.
// The turn goes Free -> Own (or OwnAlone) -> Closing -> Free, or HandedOff
// when bytes stay queued; a hand-off ends Free, or Own when a writer takes it.
//
// Ring: once the peer offered a ring, this side accepted, the peer attached
// one and this side wrote the switch, posts go through the ring when they
// fit, stamped with the number of frames that went on the stream since the
// switch, so that the peer delivers them in their place among those
// (ring/ring_order.h). Ring and stream are written under the one write lock.
//
// Reading: callers waiting for replies share the read side leader/follower
// style: one of them (the leader) reads and decodes, hands every reply to the
// caller that waits for its correlation id, and discards replies nobody waits
// for any more (late ones). A partial frame stays in the buffer for the next
// leader. Every reply is read on a caller's own thread.
#pragma once

#include "byte_buffer.h"
#include "frame.h"
#include "outgoing_frame.h"
#include "ring/byte_ring.h"
#include "ring/ring_capability.h"
#include "ring/shared_memory.h"
#include "send_queue.h"
#include "transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace VeltrosaIPC {

// Who writes, and so what a writer may do when the stream is full.
enum class WriterKind {
    Caller,          // may hand the rest on to the delivery thread (it is free)
    Waiting,         // waits for the stream within its deadline, takes a hand-off over at once
    DeliveryThread,  // a handler's call: waits, never queues, takes a hand-off over at once
};

struct WriteOutcome {
    IoStatus status = IoStatus::Failed;  // Ok once the frame's bytes are out or queued
    bool flushLater = false;             // handed to the delivery thread: ClientCore::FlushWhenWritable is due
    bool watchReads = false;             // the frame that makes a ring offer possible: ClientCore::WatchReads is due
};

class OutboundConnection {
public:
    // Frames up to this size are copied into the queue; larger ones wait for
    // the writer's turn and go out uncopied.
    static constexpr std::size_t kLargestQueued = 16 * 1024 + kFrameHeaderSize + 1;
    // A hand-off the delivery thread has not taken up for this long (it runs
    // a long handler) is taken back by the next writer.
    static constexpr std::chrono::milliseconds kHandOffPatience{2};
    // The pages of a ring's region the producer has made at once, at the
    // switch and then ahead of what it writes in the ring's first lap: the
    // control block and about 800 records of small posts each time.
    static constexpr std::size_t kRingPagesAtOnce = 64 * 1024;

    explicit OutboundConnection(StreamPtr stream) noexcept;
    ~OutboundConnection();
    OutboundConnection(const OutboundConnection&) = delete;
    OutboundConnection& operator=(const OutboundConnection&) = delete;

    // Sends frame behind everything written before it, before the deadline:
    // Ok once it is out, or (a post) queued. A frame cut short leaves the
    // connection broken; so does a failed stream.
    WriteOutcome Write(const OutgoingFrame& frame, Deadline deadline, WriterKind kind) noexcept;

    // Delivery thread, after ClientCore::FlushWhenWritable(this): writes what
    // the stream takes now of what is queued on this connection, without
    // waiting. True while bytes stay queued: the delivery thread then calls it
    // again at the stream's next writability.
    bool FlushQueued() noexcept;

    // Writes what is queued before the deadline, when the client goes, and
    // waits for what the stream still has on its way. The delivery thread
    // must have ended (or be the caller).
    void Flush(Deadline deadline) noexcept;

    Stream& GetStream() noexcept { return *stream_; }

    // The ring the peer offered, once a reader met its offer (a control reply
    // of a version both speak); false until then.
    bool RingOffered(Ring::Offer& offer) noexcept;

    // What ReadWhileIdle did.
    enum class IdleRead {
        Read,    // what the stream held is taken (or there was nothing): watch it again
        Led,     // a request leads the reads; it says when the stream is to be watched again
        Broken,  // the peer hung up or broke the protocol: the connection is done
    };
    // Delivery thread, when a watched stream is readable: unless a request
    // leads the reads, reads what the stream holds now, as the leader, so
    // that an offer is seen (and a hang-up marks the connection broken) on a
    // connection that only posts.
    IdleRead ReadWhileIdle() noexcept;
    // True once after ReadWhileIdle found a leader: the stream is due to be
    // watched again, now that this leader is done.
    bool TakeReadWanted() noexcept;
    // The version to accept, once: true when a ring of a version both speak
    // was offered and not yet accepted.
    bool TakeRingToAccept(std::uint32_t& version) noexcept;
    // The accept taken did not go (no turn came): it is to be sent again.
    void ReturnRingToAccept() noexcept;
    // Once the peer attached the ring it made: writes the switch on the
    // stream, after which posts may go through the ring. Nothing to do
    // (Ok) before the attach came or after the switch; a switch that found no
    // turn by the deadline (Timeout) is kept for the next call.
    WriteOutcome SwitchToRing(Deadline deadline, WriterKind kind) noexcept;
    bool RingLive() const noexcept;
    // A ring accept or switch that found no turn free at once (the delivery
    // thread does not wait for one): true when a writer holds the turn, which
    // then sends it as it leaves (TakeRingControlDue after its write); false
    // when the turn came free meanwhile, so that the caller tries again.
    bool LeaveRingControl() noexcept;
    // The same left to the connection's next writer; taken once.
    void MarkRingControlDue() noexcept { ringControlDue_.store(true, std::memory_order_release); }
    bool TakeRingControlDue() noexcept
    {
        return ringControlDue_.load(std::memory_order_relaxed) &&
               ringControlDue_.exchange(false, std::memory_order_acq_rel);
    }
    // A post into the live ring when it fits there whole now; false when it
    // must take Write (no ring, no room, a larger body, a broken connection).
    bool PutNow(const OutgoingFrame& frame) noexcept;

    bool IsBroken() const noexcept { return broken_.load(std::memory_order_acquire); }
    void MarkBroken() noexcept { broken_.store(true, std::memory_order_release); }

    // One request's wait for its reply, made before the request is written.
    // Each attempt at a request has its own, and its destructor withdraws it
    // from the connection whatever happened, so no reader can reach it later.
    class ReplyWait {
    public:
        ReplyWait(OutboundConnection& connection, std::uint64_t id) noexcept;
        ~ReplyWait();
        ReplyWait(const ReplyWait&) = delete;
        ReplyWait& operator=(const ReplyWait&) = delete;

        // Waits for the reply until the deadline. True with reply holding the
        // answer, its data from new[] (an empty answer too) for the caller.
        bool Await(TagIPCMessageItem& reply, Deadline deadline) noexcept;

    private:
        friend class OutboundConnection;

        OutboundConnection& connection_;
        const std::uint64_t id_;
        ReplyWait* next_ = nullptr;  // the connection's list of waits, under readMutex_
        ReplyWait* prev_ = nullptr;
        bool linked_ = false;
        bool done_ = false;  // set by the leader that saw the reply or the failure
        bool ok_ = false;
        TagIPCMessageItem item_;  // on ok_: the answer, until handed out
    };

    // The producer's side of the ring: the region the peer made, its
    // doorbell (rung when it said it sleeps) and ours (rung by it when we
    // wait for room).
    struct ProducerRing {
        ProducerRing(Ring::SharedRegion madeRegion, Ring::Doorbell theirs, Ring::Doorbell ours, Ring::RingView view,
                     std::size_t largestRecord) noexcept;
        Ring::SharedRegion region;
        Ring::Doorbell consumerBell;
        Ring::Doorbell producerBell;
        Ring::RingProducer writer;
        std::size_t wholeLimit;     // the largest body that goes in one record
        std::size_t populated = 0;  // the region's first bytes whose pages are made (first lap), under writeMutex_
    };

private:
    // Who has the turn to write on the stream, under writeMutex_.
    enum class Turn : unsigned char {
        Free,       // nobody: the next frame is written at once by its own caller
        Own,        // a writer sends its frame behind what was queued before it; posts queue
                    // behind it, outside the room kept for the frame's rest (reserved_)
        OwnAlone,   // the same for a frame whose rest cannot be queued (too large, or no room
                    // was had): posts wait, as it may yet be cut short and take the stream with it
        Closing,    // that frame is out; its writer sends what was queued meanwhile, once, and
                    // posts wait for a turn of their own, so that this ends
        Flushing,   // the client goes: its last flush sends what is queued
        HandedOff,  // the delivery thread sends what is queued as the stream takes it; a writer
                    // may take the turn back while it is not in a write
    };

    // Write side, under writeMutex_.
    bool AwaitTurn(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame, Deadline deadline, WriterKind kind,
                   IoStatus& status) noexcept;
    bool MayTakeOver(WriterKind kind, bool request) const noexcept;
    bool QueueBehind(const OutgoingFrame& frame) noexcept;
    WriteOutcome SendOwnFrame(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame, Deadline deadline,
                              WriterKind kind) noexcept;
    IoStatus WriteQueueAndFrame(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame, std::size_t& sent,
                                std::size_t& queuedAhead, Deadline until) noexcept;
    bool QueueRest(const OutgoingFrame& frame, std::size_t sent, std::size_t queuedAhead) noexcept;
    WriteOutcome CloseTurn(std::unique_lock<std::mutex>& lock, IoStatus lastWrite, Deadline until) noexcept;
    WriteOutcome Finish(IoStatus status) noexcept;  // ends the turn, handing on what is queued
    IoStatus WriteUnlocked(std::unique_lock<std::mutex>& lock, const ConstBuffer* parts, std::size_t count,
                           std::size_t& written, Deadline until) noexcept;
    IoStatus WriteQueue(std::unique_lock<std::mutex>& lock, Deadline until) noexcept;
    // Takes the turn and sends frame; countedAt, when given, receives the
    // count of frames in the stream's order with it.
    WriteOutcome WriteOnStream(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame, Deadline deadline,
                               WriterKind kind, std::uint64_t* countedAt = nullptr) noexcept;
    // A post through the ring: false when it goes on the stream instead.
    bool PutInRing(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame, Deadline deadline,
                   IoStatus& status) noexcept;
    // In the ring's first lap: the pages the next `bytes` of records go to.
    void MakePagesAhead(ProducerRing& ring, std::size_t bytes) noexcept;

    // Read side, under readMutex_.
    void Link(ReplyWait& wait) noexcept;
    void Unlink(ReplyWait& wait) noexcept;
    void TakeFrames() noexcept;                                // leader
    void TakeRead(IoStatus status, std::size_t got) noexcept;  // leader, after its read
    void TakeControl(const FrameHeader& header, const unsigned char* body) noexcept;
    void TakeAttach(const FrameHeader& header, const unsigned char* body) noexcept;
    void FailAll() noexcept;

    StreamPtr stream_;
    std::atomic<bool> broken_{false};

    std::mutex writeMutex_;
    std::condition_variable writeProgress_;  // the turn came free, or room in the queue
    Turn turn_ = Turn::Free;
    // The turn's holder is in a write with the lock released: the queue's
    // front is being sent, so bytes are only added behind it, and the turn
    // cannot be taken back.
    bool inWrite_ = false;
    std::size_t reserved_ = 0;         // Own: queue room kept for the rest of the frame
    std::size_t controlWaiting_ = 0;   // control frames waiting for a turn: the next free one is theirs
    Clock::time_point handedOffAt_{};  // HandedOff: since then, or since the delivery thread last wrote
    SendQueue queue_;
    // Frames that entered the stream's order (taken a turn, or queued); the
    // count at the switch; the live ring, once the switch is out.
    std::uint64_t committed_ = 0;
    std::uint64_t switchAt_ = 0;
    std::uint64_t streamPosts_ = 0;  // posts that tried the stream, counted up to Ring::kOfferAfterPosts
    std::unique_ptr<ProducerRing> ring_;
    std::atomic<bool> ringLive_{false};
    std::atomic<bool> ringControlDue_{false};
    bool ringBusy_ = false;  // a body goes in fragments, waiting for room: others use the stream

    std::mutex readMutex_;
    std::condition_variable readTurn_;
    bool leading_ = false;
    ReplyWait* waiting_ = nullptr;
    bool ringOffered_ = false;
    bool ringAccepted_ = false;
    bool readWanted_ = false;  // ReadWhileIdle found a leader
    bool ringAttached_ = false;
    std::uint32_t ringVersion_ = 0;  // accepted
    Ring::Offer ringOffer_;
    std::unique_ptr<ProducerRing> attachedRing_;  // adopted, not yet switched to
    // Touched only by the current leader.
    ByteBuffer buffer_;
    std::size_t needed_ = kFrameHeaderSize;
};

}  // namespace VeltrosaIPC
