// The write side of an outbound connection: the writer's turn, the queue, and
// the hand-off to the delivery thread.
#include "outbound_connection.h"

#include <utility>

namespace ipcmsg {
namespace {

// Writes of the delivery thread per writability, so that posts queued as fast
// as it sends cannot keep it from delivering.
constexpr int kFlushRounds = 4;
// Without a writability signal the delivery thread sends what was handed to it
// within this long (a writer only hands on once its own deadline passed).
constexpr std::chrono::milliseconds kUnsignalledFlushWait{100};

}  // namespace

OutboundConnection::OutboundConnection(StreamPtr stream) noexcept : stream_(std::move(stream)) {}

OutboundConnection::~OutboundConnection() = default;

bool OutboundConnection::mayTakeOver(WriterKind kind, bool request) const noexcept
{
    if (sending_) {
        return false;  // the delivery thread is writing right now
    }
    // Only a caller that may itself hand on waits a while for the delivery
    // thread; anyone else sends at once what was handed to it.
    return request || kind != WriterKind::Caller || Clock::now() - handedOffAt_ >= kHandOffPatience;
}

WriteOutcome OutboundConnection::write(const OutgoingFrame& frame, Deadline deadline, WriterKind kind) noexcept
{
    const bool request = frame.kind() == FrameKind::Request;
    ConstBuffer parts[3];
    const std::size_t count = frame.partsFrom(0, parts);
    const bool queueable = frame.size() <= kLargestQueued;
    const bool mayQueue = queueable && !request && kind != WriterKind::DeliveryThread;
    std::unique_lock<std::mutex> lock(writeMutex_);
    for (;;) {
        if (isBroken()) {
            return {IoStatus::Closed, false};
        }
        if (writer_ == Writer::None || (writer_ == Writer::Delivery && mayTakeOver(kind, request))) {
            break;
        }
        // Someone else sends: behind what it sends, in wire order.
        if (mayQueue && !closing_ && queue_.fits(frame.size() + reserved_, !sending_) &&
            queue_.append(parts, count, frame.size(), !sending_)) {
            return {IoStatus::Ok, false};
        }
        // A hand-off the delivery thread has not taken up is taken back after
        // a while; while it sends, its progress wakes us.
        Deadline until = deadline;
        if (writer_ == Writer::Delivery && !sending_ && handedOffAt_ + kHandOffPatience < until) {
            until = handedOffAt_ + kHandOffPatience;
        }
        if (writeProgress_.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= deadline) {
            return {IoStatus::Timeout, false};
        }
    }
    writer_ = Writer::Caller;
    // Room for the rest of our frame, should the stream not take all of it;
    // a frame too large to queue keeps others from queuing behind it, as it
    // may yet be cut short and take the connection with it.
    reserved_ = queueable ? frame.size() : SendQueue::kCapacity + 1;
    return sendAsWriter(lock, frame, deadline, kind, request);
}

WriteOutcome OutboundConnection::sendAsWriter(std::unique_lock<std::mutex>& lock, const OutgoingFrame& frame,
                                              Deadline deadline, WriterKind kind, bool request) noexcept
{
    // A post of a caller that may hand on stops when the stream is full; a
    // request waits until it is out, as its answer cannot come before. Either
    // sends what was queued meanwhile without waiting, as the delivery thread
    // takes up the rest. Anyone else waits, its own frame and that rest alike.
    const bool stopsWhenFull = kind == WriterKind::Caller && !request;
    const Deadline attempt = stopsWhenFull ? kNoWait : deadline;
    const Deadline closingAttempt = kind == WriterKind::Caller ? kNoWait : deadline;
    std::size_t sent = 0;  // of our frame
    bool taken = false;    // our frame is out or queued
    for (;;) {
        // What was queued goes first, then our frame, in one write.
        queue_.compact();
        const std::size_t queued = queue_.size();
        ConstBuffer parts[4];
        std::size_t count = 0;
        if (queued != 0) {
            parts[count++] = {queue_.data(), queued};
        }
        if (!taken) {
            count += frame.partsFrom(sent, parts + count);
        }
        std::size_t written = 0;
        const IoStatus status = writeUnlocked(lock, parts, count, written, closing_ ? closingAttempt : attempt);
        const std::size_t fromQueue = written < queued ? written : queued;
        queue_.consume(fromQueue);
        if (!taken) {
            sent += written - fromQueue;
            taken = sent == frame.size();
            if (taken) {
                reserved_ = 0;
            }
        }
        writeProgress_.notify_all();

        if (status == IoStatus::Closed || status == IoStatus::Failed) {
            markBroken();
            return finish(taken ? IoStatus::Ok : status);
        }
        if (taken) {
            // Once more for what was queued meanwhile, with the queue closed so
            // that this ends: later posts wait for their own turn.
            if (status == IoStatus::Ok && !closing_ && !queue_.empty()) {
                closing_ = true;
                continue;
            }
            return finish(IoStatus::Ok);
        }
        if (status == IoStatus::Ok) {
            continue;  // cannot be: all that was given went out
        }

        // The stream is full (a writer that stops then), or the deadline passed.
        if (reserved_ <= SendQueue::kCapacity) {
            ConstBuffer rest[3];
            const std::size_t restCount = frame.partsFrom(sent, rest);
            // Behind the queued bytes that were to go before it, ahead of
            // those queued since.
            taken = queue_.insert(queued - fromQueue, rest, restCount, frame.size() - sent, true);
            reserved_ = taken ? 0 : SendQueue::kCapacity + 1;
        }
        if (taken) {
            return finish(IoStatus::Ok);
        }
        if (stopsWhenFull) {
            lock.unlock();
            const IoStatus waited = waitWritable(*stream_, deadline);
            lock.lock();
            if (waited == IoStatus::Ok) {
                continue;
            }
            if (waited == IoStatus::Failed) {
                markBroken();
                return finish(IoStatus::Failed);
            }
        }
        if (sent != 0) {
            markBroken();  // cut short: the stream cannot carry another frame
        }
        return finish(IoStatus::Timeout);
    }
}

WriteOutcome OutboundConnection::finish(IoStatus status) noexcept
{
    reserved_ = 0;
    closing_ = false;
    WriteOutcome outcome{status, false};
    if (!isBroken() && !queue_.empty()) {
        writer_ = Writer::Delivery;
        handedOffAt_ = Clock::now();
        outcome.flushLater = true;
    } else {
        writer_ = Writer::None;
    }
    writeProgress_.notify_all();
    return outcome;
}

// One write with the lock released; sending_ tells the others meanwhile that
// the stream is busy.
IoStatus OutboundConnection::writeUnlocked(std::unique_lock<std::mutex>& lock, const ConstBuffer* parts,
                                           std::size_t count, std::size_t& written, Deadline until) noexcept
{
    sending_ = true;
    lock.unlock();
    const IoStatus status = writeSome(*stream_, parts, count, written, until);
    lock.lock();
    sending_ = false;
    return status;
}

// One write of what is queued; a stream that failed breaks the connection.
IoStatus OutboundConnection::writeQueue(std::unique_lock<std::mutex>& lock, Deadline until) noexcept
{
    queue_.compact();
    const ConstBuffer part{queue_.data(), queue_.size()};
    std::size_t written = 0;
    const IoStatus status = writeUnlocked(lock, &part, 1, written, until);
    queue_.consume(written);
    writeProgress_.notify_all();
    if (status == IoStatus::Closed || status == IoStatus::Failed) {
        markBroken();
    }
    return status;
}

bool OutboundConnection::flushQueued() noexcept
{
    std::unique_lock<std::mutex> lock(writeMutex_);
    if (writer_ != Writer::Delivery) {
        return false;  // taken back by a writer, which hands it on again if need be
    }
    for (int round = 0; round < kFlushRounds && !isBroken() && !queue_.empty(); ++round) {
        const IoStatus status =
            writeQueue(lock, writabilityIsSignalled() ? kNoWait : Clock::now() + kUnsignalledFlushWait);
        handedOffAt_ = Clock::now();
        if (status == IoStatus::Timeout) {
            return true;  // full again
        }
    }
    if (!isBroken() && !queue_.empty()) {
        return true;  // queued as fast as sent: on at the next writability
    }
    writer_ = Writer::None;
    writeProgress_.notify_all();
    return false;
}

void OutboundConnection::flush(Deadline deadline) noexcept
{
    std::unique_lock<std::mutex> lock(writeMutex_);
    while (writer_ == Writer::Caller) {
        if (writeProgress_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            return;
        }
    }
    writer_ = Writer::Caller;  // over a hand-off too: the delivery thread is done
    while (!isBroken() && !queue_.empty()) {
        if (writeQueue(lock, deadline) == IoStatus::Timeout) {
            break;
        }
    }
    writer_ = Writer::None;
    writeProgress_.notify_all();
}

}  // namespace ipcmsg
