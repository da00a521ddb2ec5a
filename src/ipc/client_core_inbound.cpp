// The delivery thread of a client: accepting peers, reading and delivering
// their frames, queueing and writing answers, and the limits on what peers can
// make the client hold.
#include "client_core.h"

#include "ring/byte_ring.h"
#include "ring/ring_capability.h"
#include "ring/ring_order.h"
#include "ring/ring_record.h"
#include "ring/shared_memory.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace VeltrosaIPC {
namespace {

// What a stream's own buffer grows to next while it holds a cut frame: at
// least doubled, never past the frame's end.
std::size_t NextOwnSize(std::size_t held, std::size_t needed) noexcept
{
    return std::min(needed, std::max(held * 2, held + ClientCore::kOwnChunk));
}

// What an accepted ring costs under the inbound limit from the start: its
// region. The one body it assembles or holds is counted as its buffer grows,
// as a stream's own buffer is, not for the largest body it might hold: 64
// hosts posting a few hundred bytes each all get a ring under the default
// limit (which the largest body counted for each would have held to 39).
std::size_t RegionCost() noexcept
{
    return Ring::RegionSize(ClientCore::kRingCapacity);
}

}  // namespace

// The region laid out as a ring, the doorbell the delivery thread waits on
// and the one it rings for the producer; from the switch on, the reader, the
// order between ring and socket, and the record read last (held while the
// socket is behind it).
struct ClientCore::ConsumerRing {
    Ring::SharedRegion region;
    Ring::RingView view;
    Ring::Doorbell ours;
    Ring::Doorbell theirs;
    std::optional<Ring::RingConsumer> reader;
    Ring::RingOrder order;
    std::vector<unsigned char> body;
    Ring::RingRecord record;
    unsigned emptyWakes = 0;  // doorbells in a row that found nothing
    // Asleep for less than kRecheckAfter: looked at again by the doze check
    // numbered recheckAt (LookAgainAtDozers).
    bool dozing = false;
    std::uint64_t recheckAt = 0;
    bool readAgain = false;   // in readAgain_: read before the next wait
    std::size_t counted = 0;  // what buffered_ holds for it: the region and the body's buffer
};

void ClientCore::Run() noexcept
{
    while (!stopping_.load(std::memory_order_acquire)) {
        const Deadline stallCheck = writers_ != 0 ? nextStallCheck_ : Deadline::max();
        const Deadline dozeCheck = dozers_ != 0 ? nextDozeCheck_ : Deadline::max();
        // Rings to read again: a look at the other streams first, or a nap
        // while their producers write on (ReadAgain; the checks below are late
        // by that much at most). A ring to let go: a look, and it goes once
        // nothing else is to be done.
        const bool nap = !readAgain_.empty() && !readAgainAtOnce_;
        const bool looksOnly = !readAgain_.empty() || !retiredRings_.empty();
        const InboundEvent event = nap         ? NapInbound(*listener_, kRingCatchUpNap)
                                   : looksOnly ? WaitInbound(*listener_, kNoWait)
                                               : WaitInbound(*listener_, std::min(stallCheck, dozeCheck));
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        if (flushRequested_.load(std::memory_order_acquire)) {
            WatchFlushRequests();
        }
        if (readRequested_.load(std::memory_order_acquire)) {
            WatchReadRequests();
        }
        switch (event.kind) {
        case InboundEvent::Kind::Accepted:
            Accept(*event.stream);
            break;
        case InboundEvent::Kind::Data:
            Receive(*event.stream, event.bytes);
            break;
        case InboundEvent::Kind::Closed:
            Closed(*event.stream);
            break;
        case InboundEvent::Kind::Written:
            Written(*event.stream, event.bytes);
            break;
        case InboundEvent::Kind::WriteFailed:
            WriteFailed(*event.stream);
            break;
        case InboundEvent::Kind::Writable:
            FlushWritable(*event.stream);
            break;
        case InboundEvent::Kind::Readable:
            ReadWatched(*event.stream);
            break;
        case InboundEvent::Kind::Rung:
            RingRung(*event.stream);
            break;
        case InboundEvent::Kind::Woken:
            if (readAgain_.empty()) {
                ReleaseRetiredRing();  // nothing else to do, not even a ring to read again
            }
            break;
        }
        if (stopping_.load(std::memory_order_acquire)) {
            return;  // a handler destroyed the client: touch nothing
        }
        if (writers_ != 0 && Clock::now() >= nextStallCheck_) {
            DropStalledWriters();
        }
        if (dozers_ != 0 && Clock::now() >= nextDozeCheck_) {
            LookAgainAtDozers();
        }
        if (!readAgain_.empty()) {
            ReadRingsAgain();
        }
    }
}

