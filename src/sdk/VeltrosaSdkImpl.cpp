#include "VeltrosaSdkImpl.h"

#include <algorithm>
#include <new>
#include <utility>

#include "module_pool.h"
#include "pool_word.h"
#include "process_info.h"
#include "unload_hook.h"

namespace BrevaneSDK {
namespace {

// The object while it lives; cleared by the teardown, so that a call that
// still comes in at process exit after it finds no object instead of a freed one.
std::atomic<VeltrosaSdkImpl*> liveInstance{nullptr};

// Runs at dlclose, or at process exit while the library is still loaded.
void TearDownInstance()
{
    delete liveInstance.exchange(nullptr, std::memory_order_acq_rel);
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

VeltrosaSdkImpl::~VeltrosaSdkImpl()
{
    try {
        UnInit();
        WaitForHandlersOnOtherThreads();
        // A delivery thread whose client was destroyed inside a host callback
        // still runs our handler's code on its way out.
        if (!OtherThreadsEnded()) {
            IPCMessageClient::JoinReleasedThreads();
        }
        OwnedLock pool(poolMutex);
        DetachPoolWord();
    } catch (...) {
        // A lock that cannot be taken at unload leaves the word to the kernel's
        // bookkeeping: our hold on it ends with the process.
    }
}

void VeltrosaSdkImpl::WaitForHandlersOnOtherThreads()
{
    if (OtherThreadsEnded() || handlersPid.load(std::memory_order_acquire) != CurrentProcessId()) {
        // Threads ended by the system may have died inside a handler, and a
        // forked child has none of its parent's threads (nor may it take a
        // lock one of them held at the fork).
        return;
    }
    // A handler on this thread (exit from inside a host callback) is not waited for.
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(handlersMutex);
    handlersDone.wait(lock, [this, self] {
        return std::all_of(handlersRunning.begin(), handlersRunning.end(),
                           [self](std::thread::id running) { return running == self; });
    });
}

int VeltrosaSdkImpl::Init()
{
    // A log line of the claim or release runs the host under poolMutex, and a
    // line of Init or UnInit under lifecycleMutex: an Init from there is
    // refused, as waiting would deadlock or invert the lock order.
    if (poolMutex.HeldByCaller()) {
        return BREVANE_ERR_NO_MODULE;
    }
    OwnedLock lifecycle(lifecycleMutex);
    if (!lifecycle) {
        return BREVANE_ERR_NO_MODULE;
    }
    {
        std::shared_lock<std::shared_mutex> gate(clientGate);
        if (LiveClient() != nullptr) {
            return BREVANE_OK;  // keeps the client and slot it has
        }
    }
    // A client inherited across fork is our parent's: not ours to use, and its
    // slot is not ours to give back. The IPC library only closes this
    // process's copies of its descriptors.
    TakeClient().reset();

    const std::int32_t id = GetModuleID();
    moduleId.store(id, std::memory_order_release);
    if (id < 0) {
        return BREVANE_ERR_NO_MODULE;
    }
    const int slot = poolBit;

    std::unique_ptr<IPCMessageClient> client;
    try {
        client.reset(new IPCMessageClient(id, false, false));
    } catch (...) {
        ReleaseModuleSlot(slot);
        return BREVANE_ERR_NO_MODULE;
    }
    IPCMessageClient& bound = *client;
    {
        std::unique_lock<std::shared_mutex> gate(clientGate);
        ipcClient = std::move(client);
        ownerPid = CurrentProcessId();
    }
    try {
        BindInboundHandlers(bound, id);
    } catch (...) {
        std::unique_ptr<IPCMessageClient> failed = TakeClient(nullptr);
        lifecycle.Unlock();
        failed.reset();
        ReleaseModuleSlot(slot);
        return BREVANE_ERR_NO_MODULE;
    }
    return BREVANE_OK;
}

void VeltrosaSdkImpl::UnInit()
{
    if (poolMutex.HeldByCaller()) {
        return;  // re-entered from a host callback; the outer call finishes the job
    }
    OwnedLock lifecycle(lifecycleMutex);
    if (!lifecycle) {
        return;
    }
    UnInitHolding(lifecycle);
}

void VeltrosaSdkImpl::UnInitHolding(OwnedLock& lifecycle)
{
    logCallback.Line(kLogTrace, "UnInit.");
    bool inherited = false;
    std::unique_ptr<IPCMessageClient> client = TakeClient(&inherited);
    if (!client) {
        return;
    }
    if (inherited) {
        client.reset();  // the parent's client and slot: nothing of ours to release
        return;
    }
    const int slot = poolBit;
    // The destructor waits for the delivery thread, which may be inside a host
    // callback that calls an export needing lifecycleMutex.
    lifecycle.Unlock();
    client.reset();
    ReleaseModuleSlot(slot);
}

void VeltrosaSdkImpl::SetLogCallback(BrevaneLogCallback callback)
{
    logCallback.SetCallback(callback);
    callback(kLogState, kLogTag, "SetLogCallback Succeed.");
}

IPCMessageClient* VeltrosaSdkImpl::LiveClient() const noexcept
{
    return ipcClient && ownerPid == CurrentProcessId() ? ipcClient.get() : nullptr;
}

std::unique_ptr<IPCMessageClient> VeltrosaSdkImpl::TakeClient(bool* inherited)
{
    std::unique_lock<std::shared_mutex> gate(clientGate, std::defer_lock);
    if (!OtherThreadsEnded()) {
        gate.lock();
    } else {
        (void)gate.try_lock();  // a thread ended by the system may hold it shared
    }
    if (inherited != nullptr) {
        *inherited = ipcClient && ownerPid != CurrentProcessId();
    }
    return std::move(ipcClient);
}

std::shared_ptr<const std::string> VeltrosaSdkImpl::ClientNameSnapshot() const
{
    std::lock_guard<std::mutex> lock(linkMutex);
    return clientName;
}

std::shared_ptr<const MsgCallback> VeltrosaSdkImpl::MsgCallbackSnapshot() const
{
    std::lock_guard<std::mutex> lock(linkMutex);
    return msgCallback;
}

}  // namespace BrevaneSDK
