// The delivery thread of a client: accepting peers, reading and delivering
// their frames, queueing and writing answers, and the limits on what peers can
// make the client hold.
#include "client_core.h"

#include <algorithm>
#include <utility>

namespace ipcmsg {
namespace {

// What a stream's own buffer grows to next while it holds a cut frame: at
// least doubled, never past the frame's end.
std::size_t nextOwnSize(std::size_t held, std::size_t needed) noexcept
{
    return std::min(needed, std::max(held * 2, held + ClientCore::kOwnChunk));
}

}  // namespace

void ClientCore::run() noexcept
{
    while (!stopping_.load(std::memory_order_acquire)) {
        const InboundEvent event = waitInbound(*listener_, writers_ != 0 ? nextStallCheck_ : Deadline::max());
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        if (flushRequested_.load(std::memory_order_acquire)) {
            watchFlushRequests();
        }
        switch (event.kind) {
        case InboundEvent::Kind::Accepted:
            accept(*event.stream);
            break;
        case InboundEvent::Kind::Data:
            receive(*event.stream, event.bytes);
            break;
        case InboundEvent::Kind::Closed:
            drop(*event.stream);
            break;
        case InboundEvent::Kind::Written:
            written(*event.stream, event.bytes);
            break;
        case InboundEvent::Kind::Writable:
            flushWritable(*event.stream);
            break;
        case InboundEvent::Kind::Woken:
            break;
        }
        if (stopping_.load(std::memory_order_acquire)) {
            return;  // a handler destroyed the client: touch nothing
        }
        if (writers_ != 0 && Clock::now() >= nextStallCheck_) {
            dropStalledWriters();
        }
    }
}

void ClientCore::setInboundLimits(std::size_t connections, std::size_t bufferedBytes) noexcept
{
    connectionLimit_.store(connections != 0 ? connections : 1, std::memory_order_relaxed);
    bufferedLimit_.store(bufferedBytes, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- streams

void ClientCore::accept(Stream& stream) noexcept
{
    while (!inbound_.empty() && inbound_.size() >= connectionLimit_.load(std::memory_order_relaxed)) {
        evictOne();
    }
    try {
        auto inbound = std::make_unique<Inbound>();
        inbound->acceptedAt = ++sequence_;
        Inbound& state = *inbound;
        inbound_[&stream] = std::move(inbound);
        if (!armNext(stream, state)) {
            drop(stream);
        }
    } catch (...) {
        drop(stream);
    }
}

// Makes room for one more peer: the stream that never delivered a whole frame
// and came first goes, else the one whose last frame is the oldest. The
// service and the peers that talk to us deliver frames; a crowd of idle or
// trickling connections goes before them.
void ClientCore::evictOne() noexcept
{
    Stream* victim = nullptr;
    bool victimSpoke = true;
    std::uint64_t victimAt = 0;
    for (const auto& entry : inbound_) {
        const Inbound& state = *entry.second;
        const bool spoke = state.lastFrameAt != 0;
        const std::uint64_t at = spoke ? state.lastFrameAt : state.acceptedAt;
        if (victim == nullptr || (victimSpoke && !spoke) || (spoke == victimSpoke && at < victimAt)) {
            victim = entry.first;
            victimSpoke = spoke;
            victimAt = at;
        }
    }
    if (victim != nullptr) {
        drop(*victim);
    }
}

// The stream closes before its state goes: closing it ends the write armed
// from the state's buffers, which may run in the background until then and
// would otherwise send freed memory.
void ClientCore::drop(Stream& stream) noexcept
{
    std::unique_ptr<Inbound> state;
    auto found = inbound_.find(&stream);
    if (found != inbound_.end()) {
        state = std::move(found->second);
        inbound_.erase(found);
        buffered_ -= state->own.capacity();
        if (state->writing) {
            --writers_;
        }
    }
    closeInbound(*listener_, stream);
}

// ---------------------------------------------------------------- reading

// Arms the next read: into the shared buffer unless a frame of this stream is
// cut, else into the stream's own buffer, grown as the frame's bytes arrive
// and read no further than that frame's end.
bool ClientCore::armNext(Stream& stream, Inbound& state) noexcept
{
    if (state.own.empty()) {
        state.inShared = true;
        armRead(*listener_, stream, shared_.data(), shared_.room());
        return true;
    }
    state.inShared = false;
    const std::size_t held = state.own.size();
    const std::size_t wanted = nextOwnSize(held, state.needed);
    if (state.own.room() < wanted - held && !growOwn(stream, state, wanted)) {
        return false;
    }
    armRead(*listener_, stream, state.own.end(), std::min(state.own.room(), state.needed - held));
    return true;
}

// Grows a stream's own buffer to total bytes within the limit on what all
// streams hold. Over it, the streams holding the most go until it fits; false
// when this stream is the one holding the most (it is then over its share).
bool ClientCore::growOwn(Stream& stream, Inbound& state, std::size_t total) noexcept
{
    const std::size_t before = state.own.capacity();
    const std::size_t after = total + 1;
    const std::size_t limit = bufferedLimit_.load(std::memory_order_relaxed);
    while (buffered_ - before + after > limit) {
        Stream* largest = nullptr;
        std::size_t largestHeld = before;
        for (const auto& entry : inbound_) {
            if (entry.first != &stream && entry.second->own.capacity() > largestHeld) {
                largest = entry.first;
                largestHeld = entry.second->own.capacity();
            }
        }
        if (largest == nullptr) {
            return false;
        }
        drop(*largest);
    }
    if (!state.own.reserveExactly(total)) {
        return false;
    }
    buffered_ = buffered_ - before + state.own.capacity();
    return true;
}

void ClientCore::receive(Stream& stream, std::size_t bytes) noexcept
{
    auto found = inbound_.find(&stream);
    if (found == inbound_.end()) {
        drop(stream);
        return;
    }
    Inbound& state = *found->second;
    std::size_t used = 0;
    Outcome outcome;
    if (state.inShared) {
        outcome = deliverFrames(stream, state, shared_.data(), bytes, used);
        if (outcome == Outcome::Keep && used != bytes) {
            // A frame cut at the end of this read moves to the stream's own buffer.
            const std::size_t rest = bytes - used;
            if (!growOwn(stream, state, nextOwnSize(rest, state.needed))) {
                drop(stream);
                return;
            }
            state.own.append(shared_.data() + used, rest);
        }
    } else {
        state.own.commit(bytes);
        outcome = deliverFrames(stream, state, state.own.data(), state.own.size(), used);
        if (outcome == Outcome::Keep) {
            const std::size_t before = state.own.capacity();
            state.own.consume(used);
            if (state.own.empty() && state.own.capacity() > kSharedReadSize) {
                state.own.release();  // reads go to the shared buffer again; a small block stays for the next cut
            }
            buffered_ = buffered_ - before + state.own.capacity();
        }
    }
    if (outcome == Outcome::Keep && !armNext(stream, state)) {
        drop(stream);
    }
}

// Delivers every complete frame at the start of bytes[0, size); used is what
// they took. Keep: the rest is a cut frame whose total size is state.needed.
ClientCore::Outcome ClientCore::deliverFrames(Stream& stream, Inbound& state, unsigned char* bytes, std::size_t size,
                                              std::size_t& used) noexcept
{
    used = 0;
    for (;;) {
        const DecodeResult result = decodeFrame(bytes + used, size - used);
        if (result.status == DecodeResult::Status::Malformed) {
            drop(stream);
            return Outcome::Dropped;
        }
        if (result.status == DecodeResult::Status::NeedMore) {
            state.needed = result.needed;
            return Outcome::Keep;
        }
        // The handler may read one zero byte after the body: the next frame's
        // first byte, or a buffer's slack byte, lent for the call.
        unsigned char* const body = bytes + used + kFrameHeaderSize;
        unsigned char* const after = body + result.header.item.dataLen;
        const unsigned char saved = *after;
        *after = 0;
        const bool keep = deliver(stream, state, result.header, body);
        *after = saved;
        if (stopping_.load(std::memory_order_acquire)) {
            return Outcome::Stopped;  // the client may be gone: touch nothing
        }
        if (!keep) {
            drop(stream);
            return Outcome::Dropped;
        }
        state.lastFrameAt = ++sequence_;
        used += result.frameSize;
    }
}

bool ClientCore::deliver(Stream& stream, Inbound& state, const FrameHeader& header, unsigned char* body) noexcept
{
    // Replies only come back on our own outbound connections.
    if (header.kind == FrameKind::Reply) {
        return false;
    }
    TagIPCMessageItem item = header.item;
    item.data = item.dataLen != 0 ? reinterpret_cast<char*>(body) : nullptr;

    // Copied out under the lock and called without it, so that a handler may
    // bind handlers, and a replaced handler is not destroyed while it runs.
    IPCMessageClient::Handler handler;
    IPCMessageClient::RequestHandler answer;
    try {
        std::lock_guard<std::mutex> lock(owner_->handlersMutex_);
        if (header.kind == FrameKind::Request) {
            auto found = requestHandlers_.find(item.msgId);
            if (found != requestHandlers_.end()) {
                answer = found->second;
            }
        }
        if (!answer) {
            auto found = owner_->handlers_.find(item.msgId);
            handler = (found != owner_->handlers_.end() && found->second) ? found->second : fallback_;
        }
    } catch (...) {
        return true;  // no memory for the copy: this item is lost, the stream stays
    }

    if (answer) {
        TagIPCMessageItem reply;
        bool answered = false;
        inHandler_.store(true, std::memory_order_relaxed);
        try {
            answered = answer(item, reply);
        } catch (...) {
            answered = false;
        }
        inHandler_.store(false, std::memory_order_relaxed);
        if (!answered || stopping_.load(std::memory_order_acquire) || !isSendable(reply)) {
            return true;  // unanswered: the requester's wait runs out
        }
        return queueReply(stream, state, header.correlationId, reply);
    }
    if (handler) {
        inHandler_.store(true, std::memory_order_relaxed);
        try {
            handler(item);
        } catch (...) {
            // A throwing handler must not end delivery for everyone else.
        }
        inHandler_.store(false, std::memory_order_relaxed);
    }
    return true;
}

// ---------------------------------------------------------------- answers

// Copies the answer behind those not yet written (its data may point into the
// receive buffer, which the next read reuses); false when the peer has not
// taken enough of the earlier ones (it goes).
bool ClientCore::queueReply(Stream& stream, Inbound& state, std::uint64_t correlationId,
                            const TagIPCMessageItem& reply) noexcept
{
    if (state.out.size() - state.outSent + state.next.size() > kReplyQueueLimit) {
        return false;
    }
    ByteBuffer& queue = state.writing ? state.next : state.out;
    const std::size_t length = static_cast<std::size_t>(reply.dataLen);
    const std::size_t total = queue.size() + kFrameHeaderSize + length;
    if (total + 1 > queue.capacity() && !queue.reserveExactly(std::max(total, queue.capacity() * 2))) {
        return false;
    }
    unsigned char header[kFrameHeaderSize];
    encodeFrameHeader(FrameKind::Reply, correlationId, reply, header);
    queue.append(header, sizeof header);
    queue.append(reply.data, length);
    if (!state.writing) {
        startWrite(stream, state);
    }
    return true;
}

void ClientCore::startWrite(Stream& stream, Inbound& state) noexcept
{
    if (!state.writing) {
        state.writing = true;
        if (writers_++ == 0) {
            nextStallCheck_ = Clock::now() + kReplyStallTimeout / 4;
        }
    }
    state.writeProgress = Clock::now();
    armWrite(*listener_, stream, state.out.data() + state.outSent, state.out.size() - state.outSent);
}

void ClientCore::written(Stream& stream, std::size_t bytes) noexcept
{
    auto found = inbound_.find(&stream);
    if (found == inbound_.end()) {
        return;
    }
    Inbound& state = *found->second;
    if (bytes == 0) {
        drop(stream);  // a write that took nothing would be armed again for ever
        return;
    }
    state.outSent += bytes;
    if (state.outSent < state.out.size()) {
        startWrite(stream, state);  // the rest, once the peer takes it
        return;
    }
    state.outSent = 0;
    state.out.consume(state.out.size());
    state.out.swap(state.next);
    if (!state.out.empty()) {
        startWrite(stream, state);
        return;
    }
    state.writing = false;
    --writers_;
}

// A peer that takes none of its answers for kReplyStallTimeout goes.
void ClientCore::dropStalledWriters() noexcept
{
    const Clock::time_point now = Clock::now();
    std::vector<Stream*> stalled;
    for (const auto& entry : inbound_) {
        if (entry.second->writing && now - entry.second->writeProgress >= kReplyStallTimeout) {
            try {
                stalled.push_back(entry.first);
            } catch (...) {
                break;
            }
        }
    }
    for (Stream* stream : stalled) {
        drop(*stream);
    }
    nextStallCheck_ = now + kReplyStallTimeout / 4;
}

// ---------------------------------------------------------------- outbound flushing

void ClientCore::flushWhenWritable(const ConnectionPtr& connection) noexcept
{
    try {
        std::lock_guard<std::mutex> lock(flushMutex_);
        flushRequests_.push_back(connection);
    } catch (...) {
        return;  // no memory: the next writer on the connection flushes it
    }
    flushRequested_.store(true, std::memory_order_release);
    wakeListener(*listener_);
}

void ClientCore::watchFlushRequests() noexcept
{
    // The two vectors trade places and keep their blocks, so that a post
    // handing its connection on allocates nothing.
    std::vector<ConnectionPtr>& requests = flushTaken_;
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        requests.swap(flushRequests_);
        flushRequested_.store(false, std::memory_order_relaxed);
    }
    for (ConnectionPtr& connection : requests) {
        if (connection->isBroken()) {
            continue;
        }
        Stream& stream = connection->stream();
        try {
            flushWatched_.emplace(&stream, std::move(connection));
        } catch (...) {
            continue;
        }
        watchWritable(*listener_, stream);
    }
    requests.clear();
}

void ClientCore::flushWritable(Stream& stream) noexcept
{
    auto found = flushWatched_.find(&stream);
    if (found == flushWatched_.end()) {
        return;
    }
    if (!found->second->isBroken() && found->second->flushQueued()) {
        watchWritable(*listener_, stream);
        return;
    }
    // A request that came while this event waited may have watched the stream
    // again: the listener must not keep it once the connection can go.
    unwatchWritable(*listener_, stream);
    flushWatched_.erase(found);
}

}  // namespace ipcmsg
