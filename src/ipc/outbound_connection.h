// One cached connection to a peer's endpoint.
//
// Writers take the write lock for a whole frame, so frames never interleave.
// Callers waiting for replies share the read side leader/follower style: one
// of them (the leader) reads and decodes, hands every reply to the caller that
// waits for its correlation id, and discards replies nobody waits for any more
// (late ones). A partial frame stays in the buffer for the next leader. Every
// reply is read on a caller's own thread; no other thread is involved.
#pragma once

#include "byte_buffer.h"
#include "frame.h"
#include "transport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ipcmsg {

// A caller's wait for one reply.
struct PendingReply {
    std::uint64_t id = 0;
    bool done = false;  // set by the leader that saw the reply or the failure
    bool ok = false;
    TagIPCMessageItem item;  // on ok: the answer, data from new[] (null when empty)
};

class OutboundConnection {
public:
    explicit OutboundConnection(StreamPtr stream) noexcept;
    ~OutboundConnection();
    OutboundConnection(const OutboundConnection&) = delete;
    OutboundConnection& operator=(const OutboundConnection&) = delete;

    // Writes one frame before the deadline. Anything but Ok leaves the
    // connection broken.
    IoStatus write(FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item, BodyEnd end,
                   Deadline deadline) noexcept;

    // Registers pending before its request is written, so that no reply can
    // come before anyone waits for it.
    bool expect(PendingReply& pending) noexcept;
    // Withdraws pending when its request could not be written.
    void cancel(PendingReply& pending) noexcept;
    // Waits for the reply to pending until the deadline; pending is withdrawn
    // in every case. True with pending.item holding the answer.
    bool await(PendingReply& pending, Deadline deadline) noexcept;

    // Delivery thread, after ClientCore::flushWhenWritable(this): writes what
    // the stream takes now of what is queued on this connection, without
    // waiting. True while bytes stay queued: the delivery thread then calls it
    // again at the stream's next writability.
    bool flushQueued() noexcept;
    Stream& stream() noexcept { return *stream_; }

    bool isBroken() const noexcept { return broken_.load(std::memory_order_acquire); }
    void markBroken() noexcept { broken_.store(true, std::memory_order_release); }

private:
    void takeFrames() noexcept;  // leader, under readMutex_
    void failAll() noexcept;     // under readMutex_

    StreamPtr stream_;
    std::atomic<bool> broken_{false};
    // The write lock, held for one whole frame. Waiting for it counts against
    // the caller's deadline. (Not a std::timed_mutex: ThreadSanitizer does not
    // see its clock-based lock and reports every unlock.)
    std::mutex writeGate_;
    std::condition_variable writeFree_;
    bool writing_ = false;

    std::mutex readMutex_;
    std::condition_variable readTurn_;
    bool leading_ = false;
    std::unordered_map<std::uint64_t, PendingReply*> waiting_;
    // Touched only by the current leader.
    ByteBuffer buffer_;
    std::size_t needed_ = kFrameHeaderSize;
};

}  // namespace ipcmsg
