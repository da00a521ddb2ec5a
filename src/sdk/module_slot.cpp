#include "module_slot.h"

#include "pool_word.h"

namespace BrevaneSDK {
namespace {

// The pool lines show the word's low 32 bits as an int.
int LowBits(std::uint64_t word) noexcept
{
    return static_cast<int>(static_cast<std::uint32_t>(word));
}

}  // namespace

ModuleSlot::Claimed ModuleSlot::Claim(std::uint64_t passOver)
{
    Claimed claimed;
    OwnedLock pool(poolMutex);
    if (!pool) {
        return claimed;
    }
    const int slot = ClaimLowestFreeSlot(PoolWord::OfProcess(), passOver);
    if (slot < kPoolSlots) {
        claimed.poolBit = slot;
        claimed.moduleId = ModuleIdForSlot(slot);
    }
    return claimed;
}

void ModuleSlot::PassOver(const Claimed& slot)
{
    OwnedLock pool(poolMutex);
    if (pool) {
        ReleaseSlot(PoolWord::OfProcess(), slot.poolBit);
    }
}

void ModuleSlot::Announce(const Claimed& slot)
{
    OwnedLock pool(poolMutex);
    if (!pool) {
        return;
    }
    log_.Line(kLogState, "GetModuleID, modulePool bit = %d", slot.poolBit);
    if (log_.Active()) {
        log_.Line(kLogState, "GetModuleID, brevaneSdkModulePool = %d", LowBits(PoolWord::OfProcess().Read()));
    }
}

void ModuleSlot::Release(const Claimed& slot)
{
    OwnedLock pool(poolMutex);
    if (!pool) {
        return;
    }
    const std::uint64_t stored =
        ReleaseSlot(PoolWord::OfProcess(), slot.poolBit,
                    unloading_.load(std::memory_order_relaxed) ? std::chrono::milliseconds(0) : kReleasePatience);
    log_.Line(kLogState, "Release mmoduleid, brevaneSdkModulePool = %d", LowBits(stored));
}

void ModuleSlot::Detach()
{
    OwnedLock pool(poolMutex);
    if (pool) {
        PoolWord::OfProcess().Detach();
    }
}

}  // namespace BrevaneSDK
