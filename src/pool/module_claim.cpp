// The claim and the release of this process's module slot.
#include "VeltrosaSdkImpl.h"
#include "module_pool.h"
#include "pool_word.h"

namespace BrevaneSDK {
namespace {

// The pool lines show the word's low 32 bits as an int.
int LowBits(std::uint64_t word) noexcept
{
    return static_cast<int>(static_cast<std::uint32_t>(word));
}

}  // namespace

int VeltrosaSdkImpl::GetModuleID(std::uint64_t passOver)
{
    OwnedLock pool(poolMutex);
    if (!pool) {
        return -1;  // a log callback under the claim or release re-entered Init
    }
    poolBit = ClaimLowestFreeSlot(PoolWord::OfProcess(), passOver);
    if (poolBit >= kPoolSlots) {
        return -1;
    }
    return ModuleIdForSlot(poolBit);
}

void VeltrosaSdkImpl::AnnounceModuleSlot()
{
    OwnedLock pool(poolMutex);
    if (!pool) {
        return;
    }
    logCallback.Line(kLogState, "GetModuleID, modulePool bit = %d", poolBit);
    if (logCallback.Active()) {
        logCallback.Line(kLogState, "GetModuleID, brevaneSdkModulePool = %d", LowBits(PoolWord::OfProcess().Read()));
    }
}

void VeltrosaSdkImpl::PassOverModuleSlot(int slot)
{
    OwnedLock pool(poolMutex);
    if (pool) {
        ReleaseSlot(PoolWord::OfProcess(), slot);
    }
}

void VeltrosaSdkImpl::ReleaseModuleSlot(int slot)
{
    OwnedLock pool(poolMutex);
    if (!pool) {
        return;
    }
    const std::uint64_t stored =
        ReleaseSlot(PoolWord::OfProcess(), slot,
                    unloading.load(std::memory_order_relaxed) ? std::chrono::milliseconds(0) : kReleasePatience);
    logCallback.Line(kLogState, "Release mmoduleid, brevaneSdkModulePool = %d", LowBits(stored));
}

}  // namespace BrevaneSDK
