#include "VeltrosaSdkImpl.h"

#include <new>
#include <system_error>
#include <utility>

#include "message_catalogue.h"
#include "module_pool.h"
#include "pool_word.h"
#include "process_info.h"
#include "process_life.h"
#include "unload_hook.h"

namespace BrevaneSDK {
namespace {

// The newest object while it lives: the one the teardown frees and a forked
// child's step abandons.
std::atomic<VeltrosaSdkImpl*> instance{nullptr};

// How long the teardown waits for other threads to leave the object: as long
// as an IPC call of theirs can last. One still inside after it (held in a host
// callback) keeps the object, which is then never freed.
constexpr std::chrono::milliseconds kTeardownPatience{kConnectWaitLimit};

// The fork handler's step for the SDK, after those of the descriptors (the pool
// word's among them); the IPC library's own handler settles its clients.
void AbandonInForkedChild() noexcept
{
    RefreshProcessId();
    CallGate::ForgetOtherThreads();
    if (VeltrosaSdkImpl* sdk = instance.load(std::memory_order_acquire)) {
        sdk->AbandonInheritedState();
    }
}

VeltrosaSdkImpl* CreateInstance()
{
    auto sdk = std::make_unique<VeltrosaSdkImpl>();
    if (!RunAtUnload(&VeltrosaSdkImpl::TearDown)) {
        throw std::bad_alloc();  // retried by the next call
    }
    return sdk.release();
}

}  // namespace

VeltrosaSdkImpl* VeltrosaSdkImpl::GetInstance()
{
    // Constructed once, even when several threads make the first call.
    static VeltrosaSdkImpl* const created = CreateInstance();
    return created;
}

VeltrosaSdkImpl::Call::Call()
{
    // Inside before the object is looked at: the teardown frees it only once
    // every call that got in has left.
    if (inside_) {
        sdk_ = GetInstance();
    }
}

VeltrosaSdkImpl::VeltrosaSdkImpl()
{
    static const bool forkHooked = [] {
        if (!processlife::runInForkedChild(processlife::ChildStep::AbandonSdk, &AbandonInForkedChild)) {
            throw std::bad_alloc();  // retried by the next object
        }
        return true;
    }();
    (void)forkHooked;
    instance.store(this, std::memory_order_release);
}

void VeltrosaSdkImpl::TearDown() noexcept
{
    VeltrosaSdkImpl* sdk = instance.load(std::memory_order_acquire);
    if (processlife::otherThreadsEnded()) {
        // Windows process exit: the other threads died wherever they were.
        CallGate::ForgetOtherThreads();
        if (sdk != nullptr) {
            sdk->ForgetOtherThreads();
        }
    }
    CallGate::Close();
    const bool drained = CallGate::Drain(kTeardownPatience);
    if (sdk == nullptr) {
        return;
    }
    if (drained) {
        delete sdk;
        return;
    }
    // A thread still inside keeps the object: only the client and slot go.
    sdk->unloading.store(true, std::memory_order_relaxed);
    try {
        sdk->UnInit();
    } catch (...) {
    }
}

VeltrosaSdkImpl::~VeltrosaSdkImpl()
{
    VeltrosaSdkImpl* self = this;
    (void)instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    unloading.store(true, std::memory_order_relaxed);
    try {
        UnInit();
    } catch (...) {
        // No memory at unload: what is left goes with the process.
    }
    // A handler that destroyed its own client may still be on its way out.
    (void)CallGate::Drain(kTeardownPatience);
    // A delivery thread whose client was destroyed inside a host callback
    // still runs the IPC library's code on its way out.
    if (!processlife::otherThreadsEnded()) {
        IPCMessageClient::JoinReleasedThreads();
    }
    OwnedLock pool(poolMutex);
    if (pool) {
        PoolWord::OfProcess().Detach();
    }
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
    processlife::makeAnew(stateMutex);
    processlife::makeAnew(stateChanged);
    processlife::makeAnew(poolMutex);
    if (ipcClient) {
        ipcClient->leases = 0;
    }
}

int VeltrosaSdkImpl::Init()
{
    // A log line of the claim or release runs the host under poolMutex: an Init
    // from there is refused, as waiting would deadlock.
    if (poolMutex.HeldByCaller()) {
        return BREVANE_ERR_NO_MODULE;
    }
    auto starting = std::make_unique<LentClient>();
    LentClient* const mine = starting.get();
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [this] { return !ipcClient || ipcClient->state != LentClient::State::Starting; });
        if (ipcClient) {
            return BREVANE_OK;  // keeps the client and slot it has
        }
        ipcClient = std::move(starting);
    }
    auto failed = [this]() noexcept {
        Retired gone;
        std::lock_guard<std::mutex> lock(stateMutex);
        gone = std::move(ipcClient);
        stateChanged.notify_all();
        return gone;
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
        (void)failed();
        return BREVANE_ERR_NO_MODULE;
    }
    const int slot = poolBit;
    AnnounceModuleSlot();

    bool bound = false;
    try {
        if (client) {
            BindInboundHandlers(*client, id);
            bound = true;
        }
    } catch (...) {
    }
    if (!bound) {
        // Destroyed once no Init is marked as running: the destructor waits for
        // the delivery thread, which may be in a host callback that calls Init.
        Retired gone = failed();
        gone.reset();
        client.reset();
        ReleaseModuleSlot(slot);
        return BREVANE_ERR_NO_MODULE;
    }
    IPCMessageClient* const started = client.get();
    {
        // Lent to this Init at once: an UnRegister on another thread may take
        // it out now, and waits for the Start below before destroying it.
        std::lock_guard<std::mutex> lock(stateMutex);
        mine->client = std::move(client);
        mine->slot = slot;
        mine->moduleId = id;
        mine->state = LentClient::State::Live;
        mine->leases = 1;
        stateChanged.notify_all();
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
    ReturnLease(*mine);
    if (!running) {
        Retired gone = Retire(Clock::now());
        if (gone) {
            WaitForLeases(*gone);
            Finish(std::move(gone));
        }
        return BREVANE_ERR_NO_MODULE;
    }
    return BREVANE_OK;
}

