#include "VeltrosaSdkImpl.h"

#include <new>
#include <utility>

#include "message_catalogue.h"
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
        if (!ProcessLife::RunInForkedChild(ProcessLife::ChildStep::AbandonSdk, &AbandonInForkedChild)) {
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
    if (ProcessLife::OtherThreadsEnded()) {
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
    sdk->moduleSlot_.Unloading();
    try {
        sdk->UnInit();
    } catch (...) {
    }
}

VeltrosaSdkImpl::~VeltrosaSdkImpl()
{
    VeltrosaSdkImpl* self = this;
    (void)instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    moduleSlot_.Unloading();
    try {
        UnInit();
    } catch (...) {
        // No memory at unload: what is left goes with the process.
    }
    // A handler that destroyed its own client may still be on its way out.
    (void)CallGate::Drain(kTeardownPatience);
    // A delivery thread whose client was destroyed inside a host callback
    // still runs the IPC library's code on its way out.
    if (!ProcessLife::OtherThreadsEnded()) {
        IPCMessageClient::JoinReleasedThreads();
    }
    moduleSlot_.Detach();
}

void VeltrosaSdkImpl::AbandonInheritedState() noexcept
{
    // The parent's client: its destructor would wait for threads this process
    // does not have, and its slot is the parent's. The IPC library's own fork
    // handler has closed this process's copies of its descriptors.
    (void)ipcClient.release();
    leases_.Close();
    ForgetOtherThreads();
}

void VeltrosaSdkImpl::ForgetOtherThreads() noexcept
{
    // A thread that held one of the locks, or waited on the condition, will
    // never release it: fresh ones, the old ones left as they are.
    ProcessLife::MakeAnew(stateMutex_);
    ProcessLife::MakeAnew(stateChanged_);
    moduleSlot_.ForgetOtherThreads();
    leases_.ForgetLeases();
}

void VeltrosaSdkImpl::SetLogCallback(BrevaneLogCallback callback)
{
    logCallback.SetCallback(callback);
    LogChannel::Greet(callback);
}

std::shared_ptr<const Registration> VeltrosaSdkImpl::RegistrationSnapshot() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return registration_;
}

}  // namespace BrevaneSDK
