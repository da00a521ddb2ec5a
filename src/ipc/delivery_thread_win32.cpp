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
// FreeLibraryAndExitThread, so the DLL cannot be unmapped under it. Taking that
// reference needs the loader lock, which a FreeLibrary on another thread may
// hold while its teardown waits for the very handler that releases the thread.
// So the DLL is looked up when the thread starts, and the reference is only
// ever taken with the loader lock tried, never waited for. A released thread
// that cannot get it waits, in the system's code, for JoinReleased at the
// unload to end it, or tries again while the DLL stays loaded.
//
// The constructor waits until the thread runs: a thread that has not started
// yet waits for the loader lock too, and would never start during an unload.
#include "delivery_thread.h"

#include "process_life.h"

#include <windows.h>

#include <atomic>
#include <system_error>
#include <utility>

namespace VeltrosaIPC {
namespace {

using ProcessLife::ModuleUnload;
using ProcessLife::Unload;

// Shared by the thread and its owner; the last of them frees it.
struct Control {
    std::function<void()> body;
    HANDLE started = nullptr;  // set once the thread runs
    HANDLE parked = nullptr;   // set, together with the wait, once body has returned
    HANDLE resume = nullptr;   // lets a parked thread exit normally
    DWORD threadId = 0;
    HMODULE module = nullptr;     // the DLL of this code, found at the start; null in an .exe
    HMODULE moduleRef = nullptr;  // a reference on it, held by a released thread until it exits
    HANDLE self = nullptr;        // for JoinReleased, while listed
    Control* nextReleased = nullptr;
    std::atomic<bool> released{false};
    std::atomic<bool> threadLeft{false};  // the thread dropped its reference itself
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

void Unref(Control* control) noexcept
{
    if (control->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete control;
    }
}

void RunBody(Control& control) noexcept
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

DWORD WINAPI DeliveryMain(void* parameter);

// The loader lock, tried without waiting: ntdll's LdrLockLoaderLock with its
// try-only flag. Looked up when a thread starts, where waiting for the loader
// is harmless.
using LockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using UnlockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);
constexpr ULONG kLoaderLockTryOnly = 2;
constexpr ULONG kLoaderLockAcquired = 1;
std::atomic<LockLoaderLock> lockLoader{nullptr};
std::atomic<UnlockLoaderLock> unlockLoader{nullptr};

void FindLoaderLock() noexcept
{
    if (lockLoader.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) {
        return;
    }
    unlockLoader.store(
        reinterpret_cast<UnlockLoaderLock>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "LdrUnlockLoaderLock"))),
        std::memory_order_release);
    lockLoader.store(
        reinterpret_cast<LockLoaderLock>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "LdrLockLoaderLock"))),
        std::memory_order_release);
}

// The DLL holding this code, without a reference; none in an .exe.
HMODULE FindOwnModule() noexcept
{
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&DeliveryMain), &module) ||
        module == ::GetModuleHandleW(nullptr)) {
        return nullptr;
    }
    return module;
}

// A reference on module, or none when the loader lock is held elsewhere.
HMODULE ReferenceWithoutWaiting(HMODULE module) noexcept
{
    const LockLoaderLock lock = lockLoader.load(std::memory_order_acquire);
    const UnlockLoaderLock unlock = unlockLoader.load(std::memory_order_acquire);
    if (module == nullptr || lock == nullptr || unlock == nullptr) {
        return nullptr;
    }
    ULONG disposition = 0;
    ULONG_PTR cookie = 0;
    if (lock(kLoaderLockTryOnly, &disposition, &cookie) != 0 || disposition != kLoaderLockAcquired) {
        return nullptr;
    }
    HMODULE reference = nullptr;  // with the loader lock ours, this cannot wait for it
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&DeliveryMain),
                              &reference)) {
        reference = nullptr;
    }
    unlock(0, cookie);
    return reference;
}

// Released threads without a reference, for JoinReleased.
SRWLOCK releasedLock = SRWLOCK_INIT;
Control* releasedFirst = nullptr;

// Takes control out of the list; false when JoinReleased has it.
bool Unlist(Control* control) noexcept
{
    ::AcquireSRWLockExclusive(&releasedLock);
    bool found = false;
    for (Control** link = &releasedFirst; *link != nullptr; link = &(*link)->nextReleased) {
        if (*link == control) {
            *link = control->nextReleased;
            found = true;
            break;
        }
    }
    ::ReleaseSRWLockExclusive(&releasedLock);
    return found;
}

void DropListing(Control* control) noexcept
{
    ::CloseHandle(control->self);
    control->self = nullptr;
    Unref(control);
}

// The way out of a released thread: with a reference on the DLL, through
// FreeLibraryAndExitThread, so that no instruction of the DLL runs once the
// reference is given back.
DWORD LeaveReleased(Control* control) noexcept
{
    // Running again, whatever parked it before: JoinReleased ends a thread only
    // where it waits, holding no lock.
    ::ResetEvent(control->parked);
    for (;;) {
        HMODULE reference = control->moduleRef;
        if (reference == nullptr && control->module != nullptr && ModuleUnload() == Unload::None) {
            reference = control->moduleRef = ReferenceWithoutWaiting(control->module);
        }
        if (reference != nullptr || control->module == nullptr) {
            if (control->self != nullptr && Unlist(control)) {
                DropListing(control);
            }
            // The thread's own reference still holds control here (the
            // analyzer cannot count references).
            // NOLINTBEGIN(clang-analyzer-cplusplus.NewDelete)
            control->threadLeft.store(true, std::memory_order_release);
            Unref(control);
            // NOLINTEND(clang-analyzer-cplusplus.NewDelete)
            if (reference != nullptr) {
                ::FreeLibraryAndExitThread(reference, 0);  // never returns into the DLL
            }
            return 0;
        }
        if (ModuleUnload() != Unload::None) {
            // The DLL is being unloaded: JoinReleased ends the thread here.
            ::ResetEvent(control->resume);
            ::SignalObjectAndWait(control->parked, control->resume, INFINITE, FALSE);
            continue;
        }
        ::Sleep(1);  // the loader is busy with something else for a moment
    }
}

