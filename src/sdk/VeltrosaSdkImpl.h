// The one SDK object of the process, which holds all of the library's state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "IPCMessage.h"
#include "VeltrosaSDK.h"
#include "log_channel.h"
#include "owned_mutex.h"

namespace BrevaneSDK {

// The host-callback adapter: hands a text to the host's BrevaneMsgCallback.
using MsgCallback = std::function<void(std::string&)>;

class VeltrosaSdkImpl {
public:
    // The object of the process, created on first use, with its teardown
    // registered to run when the library unloads. Null once torn down.
    static VeltrosaSdkImpl* GetInstance();

    VeltrosaSdkImpl() = default;
    // Runs UnInit and lets go of the pool word, then the fields go.
    ~VeltrosaSdkImpl();
    VeltrosaSdkImpl(const VeltrosaSdkImpl&) = delete;
    VeltrosaSdkImpl& operator=(const VeltrosaSdkImpl&) = delete;

    int Init();
    void UnInit();
    void SetLogCallback(BrevaneLogCallback callback);
    int GetModuleID();
    int Register(std::string name, BrevaneMsgCallback callback);
    int ConnectToBrevaneServer();
    void OnRecvBrevaneServerInfo(TagIPCMessageItem& item);
    void OnRecvServerConnect(TagIPCMessageItem& item);
    int SendMsg(const std::string& text);
    void UnRegister();

private:
    // Marks the calling thread as running one of our inbound handlers.
    class HandlerScope;
    // UnInit with lifecycleMutex already held through lifecycle, which it lets go.
    void UnInitHolding(OwnedLock& lifecycle);
    // Waits until no inbound handler runs on another thread.
    void WaitForHandlersOnOtherThreads();

    // The client while this process owns it; null without one or in a child
    // forked after Init. Call with clientGate held (shared or exclusive).
    IPCMessageClient* LiveClient() const noexcept;
    // Takes the client out of ipcClient; inherited (when given) tells whether
    // it came from the parent across fork.
    std::unique_ptr<IPCMessageClient> TakeClient(bool* inherited = nullptr);
    void BindInboundHandlers(IPCMessageClient& client, std::int32_t forModule);
    void ReleaseModuleSlot(int slot);
    std::uint64_t PoolWordForLog();
    std::shared_ptr<const std::string> ClientNameSnapshot() const;
    std::shared_ptr<const MsgCallback> MsgCallbackSnapshot() const;

    // Replaced whole by Register and read by the delivery thread: readers copy
    // the pointer under linkMutex and call the host with no lock held.
    std::shared_ptr<const MsgCallback> msgCallback;
    LogChannel logCallback;
    std::atomic<std::int32_t> moduleId{0};
    int poolBit = 0;  // written under poolMutex and lifecycleMutex
    OwnedMutex poolMutex;
    std::shared_ptr<const std::string> clientName;  // same rule as msgCallback
    std::unique_ptr<IPCMessageClient> ipcClient;    // guarded by clientGate

    // Guards the msgCallback and clientName pointers; held only to copy them.
    mutable std::mutex linkMutex;
    // Posts and requests hold it shared while they use the client; UnInit takes
    // it exclusively to take the client out, and destroys it after letting go.
    mutable std::shared_mutex clientGate;
    std::uint32_t ownerPid = 0;  // the process that created ipcClient; clientGate
    // Serialises Init and UnInit, so that overlapping calls neither claim twice
    // nor leak a client. Never held while a client is destroyed.
    OwnedMutex lifecycleMutex;
    // The threads inside an inbound handler. A client destroyed from inside its
    // own handler lets that thread finish alone, still using this object, so
    // the teardown waits for them before the object goes.
    std::mutex handlersMutex;
    std::condition_variable handlersDone;
    std::vector<std::thread::id> handlersRunning;
    // The process they run in: a child forked meanwhile has none of them.
    std::atomic<std::uint32_t> handlersPid{0};
};

}  // namespace BrevaneSDK
