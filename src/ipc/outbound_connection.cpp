// The write side of an outbound connection: the writer's turn, the queue, and
// the hand-off to the delivery thread.
#include "outbound_connection.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace VeltrosaIPC {
namespace {

// Writes of the delivery thread per writability, so that posts queued as fast
// as it sends cannot keep it from delivering.
constexpr int kFlushRounds = 4;

bool StreamLost(IoStatus status) noexcept
{
    return status == IoStatus::Closed || status == IoStatus::Failed;
}

}  // namespace

OutboundConnection::OutboundConnection(StreamPtr stream) noexcept : stream_(std::move(stream)) {}

OutboundConnection::~OutboundConnection() = default;

WriteOutcome OutboundConnection::Write(const OutgoingFrame& frame, Deadline deadline, WriterKind kind) noexcept
{
    std::unique_lock<std::mutex> lock(writeMutex_);
    IoStatus status = IoStatus::Ok;
    if (ring_ != nullptr && frame.Kind() == FrameKind::Post && PutInRing(lock, frame, deadline, status)) {
        return {status, false};
    }
    return WriteOnStream(lock, frame, deadline, kind);
}

WriteOutcome OutboundConnection::WriteOnStream(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame,
                                               Deadline deadline, WriterKind kind, std::uint64_t* countedAt) noexcept
{
    IoStatus status = IoStatus::Ok;
    WriteOutcome outcome{status, false};
    if (AwaitTurn(lock, frame, deadline, kind, status)) {
        ++committed_;
        if (countedAt != nullptr) {
            *countedAt = committed_;
        }
        // Room for the rest of our frame, should the stream not take all of it;
        // a frame too large to queue keeps others from queuing behind it.
        const bool queueable = frame.size() <= kLargestQueued;
        turn_ = queueable ? Turn::Own : Turn::OwnAlone;
        reserved_ = queueable ? frame.size() : 0;
        outcome = SendOwnFrame(lock, frame, deadline, kind);
    } else {
        outcome.status = status;  // queued, or no turn came
    }
    // The peer offers a ring only once it delivered this many posts; one that
    // found no turn may come again, and watching early costs nothing.
    if (frame.Kind() == FrameKind::Post && streamPosts_ < Ring::kOfferAfterPosts) {
        outcome.watchReads = ++streamPosts_ == Ring::kOfferAfterPosts;
    }
    return outcome;
}

bool OutboundConnection::PutNow(const OutgoingFrame& frame) noexcept
{
    std::unique_lock<std::mutex> lock(writeMutex_);
    if (ring_ == nullptr || frame.Kind() != FrameKind::Post || frame.size() > ring_->wholeLimit) {
        return false;
    }
    IoStatus status = IoStatus::Failed;
    return PutInRing(lock, frame, Deadline::min(), status) && status == IoStatus::Ok;
}