void ClientCore::SetInboundLimits(std::size_t connections, std::size_t bufferedBytes) noexcept
{
    connectionLimit_.store(connections != 0 ? connections : 1, std::memory_order_relaxed);
    bufferedLimit_.store(bufferedBytes, std::memory_order_relaxed);
}

void ClientCore::OfferRings(bool offer) noexcept
{
    ringOffers_.store(offer, std::memory_order_relaxed);
}

IPCMessageClient::RingCount ClientCore::LiveRings() noexcept
{
    IPCMessageClient::RingCount count;
    count.inbound = inboundRings_.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& entry : connections_) {
        if (!entry.second->IsBroken() && entry.second->RingLive()) {
            ++count.outbound;
        }
    }
    return count;
}

// ---------------------------------------------------------------- streams

void ClientCore::Accept(Stream& stream) noexcept
{
    while (!inbound_.empty() && inbound_.size() >= connectionLimit_.load(std::memory_order_relaxed)) {
        EvictOne();
    }
    try {
        auto inbound = std::make_unique<Inbound>();
        inbound->acceptedAt = ++sequence_;
        Inbound& state = *inbound;
        inbound_[&stream] = std::move(inbound);
        if (!ArmNext(stream, state)) {
            Drop(stream);
        }
    } catch (...) {
        Drop(stream);
    }
}

// Makes room for one more peer: the stream that never delivered a whole frame
// and came first goes, else the one whose last frame is the oldest. The
// service and the peers that talk to us deliver frames; a crowd of idle or
// trickling connections goes before them.
void ClientCore::EvictOne() noexcept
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
        Drop(*victim);
    }
}

