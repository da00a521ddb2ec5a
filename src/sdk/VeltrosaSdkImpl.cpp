#include "VeltrosaSdkImpl.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "fork_hook.h"
#include "module_pool.h"
#include "pool_word.h"
#include "process_info.h"
#include "unload_hook.h"

namespace BrevaneSDK {
namespace {

// The object while it lives; cleared by the teardown, so that a call that
// still comes in at process exit after it finds no object instead of a freed one.
std::atomic<VeltrosaSdkImpl*> liveInstance{nullptr};

// The object a forked child finds its parent's state in: the newest one.
std::atomic<VeltrosaSdkImpl*> forkedInstance{nullptr};

// Runs at dlclose, or at process exit while the library is still loaded.
void TearDownInstance()
{
    delete liveInstance.exchange(nullptr, std::memory_order_acq_rel);
}

void AbandonInForkedChild()
{
    RefreshProcessId();
    if (VeltrosaSdkImpl* sdk = forkedInstance.load(std::memory_order_acquire)) {
        sdk->AbandonInheritedState();
    }
}

VeltrosaSdkImpl* CreateInstance()
{
    auto sdk = std::make_unique<VeltrosaSdkImpl>();
    if (!RunAtUnload(&TearDownInstance)) {
        throw std::bad_alloc();  // retried by the next call
    }
    liveInstance.store(sdk.get(), std::memory_order_release);
    return sdk.release();
}

}  // namespace

VeltrosaSdkImpl* VeltrosaSdkImpl::GetInstance()
{
    // Constructed once, even when several threads make the first call.
    static VeltrosaSdkImpl* const created = CreateInstance();
    (void)created;
    return liveInstance.load(std::memory_order_acquire);
}

VeltrosaSdkImpl::VeltrosaSdkImpl()
{
    static const bool forkHooked = [] {
        if (!RunInForkedChild(&AbandonInForkedChild)) {
            throw std::bad_alloc();  // retried by the next object
        }
        return true;
    }();
    (void)forkHooked;
    threadsInside.reserve(8);
    forkedInstance.store(this, std::memory_order_release);
}

VeltrosaSdkImpl::~VeltrosaSdkImpl()
{
    unloading.store(true, std::memory_order_relaxed);
    VeltrosaSdkImpl* self = this;
    (void)forkedInstance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    if (OtherThreadsEnded()) {
        ForgetOtherThreads();  // they may have died anywhere in here
    }
    try {
        // An Init still running would leave a client behind, unless it is
        // this thread's own (exit from a log line of its claim).
        if (!poolMutex.HeldByCaller()) {
            std::unique_lock<std::mutex> lock(stateMutex);
            stateChanged.wait(lock, [this] { return !starting; });
        }
        UnInit();
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            WaitForOtherThreadsInside(lock);
        }
        // A delivery thread whose client was destroyed inside a host callback
        // still runs our handler's code on its way out.
        if (!OtherThreadsEnded()) {
            IPCMessageClient::JoinReleasedThreads();
        }
        OwnedLock pool(poolMutex);
        PoolWord::OfProcess().Detach();
    } catch (...) {
        // A lock that cannot be taken at unload leaves the word to the kernel's
        // bookkeeping: our hold on it ends with the process.
    }
}

void VeltrosaSdkImpl::WaitForOtherThreadsInside(std::unique_lock<std::mutex>& lock)
{
    // This thread's own (exit from inside a host callback) is not waited for.
    const std::thread::id self = std::this_thread::get_id();
    stateChanged.wait(lock, [this, self] {
        return std::all_of(threadsInside.begin(), threadsInside.end(),
                           [self](std::thread::id inside) { return inside == self; });
    });
}

void VeltrosaSdkImpl::LeaveInside() noexcept
{
    // Gone when a child forked meanwhile has forgotten it.
    const auto mine = std::find(threadsInside.begin(), threadsInside.end(), std::this_thread::get_id());
    if (mine != threadsInside.end()) {
        threadsInside.erase(mine);
    }
    stateChanged.notify_all();
}

void VeltrosaSdkImpl::AbandonInheritedState() noexcept
{
    // The parent's client: its destructor would wait for threads this process
    // does not have, and its slot is the parent's. The IPC library's own fork
    // handler has closed this process's copies of its descriptors.
    (void)ipcClient.release();
    ForgetOtherThreads();
}

void VeltrosaSdkImpl::ForgetOtherThreads() noexcept
{
    // A thread that held one of the locks, or waited on the condition, will
    // never release it: fresh ones, the old ones left as they are.
    new (&stateMutex) std::mutex();
    new (&stateChanged) std::condition_variable();
    new (&poolMutex) OwnedMutex();
    if (ipcClient) {
        ipcClient->leases = 0;
    }
    starting = false;
    new (&threadsInside) std::vector<std::thread::id>();
}

