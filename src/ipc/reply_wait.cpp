// The read side of an outbound connection: waits for replies, and the leader
// that reads for all of them.
#include "outbound_connection.h"

#include <cstring>
#include <new>

namespace VeltrosaIPC {

OutboundConnection::ReplyWait::ReplyWait(OutboundConnection& connection, std::uint64_t id) noexcept
    : connection_(connection), id_(id)
{
    std::lock_guard<std::mutex> lock(connection_.readMutex_);
    if (connection_.IsBroken()) {
        done_ = true;  // no reply can come on it
        return;
    }
    connection_.Link(*this);
}

OutboundConnection::ReplyWait::~ReplyWait()
{
    {
        std::lock_guard<std::mutex> lock(connection_.readMutex_);
        if (linked_) {
            connection_.Unlink(*this);
        }
    }
    if (ok_) {
        delete[] item_.data;  // an answer nobody took
    }
}

bool OutboundConnection::ReplyWait::Await(TagIPCMessageItem& reply, Deadline deadline) noexcept
{
    OutboundConnection& connection = connection_;
    std::unique_lock<std::mutex> lock(connection.readMutex_);
    for (;;) {
        if (done_) {
            if (!ok_) {
                return false;
            }
            reply = item_;
            ok_ = false;  // handed out
            return true;
        }
        if (Clock::now() >= deadline) {
            connection.Unlink(*this);
            done_ = true;
            return false;
        }
        if (connection.leading_) {
            connection.readTurn_.wait_until(lock, deadline);
            continue;
        }

        connection.leading_ = true;
        lock.unlock();
        std::size_t got = 0;
        IoStatus status = IoStatus::Failed;
        try {
            connection.buffer_.Reserve(connection.needed_);
            status = ReadSome(*connection.stream_, connection.buffer_.end(), connection.buffer_.Room(), got, deadline);
        } catch (const std::bad_alloc&) {
            status = IoStatus::Failed;
        }
        lock.lock();
        connection.leading_ = false;
        connection.TakeRead(status, got);
        // Either a follower's reply came, or one of them has to lead now.
        connection.readTurn_.notify_all();
    }
}

void OutboundConnection::TakeRead(IoStatus status, std::size_t got) noexcept
{
    if (status == IoStatus::Ok) {
        buffer_.Commit(got);
        TakeFrames();
    } else if (status != IoStatus::Timeout) {
        MarkBroken();
        FailAll();
    }
}

OutboundConnection::IdleRead OutboundConnection::ReadWhileIdle() noexcept
{
    std::unique_lock<std::mutex> lock(readMutex_);
    if (IsBroken()) {
        return IdleRead::Broken;
    }
    if (leading_) {
        readWanted_ = true;
        return IdleRead::Led;
    }
    leading_ = true;
    lock.unlock();
    std::size_t got = 0;
    IoStatus status = IoStatus::Failed;
    try {
        buffer_.Reserve(needed_);
        status = ReadSome(*stream_, buffer_.end(), buffer_.Room(), got, kNoWait);
    } catch (const std::bad_alloc&) {
        status = IoStatus::Failed;
    }
    lock.lock();
    leading_ = false;
    TakeRead(status, got);
    // A request that came meanwhile waits for the turn to lead.
    readTurn_.notify_all();
    return IsBroken() ? IdleRead::Broken : IdleRead::Read;
}

bool OutboundConnection::TakeReadWanted() noexcept
{
    std::lock_guard<std::mutex> lock(readMutex_);
    const bool wanted = readWanted_ && !leading_;
    if (wanted) {
        readWanted_ = false;
    }
    return wanted;
}

void OutboundConnection::ReturnRingToAccept() noexcept
{
    std::lock_guard<std::mutex> lock(readMutex_);
    ringAccepted_ = false;
}

bool OutboundConnection::TakeRingToAccept(std::uint32_t& version) noexcept
{
    std::lock_guard<std::mutex> lock(readMutex_);
    if (!ringOffered_ || ringAccepted_ || IsBroken()) {
        return false;
    }
    ringAccepted_ = true;
    version = Ring::AgreedVersion(ringOffer_);
    ringVersion_ = version;
    return true;
}

void OutboundConnection::Link(ReplyWait& wait) noexcept
{
    wait.prev_ = nullptr;
    wait.next_ = waiting_;
    if (waiting_ != nullptr) {
        waiting_->prev_ = &wait;
    }
    waiting_ = &wait;
    wait.linked_ = true;
}

void OutboundConnection::Unlink(ReplyWait& wait) noexcept
{
    if (!wait.linked_) {
        return;
    }
    if (wait.prev_ != nullptr) {
        wait.prev_->next_ = wait.next_;
    } else {
        waiting_ = wait.next_;
    }
    if (wait.next_ != nullptr) {
        wait.next_->prev_ = wait.prev_;
    }
    wait.prev_ = wait.next_ = nullptr;
    wait.linked_ = false;
}

void OutboundConnection::TakeFrames() noexcept
{
    std::size_t offset = 0;
    for (;;) {
        const DecodeResult result = DecodeFrame(buffer_.data() + offset, buffer_.size() - offset);
        if (result.status == DecodeResult::Status::NeedMore) {
            needed_ = result.needed;
            break;
        }
        // Only replies travel this way; anything else means the peer is not
        // speaking our protocol.
        if (result.status == DecodeResult::Status::Malformed || result.header.kind != FrameKind::Reply) {
            buffer_.Clear();
            needed_ = kFrameHeaderSize;
            MarkBroken();
            FailAll();
            return;
        }
        if (Ring::IsControlReply(result.header)) {
            // No request has correlation ID 0: a peer's word about rings.
            TakeControl(result.header, buffer_.data() + offset + kFrameHeaderSize);
            offset += result.frameSize;
            continue;
        }
        ReplyWait* wait = waiting_;
        while (wait != nullptr && wait->id_ != result.header.correlationId) {
            wait = wait->next_;
        }
        if (wait != nullptr) {
            Unlink(*wait);
            wait->done_ = true;
            wait->item_ = result.header.item;
            // An empty answer gets a buffer too, so that a caller can tell it
            // from no answer at all.
            const auto length = static_cast<std::size_t>(result.header.item.dataLen);
            wait->item_.data = new (std::nothrow) char[length];
            if (wait->item_.data != nullptr) {
                std::memcpy(wait->item_.data, buffer_.data() + offset + kFrameHeaderSize, length);
            }
            wait->ok_ = wait->item_.data != nullptr;
        }
        // else: a late reply whose caller gave up; dropped.
        offset += result.frameSize;
    }
    buffer_.Consume(offset);
}

// The first offer of a version both speak is kept; a later one, a malformed
// one and a control message of a later version are dropped, as a peer of an
// earlier version drops them all: the connection stays on the socket.
void OutboundConnection::TakeControl(const FrameHeader& header, const unsigned char* body) noexcept
{
    if (header.item.msgId == static_cast<std::int32_t>(Ring::ControlMessage::Attach)) {
        TakeAttach(header, body);
        return;
    }
    Ring::Offer offer;
    if (ringOffered_ || header.item.msgId != static_cast<std::int32_t>(Ring::ControlMessage::Offer) ||
        !Ring::DecodeOffer(body, static_cast<std::size_t>(header.item.dataLen), offer) ||
        Ring::AgreedVersion(offer) == 0) {
        return;
    }
    ringOffer_ = offer;
    ringOffered_ = true;
}

// The ring the peer made for the version we accepted, with the objects that
// came with the attach's bytes: checked and mapped here, switched to by the
// next SwitchToRing. An attach we did not ask for, or a ring that is not what
// was offered, leaves the connection on the stream (and what came with it is
// closed).
void OutboundConnection::TakeAttach(const FrameHeader& header, const unsigned char* body) noexcept
{
    Ring::Attach attach;
    if (!ringAccepted_ || ringAttached_ ||
        !Ring::DecodeAttach(body, static_cast<std::size_t>(header.item.dataLen), ringOffer_, ringVersion_, attach)) {
        (void)TakeObjects(*stream_, nullptr, 0, nullptr);
        return;
    }
    ringAttached_ = true;
    const std::uint64_t tokens[] = {attach.regionToken, attach.consumerBellToken, attach.producerBellToken};
    std::intptr_t objects[3] = {};
    if (!TakeObjects(*stream_, tokens, 3, objects)) {
        return;
    }
    Ring::SeamError error = Ring::SeamError::None;
    Ring::SharedRegion region = Ring::SharedRegion::Adopt(objects[0], Ring::RegionSize(attach.capacity), error);
    Ring::Doorbell consumerBell = Ring::Doorbell::Adopt(objects[1], error);
    Ring::Doorbell producerBell = Ring::Doorbell::Adopt(objects[2], error);
    Ring::RingView view;
    if (!region || !consumerBell || !producerBell || !Ring::RingView::Attach(region.Base(), region.size(), view) ||
        view.Capacity() != attach.capacity) {
        return;
    }
    attachedRing_.reset(new (std::nothrow)
                            ProducerRing(std::move(region), std::move(consumerBell), std::move(producerBell), view,
                                         kFrameHeaderSize + attach.largestBody));
}

bool OutboundConnection::RingOffered(Ring::Offer& offer) noexcept
{
    std::lock_guard<std::mutex> lock(readMutex_);
    if (ringOffered_) {
        offer = ringOffer_;
    }
    return ringOffered_;
}

void OutboundConnection::FailAll() noexcept
{
    while (waiting_ != nullptr) {
        ReplyWait& wait = *waiting_;
        Unlink(wait);
        wait.done_ = true;
        wait.ok_ = false;
    }
}

}  // namespace VeltrosaIPC