// The stream closes before its state goes: closing it ends the write armed
// from the state's buffers, which may run in the background until then and
// would otherwise send freed memory.
void ClientCore::Drop(Stream& stream) noexcept
{
    std::unique_ptr<Inbound> state;
    auto found = inbound_.find(&stream);
    if (found != inbound_.end()) {
        state = std::move(found->second);
        inbound_.erase(found);
        buffered_ -= state->own.Capacity();
        if (state->ring && state->ring->reader) {
            inboundRings_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (state->writing) {
            --writers_;
        }
    }
    if (state && state->ring) {
        Ring::MarkConsumerGone(state->ring->view);  // before the hang-up: its next post says no
    }
    CloseInbound(*listener_, stream);
    if (state && state->ring) {
        RetireRing(std::move(state->ring));
    }
}

void ClientCore::MarkRingsGone() noexcept
{
    for (const auto& entry : inbound_) {
        if (entry.second->ring) {
            Ring::MarkConsumerGone(entry.second->ring->view);
        }
    }
}

// A dropped connection's ring, once nothing of the listener looks at it, is
// let go only when the delivery thread has nothing else to do (or needs its
// room under the limit for another ring): freeing a region whose producer
// went frees its megabyte of pages, a fifth of a millisecond that the live
// peers would wait for; 64 hosts that post and go cost more than their posts.
// It stays counted under the limit until then.
void ClientCore::RetireRing(RingPtr ring) noexcept
{
    try {
        retiredRings_.push_back(std::move(ring));
    } catch (...) {
        buffered_ -= ring->counted;  // no room to keep it: it goes now
    }
}

void ClientCore::ReleaseRetiredRing() noexcept
{
    if (!retiredRings_.empty()) {
        buffered_ -= retiredRings_.back()->counted;
        retiredRings_.pop_back();
    }
}

// Whether `cost` more fits under the inbound limit, once the retired rings
// that stand in its way are let go.
bool ClientCore::RingFits(std::size_t cost) noexcept
{
    const std::size_t limit = bufferedLimit_.load(std::memory_order_relaxed);
    while (buffered_ + cost > limit && !retiredRings_.empty()) {
        ReleaseRetiredRing();
    }
    return buffered_ + cost <= limit;
}

// ---------------------------------------------------------------- reading

// Arms the next read: into the shared buffer unless a frame of this stream is
// cut, else into the stream's own buffer, grown as the frame's bytes arrive
// and read no further than that frame's end.
bool ClientCore::ArmNext(Stream& stream, Inbound& state) noexcept
{
    if (state.own.empty()) {
        state.inShared = true;
        ArmRead(*listener_, stream, shared_.data(), shared_.Room());
        return true;
    }
    state.inShared = false;
    const std::size_t held = state.own.size();
    const std::size_t wanted = NextOwnSize(held, state.needed);
    if (state.own.Room() < wanted - held && !GrowOwn(stream, state, wanted)) {
        return false;
    }
    ArmRead(*listener_, stream, state.own.end(), std::min(state.own.Room(), state.needed - held));
    return true;
}

// Grows a stream's own buffer to total bytes within the limit on what all
// streams hold. Over it, the retired rings go, then the streams holding the
// most, until it fits; false when this stream is the one holding the most (it
// is then over its share).
bool ClientCore::GrowOwn(Stream& stream, Inbound& state, std::size_t total) noexcept
{
    const std::size_t before = state.own.Capacity();
    const std::size_t after = total + 1;
    const std::size_t limit = bufferedLimit_.load(std::memory_order_relaxed);
    while (buffered_ - before + after > limit) {
        if (!retiredRings_.empty()) {
            ReleaseRetiredRing();  // what nobody uses goes before any stream
            continue;
        }
        Stream* largest = nullptr;
        std::size_t largestHeld = before;
        for (const auto& entry : inbound_) {
            if (entry.first != &stream && entry.second->own.Capacity() > largestHeld) {
                largest = entry.first;
                largestHeld = entry.second->own.Capacity();
            }
        }
        if (largest == nullptr) {
            return false;
        }
        Drop(*largest);
    }
    if (!state.own.ReserveExactly(total)) {
        return false;
    }
    buffered_ = buffered_ - before + state.own.Capacity();
    return true;
}

void ClientCore::Receive(Stream& stream, std::size_t bytes) noexcept
{
    auto found = inbound_.find(&stream);
    if (found == inbound_.end()) {
        Drop(stream);
        return;
    }
    Inbound& state = *found->second;
    std::size_t used = 0;
    Outcome outcome;
    if (state.inShared) {
        outcome = DeliverFrames(stream, state, shared_.data(), bytes, used);
        if (outcome == Outcome::Keep && used != bytes) {
            // A frame cut at the end of this read moves to the stream's own buffer.
            const std::size_t rest = bytes - used;
            if (!GrowOwn(stream, state, NextOwnSize(rest, state.needed))) {
                Drop(stream);
                return;
            }
            state.own.Append(shared_.data() + used, rest);
        }
    } else {
        state.own.Commit(bytes);
        outcome = DeliverFrames(stream, state, state.own.data(), state.own.size(), used);
        if (outcome == Outcome::Keep) {
            const std::size_t before = state.own.Capacity();
            state.own.Consume(used);
            if (state.own.empty() && state.own.Capacity() > kSharedReadSize) {
                state.own.Release();  // reads go to the shared buffer again; a small block stays for the next cut
            }
            buffered_ = buffered_ - before + state.own.Capacity();
        }
    }
    if (outcome == Outcome::Keep && !ArmNext(stream, state)) {
        Drop(stream);
    }
}

// Delivers every complete frame at the start of bytes[0, size); used is what
// they took. Keep: the rest is a cut frame whose total size is state.needed.
ClientCore::Outcome ClientCore::DeliverFrames(Stream& stream, Inbound& state, unsigned char* bytes, std::size_t size,
                                              std::size_t& used) noexcept
{
    used = 0;
    for (;;) {
        const DecodeResult result = DecodeFrame(bytes + used, size - used);
        if (result.status == DecodeResult::Status::Malformed) {
            Drop(stream);
            return Outcome::Dropped;
        }
        if (result.status == DecodeResult::Status::NeedMore) {
            state.needed = result.needed;
            return Outcome::Keep;
        }
        // After the switch, the ring's records stamped for a place before
        // this frame go first, all of them.
        const bool ordered = RingLive(state) && result.header.kind != FrameKind::Control;
        if (ordered) {
            const Outcome drained = DrainRing(stream, state, kRingAll);
            if (drained != Outcome::Keep) {
                return drained;
            }
        }
        // The handler may read one zero byte after the body: the next frame's
        // first byte, or a buffer's slack byte, lent for the call.
        unsigned char* const body = bytes + used + kFrameHeaderSize;
        unsigned char* const after = body + result.header.item.dataLen;
        const unsigned char saved = *after;
        *after = 0;
        const bool keep = Deliver(stream, state, result.header, body);
        *after = saved;
        if (stopping_.load(std::memory_order_acquire)) {
            return Outcome::Stopped;  // the client may be gone: touch nothing
        }
        if (!keep) {
            Drop(stream);
            return Outcome::Dropped;
        }
        state.lastFrameAt = ++sequence_;
        used += result.frameSize;
        if (ordered) {
            state.ring->order.SocketFrameDelivered();
        }
        // A record held for this frame is due now; at the switch, the ring
        // may hold posts already, and its doorbell rings only once we sleep.
        if (RingLive(state) && (!ordered || state.ring->order.Holding())) {
            const Outcome drained = DrainRing(stream, state, kRingBatch);
            if (drained != Outcome::Keep) {
                return drained;
            }
        }
        // Only posts go through a ring: a connection of requests gets none.
        if (result.header.kind == FrameKind::Post && state.delivered < kRingAfterPosts &&
            ++state.delivered == kRingAfterPosts) {
            OfferRing(stream, state);
        }
    }
}

bool ClientCore::Deliver(Stream& stream, Inbound& state, const FrameHeader& header, unsigned char* body) noexcept
{
    // Replies only come back on our own outbound connections.
    if (header.kind == FrameKind::Reply) {
        return false;
    }
    if (header.kind == FrameKind::Control) {
        return TakeRingControl(stream, state, header, body);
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
        if (!answered || stopping_.load(std::memory_order_acquire) || !IsSendable(reply)) {
            return true;  // unanswered: the requester's wait runs out
        }
        return QueueReply(stream, state, header.correlationId, reply);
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

// ---------------------------------------------------------------- rings

namespace {

Ring::Offer RingOffer() noexcept
{
    Ring::Offer offer;
    offer.capacity = ClientCore::kRingCapacity;
    offer.largestBody = ClientCore::kRingLargestBody;
    return offer;
}

}  // namespace

// Once per connection that carried traffic: tells the peer that its posts may
// come through a ring this side would make. A peer of an earlier version
// drops it as a late reply; nothing is made until the peer accepts. No offer
// while the region would not fit under the inbound limit.
void ClientCore::OfferRing(Stream& stream, Inbound& state) noexcept
{
    if (!ringOffers_.load(std::memory_order_relaxed) || !RingFits(RegionCost())) {
        return;
    }
    const Ring::Offer offer = RingOffer();
    unsigned char frame[Ring::kOfferFrameSize];
    Ring::EncodeOffer(offer, frame);
    const TagIPCMessageItem control = Ring::ControlItem(Ring::ControlMessage::Offer, frame, Ring::kOfferBodySize);
    // Without room for it the connection simply stays on the socket.
    state.ringOffered = QueueReply(stream, state, 0, control);
}

// A connector speaks ring control only to a peer that offered it a ring: it
// accepts once, and switches once the ring is attached; anything else means
// it does not speak our protocol: the stream goes.
bool ClientCore::TakeRingControl(Stream& stream, Inbound& state, const FrameHeader& header,
                                 const unsigned char* body) noexcept
{
    const auto length = static_cast<std::size_t>(header.item.dataLen);
    if (header.item.msgId == static_cast<std::int32_t>(Ring::ControlMessage::Switch)) {
        if (!state.ring || state.ring->reader || !Ring::DecodeSwitch(body, length, state.ringVersion)) {
            return false;
        }
        return StartRing(stream, state);
    }
    if (!state.ringOffered || state.ringVersion != 0 ||
        header.item.msgId != static_cast<std::int32_t>(Ring::ControlMessage::Accept)) {
        return false;
    }
    state.ringVersion = Ring::DecodeAccept(body, length, RingOffer());
    if (state.ringVersion == 0) {
        return false;
    }
    return MakeRing(stream, state);
}

void ClientCore::ConsumerRingDeleter::operator()(ConsumerRing* ring) const noexcept
{
    delete ring;
}

// The ring the producer accepted, made before anything of it is shown to the
// producer, then named to it by the attach, whose bytes carry the region and
// both doorbells. Whatever cannot be made, or no longer fits under the limit,
// leaves the connection on the socket and frees what was made: the producer
// waits for an attach that never comes, within its deadline. False only when
// the attach cannot be queued (the peer took too little of its answers: it
// goes).
bool ClientCore::MakeRing(Stream& stream, Inbound& state) noexcept
{
    if (!RingFits(RegionCost())) {
        return true;
    }
    std::unique_ptr<ConsumerRing, ConsumerRingDeleter> ring;
    try {
        ring.reset(new ConsumerRing);
    } catch (const std::bad_alloc&) {
        return true;
    }
    Ring::SeamError error = Ring::SeamError::None;
    ring->region = Ring::SharedRegion::Create(Ring::RegionSize(kRingCapacity), error);
    if (!ring->region || !Ring::RingView::Format(ring->region.Base(), ring->region.size(), kRingCapacity, ring->view)) {
        return true;
    }
    ring->ours = Ring::Doorbell::Create(error);
    ring->theirs = Ring::Doorbell::Create(error);
    if (!ring->ours || !ring->theirs) {
        return true;
    }
    // In the attach's order: region, the consumer's doorbell, the producer's.
    const std::intptr_t objects[] = {ring->region.Object(), ring->ours.Waitable(), ring->theirs.Waitable()};
    std::uint64_t tokens[3] = {};
    if (!HandObjects(*listener_, stream, objects, 3, tokens)) {
        return true;
    }
    Ring::Attach attach;
    attach.version = state.ringVersion;
    attach.capacity = kRingCapacity;
    attach.largestBody = kRingLargestBody;
    attach.regionToken = tokens[0];
    attach.consumerBellToken = tokens[1];
    attach.producerBellToken = tokens[2];
    unsigned char frame[Ring::kAttachFrameSize];
    Ring::EncodeAttach(attach, frame);
    const TagIPCMessageItem control = Ring::ControlItem(Ring::ControlMessage::Attach, frame, Ring::kAttachBodySize);
    // The ring is kept before the attach is queued: its objects must stay
    // open until the write that carries them is done.
    ring->counted = RegionCost();
    state.ring = std::move(ring);
    buffered_ += state.ring->counted;
    return QueueReply(stream, state, 0, control);
}

bool ClientCore::RingLive(const Inbound& state) noexcept
{
    return state.ring && state.ring->reader;
}

// The switch: everything the producer sent before it is delivered; from now
// on its posts come through the ring, which is read when its doorbell rings
// and around every frame the socket still carries.
bool ClientCore::StartRing(Stream& stream, Inbound& state) noexcept
{
    ConsumerRing& ring = *state.ring;
    // The producer switched, so it mapped the region: the write that handed
    // it over is done, and our descriptor of it is no longer needed.
    ring.region.CloseObject();
    ring.reader.emplace(ring.view, kFrameHeaderSize + kRingLargestBody, &Ring::AnnouncedFrameSize);
    inboundRings_.fetch_add(1, std::memory_order_relaxed);
    return WatchDoorbell(*listener_, stream, ring.ours.Waitable());
}

// Delivers the records that are due, at most `budget` of them: until the
// ring is empty (then this side announces its sleep, and the producer rings
// for the next record), or the record read is stamped for a place after a
// socket frame not yet delivered (held), or the budget is spent (then the
// doorbell is rung for ourselves, so that the other streams are served
// first). A record that fails a check drops the stream.
ClientCore::Outcome ClientCore::DrainRing(Stream& stream, Inbound& state, std::size_t budget) noexcept
{
    ConsumerRing& ring = *state.ring;
    Ring::RingConsumer& reader = *ring.reader;
    reader.StopSleeping();
    ring.dozing = false;
    for (std::size_t n = 0; n < budget; ++n) {
        if (ring.order.Holding()) {
            if (!ring.order.HeldDue()) {
                return Outcome::Keep;
            }
            ring.order.Released();
        } else {
            Ring::RingConsumer::Result result{Ring::RingConsumer::Status::Empty, false};
            try {
                result = reader.Read(ring.body);
            } catch (...) {
                (void)ring.ours.Ring();  // no memory to copy it out: it stays in the ring for later
                return Outcome::Keep;
            }
            if (result.wakeProducer) {
                (void)ring.theirs.Ring();
            }
            if (!CountRingBody(ring)) {
                Drop(stream);  // its body took what the limit leaves, as a stream's frame would
                return Outcome::Dropped;
            }
            if (result.status == Ring::RingConsumer::Status::Empty) {
                if (reader.PrepareToSleep()) {
                    Doze(ring);
                    return Outcome::Keep;
                }
                // A record came as we went to sleep: the producer writes
                // right behind us. Reading on would chase it record by
                // record, each read taking from its core the lines it writes
                // next (a cache miss for it every time, hundreds of ns on
                // cores far apart). A short nap lets the producer write a
                // batch into lines nobody reads meanwhile; it costs what is
                // written meanwhile at most that much latency.
                ReadAgain(stream, ring, Again::AfterNap);
                return Outcome::Keep;
            }
            if (result.status == Ring::RingConsumer::Status::Broken ||
                !Ring::DecodeRecord(ring.body.data(), ring.body.size(), kRingLargestBody, ring.record)) {
                Drop(stream);
                return Outcome::Dropped;
            }
            const Ring::RingOrder::Verdict verdict = ring.order.OnRecord(ring.record.socketCount);
            if (verdict == Ring::RingOrder::Verdict::Broken) {
                Drop(stream);
                return Outcome::Dropped;
            }
            if (verdict == Ring::RingOrder::Verdict::Hold) {
                return Outcome::Keep;
            }
        }
        // The handler may read one zero byte after the body, as from the socket.
        bool keep = true;
        try {
            ring.body.push_back(0);
            unsigned char* const body = ring.body.data() + kFrameHeaderSize;
            ring.emptyWakes = 0;
            keep = Deliver(stream, state, ring.record.header, body);
        } catch (...) {
            // No memory for the zero byte: this post is lost, the stream stays.
        }
        if (stopping_.load(std::memory_order_acquire)) {
            return Outcome::Stopped;  // the client may be gone: touch nothing
        }
        if (!keep) {
            Drop(stream);
            return Outcome::Dropped;
        }
        state.lastFrameAt = ++sequence_;
    }
    ReadAgain(stream, ring, Again::AtOnce);  // the budget is spent: the other streams first
    return Outcome::Keep;
}

void ClientCore::ReadAgain(Stream& stream, ConsumerRing& ring, Again when) noexcept
{
    readAgainAtOnce_ = readAgainAtOnce_ || when == Again::AtOnce;
    if (ring.readAgain) {
        return;
    }
    try {
        readAgain_.push_back(&stream);
        ring.readAgain = true;
    } catch (...) {
        (void)ring.ours.Ring();  // read on its doorbell instead
    }
}

// Reads the rings that asked to be read again, once each; a ring that asks
// again goes in the next round.
void ClientCore::ReadRingsAgain() noexcept
{
    readingAgain_.swap(readAgain_);
    readAgainAtOnce_ = false;
    for (Stream* stream : readingAgain_) {
        auto found = inbound_.find(stream);
        // A dropped stream's address may be another's by now: its ring says
        // whether it asked.
        if (found == inbound_.end() || !RingLive(*found->second) || !found->second->ring->readAgain) {
            continue;
        }
        found->second->ring->readAgain = false;
        if (DrainRing(*stream, *found->second, kRingBatch) == Outcome::Stopped) {
            return;  // the client may be gone: touch nothing
        }
    }
    readingAgain_.clear();
}

// Counts what the ring's body buffer grew to under the inbound limit (a body
// in fragments grows it as they come); false when that is over the limit even
// once the retired rings are let go.
bool ClientCore::CountRingBody(ConsumerRing& ring) noexcept
{
    const std::size_t counted = RegionCost() + ring.body.capacity();
    if (counted == ring.counted) {
        return true;
    }
    buffered_ = buffered_ - ring.counted + counted;
    ring.counted = counted;
    return RingFits(0);
}

// A doorbell that finds nothing, again and again, comes from a peer that
// rings for nothing: one in a row can happen (the record it rang for was read
// around a socket frame), a few cannot.
void ClientCore::RingRung(Stream& stream) noexcept
{
    auto found = inbound_.find(&stream);
    if (found == inbound_.end() || !RingLive(*found->second)) {
        return;
    }
    Inbound& state = *found->second;
    ConsumerRing& ring = *state.ring;
    (void)ring.ours.Drain();
    ++ring.emptyWakes;  // a record delivered sets it back to 0
    const Outcome outcome = DrainRing(stream, state, kRingBatch);
    if (outcome != Outcome::Keep) {
        return;
    }
    if (ring.emptyWakes > kRingEmptyWakes || !WatchDoorbell(*listener_, stream, ring.ours.Waitable())) {
        Drop(stream);
    }
}

// A ring that just announced its sleep is looked at again once
// kRecheckAfter has passed (byte_ring.cpp says why): at the next doze check
// if none is scheduled, else at the one after it, which is at least that far
// off. One timer for every ring, no clock read per sleep.
void ClientCore::Doze(ConsumerRing& ring) noexcept
{
    if (dozers_ == 0) {
        nextDozeCheck_ = Clock::now() + Ring::kRecheckAfter;
        ring.recheckAt = dozeChecks_ + 1;
    } else {
        ring.recheckAt = dozeChecks_ + 2;
    }
    if (!ring.dozing) {
        ring.dozing = true;
        ++dozers_;
    }
}

// The doze check: a ring asleep for kRecheckAfter that finds a record now
// was published while it looked; it is read again as a ring whose producer
// is right behind is (ReadAgain). The others sleep on, now without a limit:
// the producer sees their flag.
void ClientCore::LookAgainAtDozers() noexcept
{
    ++dozeChecks_;
    std::size_t dozers = 0;
    for (auto& entry : inbound_) {
        if (!RingLive(*entry.second)) {
            continue;
        }
        ConsumerRing& ring = *entry.second->ring;
        if (!ring.dozing) {
            continue;
        }
        if (ring.recheckAt > dozeChecks_) {
            ++dozers;
            continue;
        }
        ring.dozing = false;
        if (ring.reader->Pending()) {
            ReadAgain(*entry.first, ring, Again::AtOnce);  // it waited long enough
        }
    }
    dozers_ = dozers;
    if (dozers_ != 0) {
        nextDozeCheck_ = Clock::now() + Ring::kRecheckAfter;
    }
}

// A producer that went: what its ring holds and is due is delivered first,
// as what its socket held was.
void ClientCore::Closed(Stream& stream) noexcept
{
    auto found = inbound_.find(&stream);
    if (found != inbound_.end() && RingLive(*found->second)) {
        if (DrainRing(stream, *found->second, kRingAll) != Outcome::Keep) {
            return;
        }
    }
    Drop(stream);
}

// ---------------------------------------------------------------- answers

// Copies the answer behind those not yet written (its data may point into the
// receive buffer, which the next read reuses); false when the peer has not
// taken enough of the earlier ones (it goes).
bool ClientCore::QueueReply(Stream& stream, Inbound& state, std::uint64_t correlationId,
                            const TagIPCMessageItem& reply) noexcept
{
    if (state.deaf) {
        return true;  // nobody reads it; the stream ends on its own
    }
    if (state.out.size() - state.outSent + state.next.size() > kReplyQueueLimit) {
        return false;
    }
    ByteBuffer& queue = state.writing ? state.next : state.out;
    const std::size_t length = static_cast<std::size_t>(reply.dataLen);
    const std::size_t total = queue.size() + kFrameHeaderSize + length;
    if (total + 1 > queue.Capacity() && !queue.ReserveExactly(std::max(total, queue.Capacity() * 2))) {
        return false;
    }
    unsigned char header[kFrameHeaderSize];
    EncodeFrameHeader(FrameKind::Reply, correlationId, reply, header);
    queue.Append(header, sizeof header);
    queue.Append(reply.data, length);
    if (!state.writing) {
        StartWrite(stream, state);
    }
    return true;
}

void ClientCore::StartWrite(Stream& stream, Inbound& state) noexcept
{
    if (!state.writing) {
        state.writing = true;
        if (writers_++ == 0) {
            nextStallCheck_ = Clock::now() + kReplyStallTimeout / 4;
        }
    }
    state.writeProgress = Clock::now();
    ArmWrite(*listener_, stream, state.out.data() + state.outSent, state.out.size() - state.outSent);
}

void ClientCore::Written(Stream& stream, std::size_t bytes) noexcept
{
    auto found = inbound_.find(&stream);
    if (found == inbound_.end()) {
        return;
    }
    Inbound& state = *found->second;
    if (bytes == 0) {
        Drop(stream);  // a write that took nothing would be armed again for ever
        return;
    }
    state.outSent += bytes;
    if (state.outSent < state.out.size()) {
        StartWrite(stream, state);  // the rest, once the peer takes it
        return;
    }
    state.outSent = 0;
    state.out.Consume(state.out.size());
    state.out.swap(state.next);
    if (!state.out.empty()) {
        StartWrite(stream, state);
        return;
    }
    state.writing = false;
    --writers_;
}

// A peer that no longer reads (it closed, having sent what it had to) gets no
// more answers; what it sent is still delivered, up to the stream's end. Its
// ring, if it has one, cannot be handed over any more: it stays with the
// stream until then.
void ClientCore::WriteFailed(Stream& stream) noexcept
{
    auto found = inbound_.find(&stream);
    if (found == inbound_.end()) {
        return;
    }
    Inbound& state = *found->second;
    if (state.writing) {
        state.writing = false;
        --writers_;
    }
    state.deaf = true;
    state.out.Clear();
    state.next.Clear();
    state.outSent = 0;
}

// A peer that takes none of its answers for kReplyStallTimeout goes.
void ClientCore::DropStalledWriters() noexcept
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
        Drop(*stream);
    }
    nextStallCheck_ = now + kReplyStallTimeout / 4;
}

// ---------------------------------------------------------------- outbound flushing

void ClientCore::FlushWhenWritable(const ConnectionPtr& connection) noexcept
{
    try {
        std::lock_guard<std::mutex> lock(flushMutex_);
        flushRequests_.push_back(connection);
    } catch (...) {
        return;  // no memory: the next writer on the connection flushes it
    }
    flushRequested_.store(true, std::memory_order_release);
    WakeListener(*listener_);
}

void ClientCore::WatchFlushRequests() noexcept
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
        if (connection->IsBroken()) {
            continue;
        }
        Stream& stream = connection->GetStream();
        try {
            flushWatched_.emplace(&stream, std::move(connection));
        } catch (...) {
            continue;
        }
        WatchWritable(*listener_, stream);
    }
    requests.clear();
}

