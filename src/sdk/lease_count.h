// How many threads have the IPC client lent, and whether it may be lent at all,
// in one atomic word: taking and giving back a lease takes no lock, and no
// lease can be taken once the word is closed. The closer then waits until the
// count has reached 0, and only then destroys what was lent.
#pragma once

#include <atomic>
#include <cstdint>

namespace BrevaneSDK {

class LeaseCount {
public:
    // One more lease while open; false, and nothing counted, once closed.
    bool Take() noexcept
    {
        std::uint32_t word = word_.load(std::memory_order_relaxed);
        while ((word & kOpen) != 0) {
            // Acquire: what the opener set up before Open is visible to the lessee.
            if (word_.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    // Ends a lease. True when it was the last one after Close: the closer may
    // be waiting for it. Release: everything the lessee did with what it was
    // lent happens before the closer sees the count at 0.
    bool Give() noexcept { return word_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    // Opens with taken leases already counted (the opener's own). Only once
    // closed with no lease left, so nothing else changes the word meanwhile.
    void Open(std::uint32_t taken) noexcept { word_.store(kOpen | taken, std::memory_order_release); }

    // No new lease from now on; those taken before stay counted until given back.
    void Close() noexcept { word_.fetch_and(~kOpen, std::memory_order_acq_rel); }

    // The leases not given back yet. Acquire: at 0, all the lessees did
    // happens before what the caller does next.
    std::uint32_t Taken() const noexcept { return word_.load(std::memory_order_acquire) & ~kOpen; }

    // Drops the count, open or not: the threads that held leases will never
    // give them back.
    void ForgetLeases() noexcept { word_.fetch_and(kOpen, std::memory_order_acq_rel); }

private:
    static constexpr std::uint32_t kOpen = 0x80000000u;
    std::atomic<std::uint32_t> word_{0};
};

}  // namespace BrevaneSDK