int VeltrosaSdkImpl::Init()
{
    // A log line of the claim or release runs the host under poolMutex: an Init
    // from there is refused, as waiting would deadlock.
    if (poolMutex.HeldByCaller()) {
        return BREVANE_ERR_NO_MODULE;
    }
    // Allocated first: nothing may throw between marking an Init as running
    // and clearing the mark.
    auto lent = std::make_unique<LentClient>();
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [this] { return !starting; });
        if (ipcClient) {
            return BREVANE_OK;  // keeps the client and slot it has
        }
        starting = true;
    }
    auto started = [this](std::unique_ptr<LentClient> created) noexcept {
        std::lock_guard<std::mutex> lock(stateMutex);
        ipcClient = std::move(created);
        starting = false;
        stateChanged.notify_all();
    };

    // A live process outside the pool (one that lost the pool file, or no host
    // at all) may listen on a free slot's endpoint: such slots are passed over,
    // and only the slot finally taken is logged.
    std::uint64_t endpointsInUse = 0;
    std::unique_ptr<IPCMessageClient> client;
    std::int32_t id;
    while ((id = GetModuleID(endpointsInUse)) >= 0) {
        try {
            client.reset(new IPCMessageClient(id, false, false));
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::address_in_use) {
                endpointsInUse |= SlotBit(poolBit);
                PassOverModuleSlot(poolBit);
                continue;
            }
        } catch (...) {
        }
        break;
    }
    moduleId.store(id, std::memory_order_release);
    if (id < 0) {
        started(nullptr);
        return BREVANE_ERR_NO_MODULE;
    }
    const int slot = poolBit;
    AnnounceModuleSlot();

    lent->slot = slot;
    lent->client = std::move(client);
    bool bound = false;
    try {
        if (lent->client) {
            BindInboundHandlers(*lent->client, id);
            lent->client->Start();  // only now, so that nothing sent meanwhile finds no handler
            bound = true;
        }
    } catch (...) {
    }
    if (!bound) {
        // Destroyed with no Init marked as running: the destructor waits for the
        // delivery thread, which may be in a host callback that calls Init.
        started(nullptr);
        lent.reset();
        ReleaseModuleSlot(slot);
        return BREVANE_ERR_NO_MODULE;
    }
    started(std::move(lent));
    return BREVANE_OK;
}

void VeltrosaSdkImpl::UnInit()
{
    if (poolMutex.HeldByCaller()) {
        return;  // re-entered from a host callback; the outer call finishes the job
    }
    logCallback.Line(kLogTrace, "UnInit.");
    Finish(Retire());
}

VeltrosaSdkImpl::Retired VeltrosaSdkImpl::Retire()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (ipcClient) {
        threadsInside.push_back(std::this_thread::get_id());
        ipcClient->retired = true;
    }
    return std::move(ipcClient);
}

void VeltrosaSdkImpl::Finish(Retired retired)
{
    if (!retired) {
        return;
    }
    {
        // Each lease ends with its call's own deadline.
        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [&retired] { return retired->leases == 0; });
    }
    const int slot = retired->slot;
    // No lock held: the destructor waits for the delivery thread, which may be
    // inside a host callback that calls any export.
    retired.reset();
    ReleaseModuleSlot(slot);
    std::lock_guard<std::mutex> lock(stateMutex);
    LeaveInside();
}

VeltrosaSdkImpl::ClientLease::ClientLease(VeltrosaSdkImpl& sdk) : sdk_(sdk)
{
    std::lock_guard<std::mutex> lock(sdk_.stateMutex);
    lent_ = sdk_.ipcClient.get();
    if (lent_ != nullptr) {
        ++lent_->leases;
    }
}

void VeltrosaSdkImpl::ClientLease::Return() noexcept
{
    if (lent_ != nullptr) {
        sdk_.ReturnLease(*lent_);
        lent_ = nullptr;
    }
}

void VeltrosaSdkImpl::ReturnLease(LentClient& lent) noexcept
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (--lent.leases == 0 && lent.retired) {
        stateChanged.notify_all();
    }
}

void VeltrosaSdkImpl::SetLogCallback(BrevaneLogCallback callback)
{
    logCallback.SetCallback(callback);
    callback(kLogState, kLogTag, "SetLogCallback Succeed.");
}

std::shared_ptr<const Registration> VeltrosaSdkImpl::RegistrationSnapshot() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return registration;
}

}  // namespace BrevaneSDK