void VeltrosaSdkImpl::UnInit()
{
    if (poolMutex.HeldByCaller()) {
        return;  // re-entered from a host callback; the outer call finishes the job
    }
    logCallback.Line(kLogTrace, "UnInit.");
    Retired retired = Retire(Clock::now() + std::chrono::milliseconds(kConnectWaitLimit));
    if (retired) {
        WaitForLeases(*retired);
        Finish(std::move(retired));
    }
}

VeltrosaSdkImpl::Retired VeltrosaSdkImpl::Retire(Clock::time_point deadline)
{
    Retired retired;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!ipcClient || ipcClient->state != LentClient::State::Live) {
            return nullptr;  // none, or one an Init is still creating
        }
        ipcClient->state = LentClient::State::Retired;
        retired = std::move(ipcClient);
    }
    retired->client->CloseBy(deadline);
    return retired;
}

void VeltrosaSdkImpl::WaitForLeases(const LentClient& retired)
{
    // Each lease ends with its IPC call, which the deadline of Retire cuts.
    std::unique_lock<std::mutex> lock(stateMutex);
    stateChanged.wait(lock, [&retired] { return retired.leases == 0; });
}

void VeltrosaSdkImpl::Finish(Retired retired)
{
    const int slot = retired->slot;
    // No lock held: the destructor waits for the delivery thread, which may be
    // inside a host callback that calls any export.
    retired.reset();
    ReleaseModuleSlot(slot);
}

VeltrosaSdkImpl::ClientLease::ClientLease(VeltrosaSdkImpl& sdk) : sdk_(sdk)
{
    std::lock_guard<std::mutex> lock(sdk_.stateMutex);
    LentClient* lent = sdk_.ipcClient.get();
    if (lent != nullptr && lent->state == LentClient::State::Live) {
        ++lent->leases;
        lent_ = lent;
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
    // Under the lock: once the waiter has it, this thread touches the client no more.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (--lent.leases == 0 && lent.state == LentClient::State::Retired) {
        stateChanged.notify_all();
    }
}

void VeltrosaSdkImpl::SetLogCallback(BrevaneLogCallback callback)
{
    logCallback.SetCallback(callback);
    LogChannel::Greet(callback);
}

std::shared_ptr<const Registration> VeltrosaSdkImpl::RegistrationSnapshot() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return registration;
}

}  // namespace BrevaneSDK