void ClientCore::FlushWritable(Stream& stream) noexcept
{
    auto found = flushWatched_.find(&stream);
    if (found == flushWatched_.end()) {
        return;
    }
    if (!found->second->IsBroken() && found->second->FlushQueued()) {
        WatchWritable(*listener_, stream);
        return;
    }
    // The hand-off's turn ended: a ring control left to it goes now.
    ConnectionPtr due;
    if (!found->second->IsBroken() && found->second->TakeRingControlDue()) {
        due = found->second;
    }
    // A request that came while this event waited may have watched the stream
    // again: the listener must not keep it once the connection can go.
    UnwatchWritable(*listener_, stream);
    flushWatched_.erase(found);
    if (due) {
        AcceptRing(due);
    }
}

// ---------------------------------------------------------------- outbound reads

void ClientCore::WatchReads(const ConnectionPtr& connection) noexcept
{
    try {
        std::lock_guard<std::mutex> lock(flushMutex_);
        readRequests_.push_back(connection);
    } catch (...) {
        return;  // no memory: its requests still read the stream
    }
    readRequested_.store(true, std::memory_order_release);
    WakeListener(*listener_);
}

void ClientCore::WatchReadRequests() noexcept
{
    std::vector<ConnectionPtr>& requests = readTaken_;
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        requests.swap(readRequests_);
        readRequested_.store(false, std::memory_order_relaxed);
    }
    // A connection that broke on our side while its peer stays silent would
    // otherwise be kept open here until the peer hangs up.
    for (auto it = readWatched_.begin(); it != readWatched_.end();) {
        if (it->second->IsBroken()) {
            UnwatchReadable(*listener_, *it->first);
            it = readWatched_.erase(it);
        } else {
            ++it;
        }
    }
    for (ConnectionPtr& connection : requests) {
        if (connection->IsBroken()) {
            continue;
        }
        Stream& stream = connection->GetStream();
        const bool hangUpOnly = connection->RingLive();
        try {
            readWatched_.emplace(&stream, std::move(connection));
        } catch (...) {
            continue;
        }
        if (!(hangUpOnly ? WatchHangUp(*listener_, stream) : WatchReadable(*listener_, stream))) {
            readWatched_.erase(&stream);  // the platform cannot: requests read it
        }
    }
    requests.clear();
}

