// Init: the claim of a module slot, the IPC client listening on it, and the
// start of its delivery once the inbound handlers are bound.
#include <utility>

#include "VeltrosaSdkImpl.h"

namespace BrevaneSDK {

int VeltrosaSdkImpl::Init()
{
    // A log line of the claim or release runs the host under poolMutex: an Init
    // from there is refused, as waiting would deadlock.
    if (moduleSlot_.HeldByCaller()) {
        return BREVANE_ERR_NO_MODULE;
    }
    LentClient* const mine = BeginStart();
    if (mine == nullptr) {
        return BREVANE_OK;  // keeps the client and slot it has
    }
    std::unique_ptr<IPCMessageClient> client;
    const ModuleSlot::Claimed slot = GetModuleID(client);
    moduleId.store(slot.moduleId, std::memory_order_release);
    if (!slot) {
        CancelStart();
        return BREVANE_ERR_NO_MODULE;
    }
    moduleSlot_.Announce(slot);
    if (!client || !BindInboundHandlers(*client, slot.moduleId)) {
        // Destroyed once no Init is marked as running: the destructor waits for
        // the delivery thread, which may be in a host callback that calls Init.
        CancelStart();
        client.reset();
        moduleSlot_.Release(slot);
        return BREVANE_ERR_NO_MODULE;
    }
    return GoLive(*mine, std::move(client), slot) ? BREVANE_OK : BREVANE_ERR_NO_MODULE;
}

ModuleSlot::Claimed VeltrosaSdkImpl::GetModuleID(std::unique_ptr<IPCMessageClient>& client)
{
    // A live process outside the pool (one that lost the pool file, or no host
    // at all) may listen on a free slot's endpoint: such slots are passed over.
    std::uint64_t endpointsInUse = 0;
    for (;;) {
        const ModuleSlot::Claimed slot = moduleSlot_.Claim(endpointsInUse);
        if (!slot) {
            return slot;
        }
        IPCMessageClient::ListenError error = IPCMessageClient::ListenError::None;
        client = IPCMessageClient::Listen(slot.moduleId, error);
        if (client || error != IPCMessageClient::ListenError::InUse) {
            return slot;
        }
        endpointsInUse |= SlotBit(slot.poolBit);
        moduleSlot_.PassOver(slot);
    }
}

VeltrosaSdkImpl::LentClient* VeltrosaSdkImpl::BeginStart()
{
    auto starting = std::make_unique<LentClient>();
    LentClient* const mine = starting.get();
    std::unique_lock<std::mutex> lock(stateMutex_);
    stateChanged_.wait(lock, [this] { return !ipcClient || ipcClient->live; });
    if (ipcClient) {
        return nullptr;
    }
    ipcClient = std::move(starting);
    return mine;
}

void VeltrosaSdkImpl::CancelStart() noexcept
{
    Retired gone;
    std::lock_guard<std::mutex> lock(stateMutex_);
    gone = std::move(ipcClient);
    stateChanged_.notify_all();
}

bool VeltrosaSdkImpl::GoLive(LentClient& mine, std::unique_ptr<IPCMessageClient> client,
                             const ModuleSlot::Claimed& slot)
{
    IPCMessageClient* const started = client.get();
    {
        // Lent to this Init at once: an UnRegister on another thread may take
        // it out now, and waits for the Start below before destroying it. The
        // count opens only once the leases of a client taken out before are
        // all back, so that each count is of one client.
        std::unique_lock<std::mutex> lock(stateMutex_);
        stateChanged_.wait(lock, [this] { return leases_.Taken() == 0; });
        mine.client = std::move(client);
        mine.slot = slot;
        mine.live = true;
        leased_.store(&mine, std::memory_order_relaxed);
        leases_.Open(1);
        stateChanged_.notify_all();
    }
    // Delivery starts only now that the handlers are bound and the client can
    // be lent: what peers sent meanwhile (a notice that repeats the handshake
    // included) finds both.
    bool running = true;
    try {
        started->Start();
    } catch (...) {
        running = false;
    }
    ReturnLease();
    if (!running) {
        (void)DropClient(Clock::now(), Farewell::None);
    }
    return running;
}

}  // namespace BrevaneSDK
