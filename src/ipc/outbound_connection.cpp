#include "outbound_connection.h"

#include "frame_io.h"

#include <cstring>
#include <new>
#include <utility>

namespace ipcmsg {

OutboundConnection::OutboundConnection(StreamPtr stream) noexcept : stream_(std::move(stream)) {}

OutboundConnection::~OutboundConnection() = default;

IoStatus OutboundConnection::write(FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item,
                                   BodyEnd end, Deadline deadline) noexcept
{
    {
        std::unique_lock<std::mutex> lock(writeGate_);
        if (!writeFree_.wait_until(lock, deadline, [this] { return !writing_; })) {
            return IoStatus::Timeout;
        }
        writing_ = true;
    }
    IoStatus status = IoStatus::Closed;
    // A frame cut short by an earlier writer has desynchronised the stream.
    if (!isBroken()) {
        status = writeFrame(*stream_, kind, correlationId, item, end, deadline);
        if (status != IoStatus::Ok) {
            markBroken();
        }
    }
    {
        std::lock_guard<std::mutex> lock(writeGate_);
        writing_ = false;
    }
    writeFree_.notify_one();
    return status;
}

bool OutboundConnection::flushQueued() noexcept
{
    return false;  // every write completes within its caller's call: nothing is ever queued
}

bool OutboundConnection::expect(PendingReply& pending) noexcept
{
    try {
        std::lock_guard<std::mutex> lock(readMutex_);
        waiting_[pending.id] = &pending;
        return true;
    } catch (...) {
        return false;
    }
}

void OutboundConnection::cancel(PendingReply& pending) noexcept
{
    std::lock_guard<std::mutex> lock(readMutex_);
    waiting_.erase(pending.id);
}

bool OutboundConnection::await(PendingReply& pending, Deadline deadline) noexcept
{
    std::unique_lock<std::mutex> lock(readMutex_);
    for (;;) {
        if (pending.done) {
            return pending.ok;  // the leader that finished it also withdrew it
        }
        if (Clock::now() >= deadline) {
            waiting_.erase(pending.id);
            return false;
        }
        if (leading_) {
            readTurn_.wait_until(lock, deadline);
            continue;
        }

        leading_ = true;
        lock.unlock();
        std::size_t got = 0;
        IoStatus status = IoStatus::Failed;
        try {
            buffer_.reserve(needed_);
            status = readSome(*stream_, buffer_.end(), buffer_.room(), got, deadline);
        } catch (const std::bad_alloc&) {
            status = IoStatus::Failed;
        }
        lock.lock();
        leading_ = false;
        if (status == IoStatus::Ok) {
            buffer_.commit(got);
            takeFrames();
        } else if (status != IoStatus::Timeout) {
            markBroken();
            failAll();
        }
        // Either a follower's reply came, or one of them has to lead now.
        readTurn_.notify_all();
    }
}

void OutboundConnection::takeFrames() noexcept
{
    std::size_t offset = 0;
    for (;;) {
        const DecodeResult result = decodeFrame(buffer_.data() + offset, buffer_.size() - offset);
        if (result.status == DecodeResult::Status::NeedMore) {
            needed_ = result.needed;
            break;
        }
        // Only replies travel this way; anything else means the peer is not
        // speaking our protocol.
        if (result.status == DecodeResult::Status::Malformed || result.header.kind != FrameKind::Reply) {
            buffer_.clear();
            needed_ = kFrameHeaderSize;
            markBroken();
            failAll();
            return;
        }
        auto found = waiting_.find(result.header.correlationId);
        if (found != waiting_.end()) {
            PendingReply& pending = *found->second;
            waiting_.erase(found);
            pending.done = true;
            pending.item = result.header.item;
            // An empty answer gets a buffer too, so that a caller can tell it
            // from no answer at all.
            const auto length = static_cast<std::size_t>(result.header.item.dataLen);
            pending.item.data = new (std::nothrow) char[length];
            if (pending.item.data != nullptr) {
                std::memcpy(pending.item.data, buffer_.data() + offset + kFrameHeaderSize, length);
            }
            pending.ok = pending.item.data != nullptr;
        }
        // else: a late reply whose caller gave up; dropped.
        offset += result.frameSize;
    }
    buffer_.consume(offset);
}

void OutboundConnection::failAll() noexcept
{
    for (auto& entry : waiting_) {
        entry.second->done = true;
        entry.second->ok = false;
    }
    waiting_.clear();
}

}  // namespace ipcmsg