// The record is the post's frame with the stream count in its correlation ID
// field. A body that takes one record goes in whole when it fits now, else on
// the stream; a larger one goes in fragments as room comes, within the
// deadline, while other posts take the stream.
bool OutboundConnection::PutInRing(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame, Deadline deadline,
                                   IoStatus& status) noexcept
{
    // While a writer's own frame is on its way, whether it goes out at all
    // is open: a record stamped behind it could wait for a frame that never
    // comes. Posts queue behind it on the stream meanwhile.
    if (ringBusy_ || IsBroken() || turn_ == Turn::Own || turn_ == Turn::OwnAlone) {
        return false;
    }
    ConstBuffer parts[3];
    const std::size_t count = frame.PartsFrom(0, parts);
    unsigned char header[kFrameHeaderSize];
    std::memcpy(header, parts[0].data, sizeof header);
    const std::uint64_t stamp = committed_ - switchAt_;
    for (int i = 0; i < 8; ++i) {
        header[kCorrelationOffset + i] = static_cast<unsigned char>(stamp >> (8 * i));
    }
    Ring::RingProducer::Piece pieces[3] = {{header, sizeof header}, {nullptr, 0}, {nullptr, 0}};
    for (std::size_t i = 1; i < count; ++i) {
        pieces[i] = {parts[i].data, parts[i].size};
    }
    ProducerRing& ring = *ring_;
    MakePagesAhead(ring, frame.size());
    std::size_t done = 0;
    Ring::RingProducer::Result result = ring.writer.Put(pieces, count, done);
    bool wake = result.wakeConsumer;
    // A body in fragments waits for room, also for its first: on the socket
    // it would wait for the peer just the same, and copy twice more.
    const bool fragmented = frame.size() > ring.wholeLimit;
    if (result.status == Ring::RingProducer::Status::Full && (done != 0 || fragmented)) {
        ringBusy_ = true;
        // A flag set anew is trusted only kRecheckAfter later (byte_ring.cpp):
        // the first wait after it is that short, and the flag stays set
        // across a wait that ran out, so that the next wait is not.
        bool freshFlag = true;
        while (result.status == Ring::RingProducer::Status::Full && !IsBroken()) {
            if (ring.writer.PrepareToWait()) {
                if (wake) {
                    wake = false;
                    (void)ring.consumerBell.Ring();  // what is in must be read for room to come
                }
                lock.unlock();
                const Deadline until = freshFlag ? std::min(deadline, Clock::now() + Ring::kRecheckAfter) : deadline;
                const Ring::Doorbell::WaitEnd end = ring.producerBell.Wait(until);
                lock.lock();
                if (end == Ring::Doorbell::WaitEnd::Failed || Clock::now() >= deadline) {
                    break;
                }
                freshFlag = end == Ring::Doorbell::WaitEnd::Rung;  // the consumer took the flag to ring
            } else {
                freshFlag = true;  // space came: the flag was taken back
            }
            result = ring.writer.Put(pieces, count, done);
            wake = wake || result.wakeConsumer;
        }
        ring.writer.StopWaiting();
        ringBusy_ = false;
    }
    if (wake) {
        (void)ring.consumerBell.Ring();
    }
    switch (result.status) {
    case Ring::RingProducer::Status::Done:
        status = IoStatus::Ok;
        return true;
    case Ring::RingProducer::Status::TooLarge:
        return false;
    case Ring::RingProducer::Status::Full:
        if (done == 0 && !fragmented) {
            return false;  // no room for it now: the stream takes it
        }
        if (done == 0) {
            status = IoStatus::Timeout;  // no room came in time; nothing of it went in
            return true;
        }
        // A body cut short in the ring leaves a ring that cannot carry another.
        MarkBroken();
        status = IoStatus::Timeout;
        return true;
    case Ring::RingProducer::Status::Broken:
        break;
    }
    MarkBroken();
    status = IoStatus::Closed;
    return true;
}

// In the ring's first lap, the pages the next records go to are made before
// they are written, kRingPagesAtOnce at a time and half of that ahead: a
// fault every 4 KiB of records were the slowest posts of a sparse stream.
// Once the ring wrapped every page has been written.
void OutboundConnection::MakePagesAhead(ProducerRing& ring, std::size_t bytes) noexcept
{
    const std::size_t size = ring.region.size();
    if (ring.populated >= size) {
        return;
    }
    const std::uint64_t written = ring.writer.Written();
    if (written >= ring.writer.Capacity()) {
        ring.populated = size;
        return;
    }
    const std::uint64_t wanted = Ring::kRingDataOffset + written + bytes + kRingPagesAtOnce / 2;
    while (ring.populated < size && ring.populated < wanted) {
        ring.region.Populate(ring.populated, kRingPagesAtOnce);
        ring.populated += kRingPagesAtOnce;
    }
}

