// The delivery thread on Windows, safe to stop while its DLL unloads.
//
// Three ways a client is stopped, and what each needs:
// - At run time, join waits for the thread to exit as usual.
// - At FreeLibrary the teardown runs under the loader lock, where no thread can
//   finish exiting (its detach notifications need that lock), so waiting for
//   the thread to exit would hang. The thread therefore never exits from our
//   code on its own: once its body has returned it parks in a wait of the
//   system's code, holding no lock, and join ends it right there with
//   TerminateThread. No instruction of the DLL runs on it afterwards, so the
//   DLL can be unmapped.
// - At process exit the system has already terminated the thread, perhaps in
//   the middle of its body; its handle is signalled, and join returns at once.
// A thread released from inside its own body (a client destroyed by one of its
// handlers) holds a reference to its DLL while it finishes and leaves with
// FreeLibraryAndExitThread, so the DLL cannot be unmapped under it.
//
// The constructor waits until the thread runs: a thread that has not started
// yet waits for the loader lock too, and would never start during an unload.
#include "delivery_thread.h"

#include "module_unload_win32.h"

#include <windows.h>

#include <atomic>
#include <system_error>
#include <utility>

namespace ipcmsg {
namespace {

enum ModuleState : int { kLoaded = 0, kFreeLibrary = 1, kProcessExit = 2 };

// Constant-initialised: valid from the first instruction to the last.
std::atomic<int> moduleState{kLoaded};

// Shared by the thread and its owner; the last of them frees it.
struct Control {
    std::function<void()> body;
    HANDLE started = nullptr;  // set once the thread runs
    HANDLE parked = nullptr;   // set, together with the wait, once body has returned
    HANDLE resume = nullptr;   // lets a parked thread exit normally
    DWORD threadId = 0;
    HMODULE moduleRef = nullptr;           // held by a released thread until it exits
    std::atomic<bool> released{false};
    std::atomic<bool> threadLeft{false};   // the thread dropped its reference itself
    std::atomic<int> refs{2};

    Control() = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    ~Control()
    {
        for (HANDLE event : {started, parked, resume}) {
            if (event != nullptr) {
                ::CloseHandle(event);
            }
        }
    }
};

void unref(Control* control) noexcept
{
    if (control->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete control;
    }
}

void runBody(Control& control) noexcept
{
    try {
        control.body();
    } catch (...) {
        // Nothing may escape a thread.
    }
    try {
        std::function<void()>().swap(control.body);  // its captures go on this thread, as with std::thread
    } catch (...) {
    }
}

DWORD WINAPI deliveryMain(void* parameter)
{
    Control* control = static_cast<Control*>(parameter);
    control->threadId = ::GetCurrentThreadId();
    ::SetEvent(control->started);
    runBody(*control);

    if (control->released.load(std::memory_order_acquire)) {
        const HMODULE module = control->moduleRef;
        control->threadLeft.store(true, std::memory_order_release);
        unref(control);
        if (module != nullptr) {
            ::FreeLibraryAndExitThread(module, 0);  // never returns into the DLL
        }
        return 0;
    }
    // Parked: signalled and waiting in one call, in the system's code, holding
    // no lock. join either lets the thread go or ends it here.
    ::SignalObjectAndWait(control->parked, control->resume, INFINITE, FALSE);
    const HMODULE module = control->released.load(std::memory_order_acquire) ? control->moduleRef : nullptr;
    control->threadLeft.store(true, std::memory_order_release);
    unref(control);
    if (module != nullptr) {
        ::FreeLibraryAndExitThread(module, 0);
    }
    return 0;
}

// A reference that keeps the DLL holding this code loaded; none in an .exe.
HMODULE referenceOwnModule() noexcept
{
    HMODULE module = nullptr;
    const auto address = reinterpret_cast<LPCWSTR>(&deliveryMain);
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              address, &module) ||
        module == ::GetModuleHandleW(nullptr)) {
        return nullptr;
    }
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &module)) {
        return nullptr;
    }
    return module;
}

[[noreturn]] void throwLastError(const char* what)
{
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

void noteModuleUnload(bool processExit) noexcept
{
    moduleState.store(processExit ? kProcessExit : kFreeLibrary, std::memory_order_release);
}

bool otherThreadsEnded() noexcept
{
    return moduleState.load(std::memory_order_acquire) == kProcessExit;
}

struct DeliveryThread::Impl {
    Control* control = nullptr;
    HANDLE thread = nullptr;
    bool finished = false;  // joined or released
};

DeliveryThread::DeliveryThread(std::function<void()> body) : impl_(new Impl)
{
    Control* control = new Control;
    control->body = std::move(body);
    control->started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    control->parked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    control->resume = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (control->started == nullptr || control->parked == nullptr || control->resume == nullptr) {
        delete control;
        throwLastError("cannot create the delivery thread's events");
    }
    HANDLE thread = ::CreateThread(nullptr, 0, &deliveryMain, control, 0, nullptr);
    if (thread == nullptr) {
        delete control;
        throwLastError("cannot start the delivery thread");
    }
    impl_->control = control;
    impl_->thread = thread;
    const HANDLE running[2] = {control->started, thread};
    ::WaitForMultipleObjects(2, running, FALSE, INFINITE);
}

DeliveryThread::~DeliveryThread()
{
    if (!impl_->finished) {
        release();  // as std::thread::detach: never block here
    }
    ::CloseHandle(impl_->thread);
    unref(impl_->control);
}

bool DeliveryThread::isCurrent() const noexcept
{
    return ::GetCurrentThreadId() == impl_->control->threadId;
}

void DeliveryThread::join() noexcept
{
    if (impl_->finished || isCurrent()) {
        return;
    }
    impl_->finished = true;
    Control* control = impl_->control;
    const HANDLE ends[2] = {control->parked, impl_->thread};
    if (::WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0) {
        if (moduleState.load(std::memory_order_acquire) == kFreeLibrary) {
            // Under the loader lock the thread could never finish exiting.
            ::TerminateThread(impl_->thread, 0);
        } else {
            ::SetEvent(control->resume);
        }
        ::WaitForSingleObject(impl_->thread, INFINITE);
    }
    // Ended where it waited, or terminated with the process: it left its
    // reference behind.
    if (!control->threadLeft.load(std::memory_order_acquire)) {
        unref(control);
    }
}

void DeliveryThread::joinReleased() noexcept
{
    // Nothing to wait for: a released thread holds a reference on this module
    // and leaves through FreeLibraryAndExitThread, so the code it runs stays
    // mapped until it is out of it.
}

void DeliveryThread::abandonInChild() noexcept
{
    // Windows processes do not fork.
}

void DeliveryThread::release() noexcept
{
    if (impl_->finished) {
        return;
    }
    impl_->finished = true;
    Control* control = impl_->control;
    // Once the unload has begun a reference cannot keep the DLL (and taking one
    // needs the loader lock, which the unloading thread holds).
    if (moduleState.load(std::memory_order_acquire) == kLoaded) {
        control->moduleRef = referenceOwnModule();
    }
    control->released.store(true, std::memory_order_release);
    ::SetEvent(control->resume);  // in case it parked already (a release from another thread)
}

}  // namespace ipcmsg
