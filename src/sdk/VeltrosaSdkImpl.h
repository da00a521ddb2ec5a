// The one SDK object of the process, which holds all of the library's state.
//
// Lifetime, in one mechanism with two levels. Every export and inbound handler
// runs as a Call: counted by the CallGate from entry to exit, so that the
// teardown frees the object only once no other thread is inside it. Inside a
// Call, the IPC client is lent by a ClientLease for exactly one IPC call, and
// never across a host callback: UnRegister and UnInit take the client out (no
// new lease), wait for its leases (each ends within its IPC call's deadline),
// and only then post the disconnect and destroy it, all within one deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IPCMessage.h"
#include "VeltrosaSDK.h"
#include "call_gate.h"
#include "log_channel.h"
#include "owned_mutex.h"

namespace BrevaneSDK {

// The host-callback adapter: hands a text (its bytes, one zero byte after
// them, and its length) to the host's BrevaneMsgCallback.
using MsgCallback = std::function<void(char* data, int length)>;

// What Register stores, built once per call and replaced whole by the next one:
// the handshakes and the inbound texts read it without building anything.
struct Registration {
    std::string clientName;
    MsgCallback msgCallback;
    std::uint32_t processId = 0;  // the one connectBody carries
    std::string connectBody;
};

class VeltrosaSdkImpl {
public:
    // One export's run inside the object: tests false once the teardown has
    // begun (or the object cannot be created), and the export then returns
    // its code for "no object".
    class Call;

    // The object of the process, created on first use, with its teardown
    // registered to run when the library unloads. Used only inside a Call.
    static VeltrosaSdkImpl* GetInstance();

    VeltrosaSdkImpl();
    // Runs UnInit and lets go of the pool word; the teardown frees the object
    // only once no call is inside.
    ~VeltrosaSdkImpl();
    VeltrosaSdkImpl(const VeltrosaSdkImpl&) = delete;
    VeltrosaSdkImpl& operator=(const VeltrosaSdkImpl&) = delete;

    int Init();
    void UnInit();
    void SetLogCallback(BrevaneLogCallback callback);
    // Claims the lowest free slot outside passOver (a bit per slot); its lines
    // are logged by AnnounceModuleSlot once the slot's endpoint is ours.
    int GetModuleID(std::uint64_t passOver = 0);
    int Register(std::string name, BrevaneMsgCallback callback);
    int ConnectToBrevaneServer();
    void OnRecvBrevaneServerInfo(TagIPCMessageItem& item);
    void OnRecvServerConnect(TagIPCMessageItem& item);
    // text holds length bytes and needs no zero byte after them.
    int SendMsg(const char* text, std::size_t length);
    int SendMsg(const std::string& text) { return SendMsg(text.data(), text.size()); }
    void UnRegister();

    // The teardown at unload: closes the gate, waits (bounded) for the calls
    // inside, runs UnInit and frees the object if none is left inside.
    static void TearDown() noexcept;
    // In a child forked from this process: gives up what the parent's threads
    // and client left behind, without running any of it.
    void AbandonInheritedState() noexcept;

private:
    class ClientLease;
    // An IPC client with what it was created for: its slot, its module ID, and
    // the calls using it. Installed while an Init creates it, so that a second
    // Init waits for the first instead of claiming another slot.
    struct LentClient {
        enum class State { Starting, Live, Retired };
        std::unique_ptr<IPCMessageClient> client;
        int slot = 0;
        std::int32_t moduleId = -1;
        State state = State::Starting;  // under stateMutex
        unsigned leases = 0;            // under stateMutex
    };
    using Retired = std::unique_ptr<LentClient>;
    using Clock = std::chrono::steady_clock;

    // Takes a live client out so that no new lease can be had, and cuts every
    // IPC call made on it from now on at deadline; empty without one.
    Retired Retire(Clock::time_point deadline);
    void WaitForLeases(const LentClient& retired);
    // Destroys it (what posts left queued goes out by its deadline) and releases its slot.
    void Finish(Retired retired);
    void ReturnLease(LentClient& lent) noexcept;
    // Fresh locks and no leases: the threads that held them will never run here again.
    void ForgetOtherThreads() noexcept;
    void BindInboundHandlers(IPCMessageClient& client, std::int32_t forModule);
    void AnnounceModuleSlot();
    void ReleaseModuleSlot(int slot);
    // Gives back, without a line, a slot whose endpoint another process holds.
    void PassOverModuleSlot(int slot);
    std::shared_ptr<const Registration> RegistrationSnapshot() const;

    LogChannel logCallback;
    std::atomic<std::int32_t> moduleId{0};
    int poolBit = 0;  // written under poolMutex while an Init runs
    // Held over the claim and the release with their log lines, so that an
    // Init from one of those lines is refused instead of deadlocking.
    OwnedMutex poolMutex;
    // Set by the teardown: the release at unload waits for no other process.
    std::atomic<bool> unloading{false};

    // Everything below is guarded by stateMutex, which is held only to read or
    // change these fields: never across I/O, a host callback or a wait other
    // than on stateChanged.
    mutable std::mutex stateMutex;
    std::condition_variable stateChanged;
    std::shared_ptr<const Registration> registration;  // msgCallback and clientName
    std::unique_ptr<LentClient> ipcClient;             // lent out, never used under the lock
};

class VeltrosaSdkImpl::Call {
public:
    Call();
    ~Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    explicit operator bool() const noexcept { return sdk_ != nullptr; }
    VeltrosaSdkImpl* operator->() const noexcept { return sdk_; }

private:
    CallGate::Scope inside_;
    VeltrosaSdkImpl* sdk_ = nullptr;
};

// Held for exactly one IPC call, never across a host callback.
class VeltrosaSdkImpl::ClientLease {
public:
    explicit ClientLease(VeltrosaSdkImpl& sdk);
    ~ClientLease() { Return(); }
    ClientLease(const ClientLease&) = delete;
    ClientLease& operator=(const ClientLease&) = delete;

    explicit operator bool() const noexcept { return lent_ != nullptr; }
    IPCMessageClient* operator->() const noexcept { return lent_->client.get(); }
    // The module ID this client was created for, which its items carry.
    std::int32_t ModuleId() const noexcept { return lent_->moduleId; }
    // Ends the lease before the end of the scope, e.g. before a log line.
    void Return() noexcept;

private:
    VeltrosaSdkImpl& sdk_;
    LentClient* lent_ = nullptr;
};

}  // namespace BrevaneSDK