// True once the turn is ours. False when the frame went into the queue behind
// the writer at work (status Ok), the connection broke (Closed) or the
// deadline passed (Timeout).
bool OutboundConnection::AwaitTurn(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame, Deadline deadline,
                                   WriterKind kind, IoStatus& status) noexcept
{
    const bool request = frame.Kind() == FrameKind::Request;
    const bool control = frame.Kind() == FrameKind::Control;
    // Ring control waits for a turn too: the switch must know where it went.
    const bool mayQueue =
        frame.size() <= kLargestQueued && frame.Kind() == FrameKind::Post && kind != WriterKind::DeliveryThread;
    // A thread posting back to back takes every turn that comes free before
    // a woken waiter gets the lock: the ring's accept and switch waited for
    // tens of milliseconds behind 1 MiB posts. While one of them waits, the
    // next turn is theirs.
    bool counted = false;
    const auto done = [&](bool taken) {
        if (counted) {
            --controlWaiting_;
            if (!taken) {
                writeProgress_.notify_all();  // those that yielded to us
            }
        }
        return taken;
    };
    for (;;) {
        if (IsBroken()) {
            status = IoStatus::Closed;
            return done(false);
        }
        const bool yields = !control && controlWaiting_ != 0;
        if (!yields && (turn_ == Turn::Free || (turn_ == Turn::HandedOff && MayTakeOver(kind, request)))) {
            return done(true);
        }
        // Someone else sends: behind what it sends, in wire order.
        if (mayQueue && turn_ != Turn::Free && QueueBehind(frame)) {
            status = IoStatus::Ok;
            return done(false);
        }
        if (control && !counted) {
            counted = true;
            ++controlWaiting_;
        }
        // A hand-off the delivery thread has not taken up is taken back after
        // a while; while it sends, its progress wakes us.
        Deadline until = deadline;
        if (turn_ == Turn::HandedOff && !inWrite_ && handedOffAt_ + kHandOffPatience < until) {
            until = handedOffAt_ + kHandOffPatience;
        }
        if (writeProgress_.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= deadline) {
            status = IoStatus::Timeout;
            return done(false);
        }
    }
}

bool OutboundConnection::MayTakeOver(WriterKind kind, bool request) const noexcept
{
    if (inWrite_) {
        return false;  // the delivery thread is writing right now
    }
    // Only a caller that may itself hand on waits a while for the delivery
    // thread; anyone else sends at once what was handed to it.
    return request || kind != WriterKind::Caller || Clock::now() - handedOffAt_ >= kHandOffPatience;
}

bool OutboundConnection::QueueBehind(const OutgoingFrame& frame) noexcept
{
    if (turn_ == Turn::OwnAlone || turn_ == Turn::Closing) {
        return false;
    }
    ConstBuffer parts[3];
    const std::size_t count = frame.PartsFrom(0, parts);
    if (!queue_.Fits(frame.size() + reserved_, !inWrite_) || !queue_.Append(parts, count, frame.size(), !inWrite_)) {
        return false;
    }
    ++committed_;
    return true;
}

// With the turn: sends our frame behind what was queued, until it is out, its
// rest queued, or the connection is given up.
WriteOutcome OutboundConnection::SendOwnFrame(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame,
                                              Deadline deadline, WriterKind kind) noexcept
{
    // A post of a caller that may hand on stops when the stream is full; a
    // request waits until it is out, as its answer cannot come before. Either
    // sends what was queued meanwhile without waiting, as the delivery thread
    // takes up the rest. Anyone else waits, its own frame and that rest alike,
    // and so does a post whose rest finds no room in the queue.
    Deadline until = kind == WriterKind::Caller && frame.Kind() != FrameKind::Request ? kNoWait : deadline;
    std::size_t sent = 0;
    for (;;) {
        std::size_t queuedAhead = 0;
        const IoStatus status = WriteQueueAndFrame(lock, frame, sent, queuedAhead, until);
        if (StreamLost(status)) {
            MarkBroken();
            return Finish(sent == frame.size() ? IoStatus::Ok : status);
        }
        if (sent == frame.size()) {
            return CloseTurn(lock, status, kind == WriterKind::Caller ? kNoWait : deadline);
        }
        if (status == IoStatus::Ok) {
            continue;  // cannot be: all that was given went out
        }
        // The stream is full (a writer that stops then), or the deadline passed.
        if (QueueRest(frame, sent, queuedAhead)) {
            return Finish(IoStatus::Ok);
        }
        if (until != deadline) {
            until = deadline;  // no room for the rest: wait for the stream within the write
            continue;
        }
        // A frame cut short leaves a stream that cannot carry another; one
        // that never went out leaves the stream's order (no ring record was
        // stamped meanwhile, PutInRing).
        if (sent != 0) {
            MarkBroken();
        } else {
            --committed_;
        }
        return Finish(IoStatus::Timeout);
    }
}

