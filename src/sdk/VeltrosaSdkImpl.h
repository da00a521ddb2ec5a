// The one SDK object of the process, which holds all of the library's state.
//
// Lifetime, in one mechanism with two levels. Every export and inbound handler
// runs as a Call: counted by the CallGate from entry to exit, so that the
// teardown frees the object only once no other thread is inside it. Inside a
// Call, the IPC client is lent by a ClientLease for exactly one IPC call, and
// never across a host callback: UnRegister and UnInit take the client out (no
// new lease), wait for its leases (each ends within its IPC call's deadline),
// and only then post the disconnect and destroy it, all within one deadline.
// A lease is counted in one atomic word (LeaseCount) and takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IPCMessage.h"
#include "VeltrosaSDK.h"
#include "call_gate.h"
#include "lease_count.h"
#include "log_channel.h"
#include "module_slot.h"

namespace BrevaneSDK {

// What Register stores for the handshakes, built once per call and replaced
// whole by the next one: they read it without building anything.
struct Registration {
    std::string clientName;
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
    // Claims the lowest free slot whose endpoint this process can listen on,
    // and sets client to the one listening there (null when it could not be
    // made); no slot when none is free. Its lines are logged only by Init.
    // Named, as in those lines, for what Init wants of it: the module ID,
    // which comes only with a claimed slot (the caller's to release).
    ModuleSlot::Claimed GetModuleID(std::unique_ptr<IPCMessageClient>& client);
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
    // An IPC client with what it was created for: its slot and its module ID.
    // Installed while an Init creates it, so that a second Init waits for the
    // first instead of claiming another slot.
    struct LentClient {
        std::unique_ptr<IPCMessageClient> client;
        ModuleSlot::Claimed slot;
        bool live = false;  // under stateMutex_; false while an Init creates it
    };
    using Retired = std::unique_ptr<LentClient>;
    using Clock = std::chrono::steady_clock;
    enum class Farewell { None, Disconnect };

    // Marks an Init as running, once no other one is; null when a client exists.
    LentClient* BeginStart();
    void CancelStart() noexcept;
    // Lends the client to the Init that made it, starts its delivery and ends
    // that lease; false when delivery could not start (the client is gone then).
    bool GoLive(LentClient& mine, std::unique_ptr<IPCMessageClient> client, const ModuleSlot::Claimed& slot);
    bool BindInboundHandlers(IPCMessageClient& client, std::int32_t forModule) noexcept;

    // The one teardown of a live client: takes it out so that no new lease can
    // be had, cuts every IPC call made on it from now on at deadline, waits for
    // its leases, posts the disconnect when asked, destroys it (what posts left
    // queued goes out by the deadline) and releases its slot. False without one.
    bool DropClient(Clock::time_point deadline, Farewell farewell);
    void PostDisconnect(const LentClient& retired) noexcept;
    void ReturnLease() noexcept;
    // Fresh locks and no leases: the threads that held them will never run here again.
    void ForgetOtherThreads() noexcept;
    std::shared_ptr<const Registration> RegistrationSnapshot() const;

    // The host's BrevaneMsgCallback, read once per inbound text without a lock.
    std::atomic<BrevaneMsgCallback> msgCallback{nullptr};
    LogChannel logCallback;
    std::atomic<std::int32_t> moduleId{0};
    // poolMutex, held over the claim and the release with their log lines.
    ModuleSlot moduleSlot_{logCallback};

    // The live client's leases, and the client they lend: set before the count
    // opens, and changed only once it is closed with no lease left.
    LeaseCount leases_;
    std::atomic<LentClient*> leased_{nullptr};

    // Everything below is guarded by stateMutex_, which is held only to read or
    // change these fields: never across I/O, a host callback or a wait other
    // than on stateChanged_.
    mutable std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    std::shared_ptr<const Registration> registration_;  // clientName
    std::unique_ptr<LentClient> ipcClient;              // lent out, never used under the lock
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
    std::int32_t ModuleId() const noexcept { return lent_->slot.moduleId; }
    // Ends the lease before the end of the scope, e.g. before a log line.
    void Return() noexcept;

private:
    VeltrosaSdkImpl& sdk_;
    LentClient* lent_ = nullptr;
};

}  // namespace BrevaneSDK
