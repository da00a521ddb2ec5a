// The pool word as the only content of the shared data section "Share": the
// loader maps one copy of it into every process that loads the DLL, holding 0
// in the image, so it is 0 for the first of them and gone with the last one.
// Every user's processes map the same word, and any of them may write it: it
// is bookkeeping, and the holds alone decide which slots are free.
//
// A slot's hold is a file opened for this process alone (no sharing) in the
// per-user runtime directory, named after the DLL file (the word's own scope),
// and deleted when its handle closes, which the kernel does when the process
// dies. Names of kernel objects are open to every user of the machine, who
// could make or hold all of them first; that directory only our user can write
// to. So each user has a pool of 64 slots of their own, as each user has their
// own endpoints and service (the IPC transport lives in the same directory).
// The word's lock is a byte-range lock on one more file there.
#include "pool_word.h"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <new>
#include <string>

#include "module_pool.h"
#include "pool_names_win32.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace BrevaneSDK {
namespace {

static_assert(sizeof(std::atomic<std::uint64_t>) == 8, "the section holds exactly the word");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "changes of the word are single instructions");

// Constant-initialised, so the image holds the zero and no constructor runs in
// a process that finds the word already in use.
__attribute__((section("Share"), shared, used)) std::atomic<std::uint64_t> brevaneSdkModulePool{0};

// How often a lock of the word that another process holds is tried again.
constexpr DWORD kLockRetryMs = 1;

// <runtime directory>\pool-<file identity>-: the same for every process of our
// user that maps this DLL file, whatever path it was loaded by; another copy of
// the DLL has holds of its own.
bool NamePrefix(std::wstring& prefix)
{
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    return PoolNamePrefix(path, prefix);
}

}  // namespace

struct PoolWord::Impl {
    std::wstring prefix;
    HANDLE slots[kPoolSlots] = {};
    int held = 0;
    HANDLE word = INVALID_HANDLE_VALUE;  // the file whose first byte LockWord locks for a moment
    bool locked = false;
};

bool PoolWord::ForgetIfForked() noexcept
{
    return false;  // Windows processes do not fork
}

PoolWord::Impl* PoolWord::Attached(bool refresh) noexcept
{
    try {
        if (impl_ == nullptr) {
            Impl* impl = new (std::nothrow) Impl;
            if (impl == nullptr || !NamePrefix(impl->prefix)) {
                delete impl;
                return nullptr;
            }
            impl_ = impl;
        } else if (refresh && impl_->held == 0 && !impl_->locked) {
            // The runtime directory is looked up again: it may be another one
            // now (XDG_RUNTIME_DIR changed, as tests do).
            std::wstring prefix;
            if (NamePrefix(prefix) && prefix != impl_->prefix) {
                if (impl_->word != INVALID_HANDLE_VALUE) {
                    ::CloseHandle(impl_->word);
                    impl_->word = INVALID_HANDLE_VALUE;
                }
                impl_->prefix.swap(prefix);
            }
        }
    } catch (...) {
        return impl_;
    }
    return impl_;
}

std::uint64_t PoolWord::Read() noexcept
{
    return brevaneSdkModulePool.load(std::memory_order_acquire);
}

std::uint64_t PoolWord::Peek() noexcept
{
    return Read();  // a load of the shared section: no attachment involved
}

void PoolWord::Publish(Impl* /*impl*/) noexcept {}

bool PoolWord::LockWord(std::chrono::milliseconds patience) noexcept
{
    // Every claim starts here.
    Impl* impl = Attached(true);
    if (impl == nullptr) {
        return false;
    }
    if (impl->word == INVALID_HANDLE_VALUE) {
        try {
            const std::wstring name = impl->prefix + L"word";
            impl->word = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        } catch (...) {
            return false;
        }
        if (impl->word == INVALID_HANDLE_VALUE) {
            return false;
        }
    }
    // A byte-range lock belongs to its handle, not to a thread, and the kernel
    // drops it with the handle of a process that dies.
    const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(patience.count());
    for (;;) {
        OVERLAPPED at{};
        if (::LockFileEx(impl->word, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            impl->locked = true;
            return true;
        }
        if (::GetLastError() != ERROR_LOCK_VIOLATION || ::GetTickCount64() >= until) {
            return false;
        }
        ::Sleep(kLockRetryMs);
    }
}

void PoolWord::UnlockWord() noexcept
{
    if (impl_ != nullptr && impl_->locked) {
        OVERLAPPED at{};
        ::UnlockFileEx(impl_->word, 0, 1, 0, &at);
        impl_->locked = false;
    }
}

std::uint64_t PoolWord::SetBits(std::uint64_t bits) noexcept
{
    return brevaneSdkModulePool.fetch_or(bits, std::memory_order_acq_rel) | bits;
}

std::uint64_t PoolWord::ClearBits(std::uint64_t bits) noexcept
{
    return brevaneSdkModulePool.fetch_and(~bits, std::memory_order_acq_rel) & ~bits;
}

bool PoolWord::Hold(int slot) noexcept
{
    Impl* impl = Attached();
    if (impl == nullptr || impl->slots[slot] != nullptr) {
        return false;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    try {
        const std::wstring name = impl->prefix + std::to_wstring(slot);
        // Shared with nobody: a live holder makes the open fail with a sharing
        // violation. The file goes with its handle.
        file = ::CreateFileW(name.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    } catch (...) {
        return false;
    }
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    impl->slots[slot] = file;
    ++impl->held;
    return true;
}

void PoolWord::LetGo(int slot) noexcept
{
    if (impl_ != nullptr && impl_->slots[slot] != nullptr) {
        ::CloseHandle(impl_->slots[slot]);
        impl_->slots[slot] = nullptr;
        --impl_->held;
    }
}

bool PoolWord::Holds(int slot) noexcept
{
    return impl_ != nullptr && impl_->slots[slot] != nullptr;
}

void PoolWord::Detach() noexcept
{
    if (impl_ == nullptr) {
        return;
    }
    for (int slot = 0; slot < kPoolSlots; ++slot) {
        LetGo(slot);
    }
    if (impl_->word != INVALID_HANDLE_VALUE) {
        ::CloseHandle(impl_->word);  // and with it any lock it holds
    }
    delete impl_;
    impl_ = nullptr;
    // The loader drops the word's mapping with the DLL.
}

}  // namespace BrevaneSDK
