// The consumer's order between a connection's ring and its socket after the
// switch (docs/internals.md, "Shared-memory rings").
//
// The producer writes ring and socket under one writer turn and stamps each
// ring record with the number of frames it had written to the socket before
// it (`count`). A record stamped c goes between socket frames c - 1 and c.
// The producer publishes a record before it writes any later socket frame,
// so once the consumer has read socket frame i, every record stamped i or
// less is in the ring.
//
// The consumer, per connection, delivers what is due (the held record once
// HeldDue(), then, while it holds none, records out of the ring: OnRecord
// says Deliver, Hold - the socket is behind: keep it, read no more of the
// ring - or Broken - the stamps went back: drop the connection):
//   on a doorbell: what is due;
//   on a socket frame read: what is due, the frame, SocketFrameDelivered(),
//     and what is due again.
// A record stamped ahead of anything the socket will carry is held for good:
// the ring stops, the producer's posts go on the socket; one body at most.
#pragma once

#include <cstdint>

namespace VeltrosaIPC {
namespace Ring {

class RingOrder {
public:
    enum class Verdict { Deliver, Hold, Broken };

    Verdict OnRecord(std::uint64_t count) noexcept
    {
        if (count < lastCount_) {
            return Verdict::Broken;  // the producer's socket count only grows
        }
        lastCount_ = count;
        if (count <= socketDelivered_) {
            return Verdict::Deliver;
        }
        holding_ = true;
        heldCount_ = count;
        return Verdict::Hold;
    }

    // The held record is due now: deliver it, then call Released().
    bool HeldDue() const noexcept { return holding_ && heldCount_ <= socketDelivered_; }
    void Released() noexcept { holding_ = false; }
    bool Holding() const noexcept { return holding_; }

    void SocketFrameDelivered() noexcept { ++socketDelivered_; }

private:
    std::uint64_t socketDelivered_ = 0;  // socket frames delivered since the switch
    std::uint64_t lastCount_ = 0;
    std::uint64_t heldCount_ = 0;
    bool holding_ = false;
};

}  // namespace Ring
}  // namespace VeltrosaIPC