void ClientCore::ReadWatched(Stream& stream) noexcept
{
    auto found = readWatched_.find(&stream);
    if (found == readWatched_.end()) {
        return;
    }
    const ConnectionPtr connection = found->second;
    switch (connection->ReadWhileIdle()) {
    case OutboundConnection::IdleRead::Led:
        return;  // watched again once that request is done (TakeReadWanted)
    case OutboundConnection::IdleRead::Read:
        AcceptRing(connection);
        // Once posts go through the ring, the peer says nothing more but the
        // answers its requests read: only its hang-up matters.
        if (!connection->IsBroken() &&
            (connection->RingLive() ? WatchHangUp(*listener_, stream) : WatchReadable(*listener_, stream))) {
            return;
        }
        break;
    case OutboundConnection::IdleRead::Broken:
        break;
    }
    UnwatchReadable(*listener_, stream);
    readWatched_.erase(&stream);
}

// The producer's answer to an offer it kept: the accept, once, on the
// connection's turn like any frame of it; and once the ring is attached, the
// switch. The delivery thread never waits for a turn (the connection's writer
// may wait for a peer that waits for this thread): what finds the turn taken
// is left to the writer that holds it, which sends it as it leaves the turn
// (ClientCore::Write, FlushWritable), so that a burst that ends meanwhile
// still takes its ring up.
void ClientCore::AcceptRing(const ConnectionPtr& connection) noexcept
{
    if (!ringOffers_.load(std::memory_order_relaxed)) {
        return;
    }
    const bool onDeliveryThread = delivering_.load(std::memory_order_acquire) && thread_->IsCurrent();
    const Deadline deadline = onDeliveryThread ? kNoWait : Capped(Clock::now() + kPostTimeout);
    const WriterKind kind = WriterKindNow();
    // A turn that came free between the try and the look at it is tried
    // again; so is what another thread left to the turn this one held.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        if (SendRingControl(connection, deadline, kind)) {
            if (!connection->TakeRingControlDue()) {
                return;
            }
        } else if (connection->IsBroken() || connection->LeaveRingControl()) {
            return;
        }
    }
    connection->MarkRingControlDue();  // the next writer's
}

bool ClientCore::SendRingControl(const ConnectionPtr& connection, Deadline deadline, WriterKind kind) noexcept
{
    std::uint32_t version = 0;
    if (connection->TakeRingToAccept(version)) {
        ExpectObjects(connection->GetStream());  // before the attach can come
        unsigned char accept[Ring::kAcceptFrameSize];
        Ring::EncodeAccept(version, accept);
        const TagIPCMessageItem item = Ring::ControlItem(Ring::ControlMessage::Accept, accept, Ring::kAcceptBodySize);
        const OutgoingFrame frame(FrameKind::Control, 0, item, BodyEnd::AsGiven);
        const WriteOutcome outcome = connection->Write(frame, deadline, kind);
        AfterWrite(connection, outcome);
        if (outcome.status == IoStatus::Timeout && !connection->IsBroken()) {
            connection->ReturnRingToAccept();
            return false;
        }
    }
    const WriteOutcome outcome = connection->SwitchToRing(deadline, kind);
    AfterWrite(connection, outcome);
    return outcome.status != IoStatus::Timeout || connection->IsBroken();
}

}  // namespace VeltrosaIPC