// One write of what is queued, then our frame from `sent` on. Advances sent by
// what of the frame went out; queuedAhead is what stays queued of the bytes
// that were to go before it.
IoStatus OutboundConnection::WriteQueueAndFrame(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame,
                                                std::size_t& sent, std::size_t& queuedAhead, Deadline until) noexcept
{
    queue_.Compact();
    const std::size_t queued = queue_.size();
    ConstBuffer parts[4];
    std::size_t count = 0;
    if (queued != 0) {
        parts[count++] = {queue_.data(), queued};
    }
    count += frame.PartsFrom(sent, parts + count);
    std::size_t written = 0;
    const IoStatus status = WriteUnlocked(lock, parts, count, written, until);
    const std::size_t fromQueue = written < queued ? written : queued;
    queue_.Consume(fromQueue);
    sent += written - fromQueue;
    queuedAhead = queued - fromQueue;
    writeProgress_.notify_all();
    return status;
}

// Puts the rest of our frame behind the queued bytes that were to go before
// it, ahead of those queued since, in the room kept for it. False when it may
// not go there or found no room: then nothing may queue behind it either.
bool OutboundConnection::QueueRest(const OutgoingFrame& frame, std::size_t sent, std::size_t queuedAhead) noexcept
{
    if (turn_ != Turn::Own) {
        return false;
    }
    ConstBuffer rest[3];
    const std::size_t count = frame.PartsFrom(sent, rest);
    reserved_ = 0;
    if (queue_.Insert(queuedAhead, rest, count, frame.size() - sent, true)) {
        return true;
    }
    turn_ = Turn::OwnAlone;
    return false;
}

// Our frame is out: what was queued meanwhile goes once more (when the stream
// took all so far), with the queue closed so that this ends.
WriteOutcome OutboundConnection::CloseTurn(std::unique_lock<std::mutex>& lock, IoStatus lastWrite,
                                           Deadline until) noexcept
{
    if (lastWrite == IoStatus::Ok && !queue_.empty()) {
        turn_ = Turn::Closing;
        reserved_ = 0;
        (void)WriteQueue(lock, until);
    }
    return Finish(IoStatus::Ok);
}

WriteOutcome OutboundConnection::Finish(IoStatus status) noexcept
{
    reserved_ = 0;
    WriteOutcome outcome{status, false};
    if (!IsBroken() && !queue_.empty()) {
        turn_ = Turn::HandedOff;
        handedOffAt_ = Clock::now();
        outcome.flushLater = true;
    } else {
        turn_ = Turn::Free;
    }
    writeProgress_.notify_all();
    return outcome;
}

// One write with the lock released; inWrite_ tells the others meanwhile that
// the stream is busy.
IoStatus OutboundConnection::WriteUnlocked(std::unique_lock<std::mutex>& lock, const ConstBuffer* parts,
                                           std::size_t count, std::size_t& written, Deadline until) noexcept
{
    inWrite_ = true;
    lock.unlock();
    const IoStatus status = WriteSome(*stream_, parts, count, written, until);
    lock.lock();
    inWrite_ = false;
    return status;
}

// One write of what is queued; a stream that failed breaks the connection.
IoStatus OutboundConnection::WriteQueue(std::unique_lock<std::mutex>& lock, Deadline until) noexcept
{
    queue_.Compact();
    const ConstBuffer part{queue_.data(), queue_.size()};
    std::size_t written = 0;
    const IoStatus status = WriteUnlocked(lock, &part, 1, written, until);
    queue_.Consume(written);
    writeProgress_.notify_all();
    if (StreamLost(status)) {
        MarkBroken();
    }
    return status;
}

bool OutboundConnection::FlushQueued() noexcept
{
    std::unique_lock<std::mutex> lock(writeMutex_);
    if (turn_ != Turn::HandedOff) {
        return false;  // taken back by a writer, which hands it on again if need be
    }
    for (int round = 0; round < kFlushRounds && !IsBroken() && !queue_.empty(); ++round) {
        const IoStatus status = WriteQueue(lock, kNoWait);
        handedOffAt_ = Clock::now();
        if (status == IoStatus::Timeout) {
            return true;  // full again
        }
    }
    if (!IsBroken() && !queue_.empty()) {
        return true;  // queued as fast as sent: on at the next writability
    }
    turn_ = Turn::Free;
    writeProgress_.notify_all();
    return false;
}