DWORD WINAPI DeliveryMain(void* parameter)
{
    Control* control = static_cast<Control*>(parameter);
    control->threadId = ::GetCurrentThreadId();
    FindLoaderLock();
    control->module = FindOwnModule();
    ::SetEvent(control->started);
    RunBody(*control);

    if (!control->released.load(std::memory_order_acquire)) {
        // Parked: signalled and waiting in one call, in the system's code,
        // holding no lock. join either lets the thread go or ends it here.
        ::SignalObjectAndWait(control->parked, control->resume, INFINITE, FALSE);
    }
    if (control->released.load(std::memory_order_acquire)) {
        return LeaveReleased(control);
    }
    control->threadLeft.store(true, std::memory_order_release);
    Unref(control);
    return 0;
}

[[noreturn]] void ThrowLastError(const char* what)
{
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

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
        ThrowLastError("cannot create the delivery thread's events");
    }
    HANDLE thread = ::CreateThread(nullptr, 0, &DeliveryMain, control, 0, nullptr);
    if (thread == nullptr) {
        delete control;
        ThrowLastError("cannot start the delivery thread");
    }
    impl_->control = control;
    impl_->thread = thread;
    const HANDLE running[2] = {control->started, thread};
    ::WaitForMultipleObjects(2, running, FALSE, INFINITE);
}

DeliveryThread::~DeliveryThread()
{
    if (!impl_->finished) {
        Release();  // as std::thread::detach: never block here
    }
    ::CloseHandle(impl_->thread);
    Unref(impl_->control);
}

bool DeliveryThread::IsCurrent() const noexcept
{
    return ::GetCurrentThreadId() == impl_->control->threadId;
}

void DeliveryThread::Join() noexcept
{
    if (impl_->finished || IsCurrent()) {
        return;
    }
    impl_->finished = true;
    Control* control = impl_->control;
    const HANDLE ends[2] = {control->parked, impl_->thread};
    if (::WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0) {
        if (ModuleUnload() == Unload::FreeLibrary) {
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
        Unref(control);
    }
}

void DeliveryThread::JoinReleased() noexcept
{
    // Threads released with a reference on this module leave through
    // FreeLibraryAndExitThread and need no waiting for. The others are ended
    // where they wait once the module unloads, or leave by themselves.
    const DWORD self = ::GetCurrentThreadId();
    ::AcquireSRWLockExclusive(&releasedLock);
    Control* taken = nullptr;
    for (Control** link = &releasedFirst; *link != nullptr;) {
        Control* control = *link;
        if (control->threadId == self) {
            link = &control->nextReleased;
            continue;
        }
        *link = control->nextReleased;
        control->nextReleased = taken;
        taken = control;
    }
    ::ReleaseSRWLockExclusive(&releasedLock);
    while (taken != nullptr) {
        Control* control = taken;
        taken = control->nextReleased;
        const HANDLE ends[2] = {control->parked, control->self};
        if (::WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0) {
            ::TerminateThread(control->self, 0);  // parked in the system's code, holding no lock
            ::WaitForSingleObject(control->self, INFINITE);
            if (!control->threadLeft.load(std::memory_order_acquire)) {
                Unref(control);  // the thread's own reference, left behind
            }
        }
        DropListing(control);  // NOLINT(clang-analyzer-cplusplus.NewDelete): the list's reference holds it
    }
}

void DeliveryThread::AbandonInChild() noexcept
{
    // Windows processes do not fork.
}

void DeliveryThread::Release() noexcept
{
    if (impl_->finished) {
        return;
    }
    impl_->finished = true;
    Control* control = impl_->control;
    // Once the unload has begun a reference cannot keep the DLL. Before, it is
    // taken only if the loader lock is free: the thread that holds it may be
    // unloading the DLL and waiting for the handler this runs in.
    if (ModuleUnload() == Unload::None) {
        control->moduleRef = ReferenceWithoutWaiting(control->module);
    }
    if (control->moduleRef == nullptr && control->module != nullptr &&
        ::DuplicateHandle(::GetCurrentProcess(), impl_->thread, ::GetCurrentProcess(), &control->self,
                          SYNCHRONIZE | THREAD_TERMINATE, FALSE, 0)) {
        control->refs.fetch_add(1, std::memory_order_relaxed);  // the list's
        ::AcquireSRWLockExclusive(&releasedLock);
        control->nextReleased = releasedFirst;
        releasedFirst = control;
        ::ReleaseSRWLockExclusive(&releasedLock);
    }
    control->released.store(true, std::memory_order_release);
    ::SetEvent(control->resume);  // in case it parked already (a release from another thread)
}

}  // namespace VeltrosaIPC
