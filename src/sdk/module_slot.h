// This process's share of the shared module pool: the claim and the release
// of a slot, each under poolMutex together with its log lines.
#pragma once

#include <atomic>
#include <cstdint>

#include "log_channel.h"
#include "module_pool.h"
#include "owned_mutex.h"
#include "process_life.h"

namespace BrevaneSDK {

class ModuleSlot {
public:
    // A slot this process holds and the module ID derived from it; no slot
    // (moduleId -1) when the claim found none.
    struct Claimed {
        int poolBit = kPoolSlots;
        std::int32_t moduleId = -1;

        explicit operator bool() const noexcept { return moduleId >= 0; }
    };

    explicit ModuleSlot(const LogChannel& log) noexcept : log_(log) {}

    // True on the thread that runs one of the lines below: the log callback
    // re-entered the library, and a claim or release from there is refused,
    // as waiting for poolMutex would deadlock.
    bool HeldByCaller() const noexcept { return poolMutex.HeldByCaller(); }

    // Holds the lowest free slot outside passOver (a bit per slot), without a
    // line: those follow in Announce once the slot's endpoint is ours. No slot
    // when all are taken or when refused.
    Claimed Claim(std::uint64_t passOver = 0);
    // Gives back, without a line, a claimed slot whose endpoint another
    // process listens on.
    void PassOver(const Claimed& slot);
    // The claim's two lines.
    void Announce(const Claimed& slot);
    // Gives the slot back, with its line.
    void Release(const Claimed& slot);

    // From now on a release waits for no other process: the library unloads.
    void Unloading() noexcept { unloading_.store(true, std::memory_order_relaxed); }
    // Lets go of the pool word, when the SDK object goes.
    void Detach();
    // A fresh lock: a thread that held the old one will never release it.
    void ForgetOtherThreads() noexcept { ProcessLife::MakeAnew(poolMutex); }

private:
    const LogChannel& log_;
    OwnedMutex poolMutex;
    std::atomic<bool> unloading_{false};
};

}  // namespace BrevaneSDK