void OutboundConnection::Flush(Deadline deadline) noexcept
{
    std::unique_lock<std::mutex> lock(writeMutex_);
    while (turn_ != Turn::Free && turn_ != Turn::HandedOff) {
        if (writeProgress_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            return;
        }
    }
    turn_ = Turn::Flushing;  // over a hand-off too: the delivery thread is done
    while (!IsBroken() && !queue_.empty()) {
        if (WriteQueue(lock, deadline) == IoStatus::Timeout) {
            break;
        }
    }
    if (!IsBroken() && queue_.empty()) {
        // What the stream still has on its way, so that the close keeps it.
        std::size_t none = 0;
        (void)WriteUnlocked(lock, nullptr, 0, none, deadline);
    }
    turn_ = Turn::Free;
    writeProgress_.notify_all();
}

OutboundConnection::ProducerRing::ProducerRing(Ring::SharedRegion madeRegion, Ring::Doorbell theirs,
                                               Ring::Doorbell ours, Ring::RingView view,
                                               std::size_t largestRecord) noexcept
    : region(std::move(madeRegion)), consumerBell(std::move(theirs)), producerBell(std::move(ours)),
      writer(view, largestRecord), wholeLimit(writer.LargestWhole())
{}

WriteOutcome OutboundConnection::SwitchToRing(Deadline deadline, WriterKind kind) noexcept
{
    std::unique_ptr<ProducerRing> ring;
    std::uint32_t version = 0;
    {
        std::lock_guard<std::mutex> lock(readMutex_);
        ring = std::move(attachedRing_);
        version = ringVersion_;
    }
    if (ring == nullptr) {
        return {IoStatus::Ok, false};
    }
    unsigned char bytes[Ring::kAcceptFrameSize];
    Ring::EncodeSwitch(version, bytes);
    const TagIPCMessageItem item = Ring::ControlItem(Ring::ControlMessage::Switch, bytes, Ring::kAcceptBodySize);
    const OutgoingFrame frame(FrameKind::Control, 0, item, BodyEnd::AsGiven);
    std::unique_lock<std::mutex> lock(writeMutex_);
    std::uint64_t countedAt = 0;
    const WriteOutcome outcome = WriteOnStream(lock, frame, deadline, kind, &countedAt);
    // Frames counted after the switch (queued while it was written, too) are
    // those the peer delivers from the stream after it.
    if (outcome.status == IoStatus::Ok && !IsBroken()) {
        switchAt_ = countedAt;
        ring_ = std::move(ring);
        ringLive_.store(true, std::memory_order_release);
        // The first pages of the ring at once, while posts already go through
        // it (ring_ stays as long as the connection, which our caller holds);
        // the rest as they are written. All of them would spare a sparse
        // stream a fault every 4 KiB of its first lap, but cost half a
        // millisecond of CPU a connection, however few posts it carries: 64
        // hosts that connect and post at once spend it together, and their
        // peer, which serves them all, waits for a processor meanwhile.
        Ring::SharedRegion& region = ring_->region;
        ring_->populated = kRingPagesAtOnce;  // posts that come meanwhile fault their pages in, as before
        lock.unlock();
        region.Populate(0, kRingPagesAtOnce);
    } else if (outcome.status == IoStatus::Timeout && !IsBroken()) {
        lock.unlock();
        std::lock_guard<std::mutex> readLock(readMutex_);
        attachedRing_ = std::move(ring);  // nothing of the switch went out: it goes next time
    }
    return outcome;
}

bool OutboundConnection::LeaveRingControl() noexcept
{
    // Under the lock that every turn ends under: a holder seen here ends its
    // turn after the mark, and finds it.
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (turn_ == Turn::Free) {
        return false;
    }
    ringControlDue_.store(true, std::memory_order_release);
    return true;
}

bool OutboundConnection::RingLive() const noexcept
{
    return ringLive_.load(std::memory_order_acquire);
}

}  // namespace VeltrosaIPC
