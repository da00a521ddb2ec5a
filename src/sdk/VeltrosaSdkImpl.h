// The one SDK object of the process, which holds all of the library's state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IPCMessage.h"
#include "VeltrosaSDK.h"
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
    // The object of the process, created on first use, with its teardown
    // registered to run when the library unloads. Null once torn down.
    static VeltrosaSdkImpl* GetInstance();

    VeltrosaSdkImpl();
    // Runs UnInit and lets go of the pool word, then the fields go.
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

    // In a child forked from this process: gives up what the parent's threads
    // and client left behind, without running any of it.
    void AbandonInheritedState() noexcept;

private:
    // Marks the calling thread as running one of our inbound handlers.
    class HandlerScope;
    // The client lent out for exactly one IPC call; null when there is none.
    class ClientLease;
    // An IPC client with the slot it was created for and the calls using it.
    struct LentClient {
        std::unique_ptr<IPCMessageClient> client;
        int slot = 0;
        unsigned leases = 0;   // under stateMutex
        bool retired = false;  // under stateMutex: taken out by UnInit
    };
    using Retired = std::unique_ptr<LentClient>;

    // Takes the client out so that no new lease can be had; empty without one.
    Retired Retire();
    // Waits for the leases on it, destroys it and releases its slot.
    void Finish(Retired retired);
    void ReturnLease(LentClient& lent) noexcept;
    // Forgets every thread that was inside the object: none of them will ever
    // leave it (the system ended them, or they stayed in the parent process).
    void ForgetOtherThreads() noexcept;
    // With stateMutex held: takes the calling thread off threadsInside once.
    void LeaveInside() noexcept;
    void WaitForOtherThreadsInside(std::unique_lock<std::mutex>& lock);
    void BindInboundHandlers(IPCMessageClient& client, std::int32_t forModule);
    void AnnounceModuleSlot();
    void ReleaseModuleSlot(int slot);
    // Gives back, without a line, a slot whose endpoint another process holds.
    void PassOverModuleSlot(int slot);
    std::uint64_t PoolWordForLog();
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
    bool starting = false;                             // an Init is creating a client
    // The threads inside an inbound handler, or destroying a client that an
    // UnInit took out, once for each. A client destroyed from inside its own
    // handler lets that thread finish alone, still using this object, so the
    // teardown waits for them (all but its own thread) before the object goes.
    std::vector<std::thread::id> threadsInside;
};

// Held for exactly one IPC call, never across a host callback: an UnInit waits
// for the leases on the client it took out before destroying it.
class VeltrosaSdkImpl::ClientLease {
public:
    explicit ClientLease(VeltrosaSdkImpl& sdk);
    ~ClientLease() { Return(); }
    ClientLease(const ClientLease&) = delete;
    ClientLease& operator=(const ClientLease&) = delete;

    explicit operator bool() const noexcept { return lent_ != nullptr; }
    IPCMessageClient* operator->() const noexcept { return lent_->client.get(); }
    // Ends the lease before the end of the scope, e.g. before a log line.
    void Return() noexcept;

private:
    VeltrosaSdkImpl& sdk_;
    LentClient* lent_ = nullptr;
};

}  // namespace BrevaneSDK
