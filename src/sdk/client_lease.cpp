// The client lent for one IPC call at a time, and the one teardown of a live
// client that waits for those calls.
#include <utility>

#include "VeltrosaSdkImpl.h"
#include "message_catalogue.h"

namespace BrevaneSDK {

VeltrosaSdkImpl::ClientLease::ClientLease(VeltrosaSdkImpl& sdk) : sdk_(sdk)
{
    if (sdk_.leases_.Take()) {
        // Stored before the count opened, and kept while a lease is out.
        lent_ = sdk_.leased_.load(std::memory_order_relaxed);
    }
}

void VeltrosaSdkImpl::ClientLease::Return() noexcept
{
    if (lent_ != nullptr) {
        lent_ = nullptr;
        sdk_.ReturnLease();
    }
}

void VeltrosaSdkImpl::ReturnLease() noexcept
{
    // After Give this thread touches the client no more. The last lease of a
    // client taken out wakes whoever waits for it.
    if (leases_.Give()) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        stateChanged_.notify_all();
    }
}

void VeltrosaSdkImpl::UnInit()
{
    if (moduleSlot_.HeldByCaller()) {
        return;  // re-entered from a host callback; the outer call finishes the job
    }
    logCallback.Line(kLogTrace, "UnInit.");
    (void)DropClient(Clock::now() + std::chrono::milliseconds(kConnectWaitLimit), Farewell::None);
}

bool VeltrosaSdkImpl::DropClient(Clock::time_point deadline, Farewell farewell)
{
    // Taken out first: a teardown from one of the log lines below, or one
    // overlapping this one, finds nothing left, and no new call can start on
    // the client while it goes. The calls already on it go out before the
    // disconnect, never after it.
    Retired retired;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!ipcClient || !ipcClient->live) {
            return false;  // none, or one an Init is still creating
        }
        leases_.Close();
        retired = std::move(ipcClient);
    }
    retired->client->CloseBy(deadline);
    {
        // Each lease ends with its IPC call, which the deadline cuts. A count
        // opened again for a newer client was at 0 first.
        std::unique_lock<std::mutex> lock(stateMutex_);
        stateChanged_.wait(lock, [this, &retired] {
            return leases_.Taken() == 0 || leased_.load(std::memory_order_relaxed) != retired.get();
        });
    }
    if (farewell == Farewell::Disconnect) {
        PostDisconnect(*retired);
        logCallback.Line(kLogState, "Post DISCONNECT IPC.");
        logCallback.Line(kLogTrace, "UnInit.");
    }
    const ModuleSlot::Claimed slot = retired->slot;
    // No lock held: the destructor waits for the delivery thread, which may be
    // inside a host callback that calls any export.
    retired.reset();
    moduleSlot_.Release(slot);
    return true;
}

}  // namespace BrevaneSDK
