// The pool word as the only content of the shared data section "Share": the
// loader maps one copy of it into every process that loads the DLL, holding 0
// in the image, so it is 0 for the first of them and gone with the last one.
//
// A slot's hold is an open handle to a named mutex in the global namespace,
// named after the DLL file (the word's own scope), which the kernel closes when
// its process dies; the mutex goes with its last handle, so creating it anew
// shows the slot free. It is never owned: ownership is a thread's, and a host
// may call Brevane_Init on a thread that ends while the process lives on.
#include "pool_word.h"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <new>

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

// The names of the slots' mutexes follow the DLL file (pool_names_win32.h):
// another copy of the DLL has a word, and mutexes, of its own.
constexpr std::size_t kPrefixChars = kPoolPrefixChars;

bool NamePrefix(wchar_t (&prefix)[kPrefixChars]) noexcept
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
    wchar_t prefix[kPrefixChars] = {};
    HANDLE slots[kPoolSlots] = {};
    HANDLE word = nullptr;  // the mutex that LockWord owns for a moment
};

bool PoolWord::ForgetIfForked() noexcept
{
    return false;  // Windows processes do not fork
}

PoolWord::Impl* PoolWord::Attached(bool /*refresh*/) noexcept
{
    if (impl_ == nullptr) {
        Impl* impl = new (std::nothrow) Impl;
        if (impl == nullptr || !NamePrefix(impl->prefix)) {
            delete impl;
            return nullptr;
        }
        impl_ = impl;
    }
    return impl_;
}

std::uint64_t PoolWord::Read() noexcept
{
    return brevaneSdkModulePool.load(std::memory_order_acquire);
}

bool PoolWord::LockWord(std::chrono::milliseconds patience) noexcept
{
    Impl* impl = Attached();
    if (impl == nullptr) {
        return false;
    }
    if (impl->word == nullptr) {
        wchar_t name[kPrefixChars + 8];
        std::swprintf(name, sizeof name / sizeof name[0], L"%lsword", impl->prefix);
        impl->word = ::CreateMutexW(nullptr, FALSE, name);
        if (impl->word == nullptr) {
            return false;
        }
    }
    // Owned by this thread until UnlockWord, within the same call of ours. An
    // abandoned one was held by a thread that ended: it is ours now.
    const DWORD waited = ::WaitForSingleObject(impl->word, static_cast<DWORD>(patience.count()));
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

void PoolWord::UnlockWord() noexcept
{
    if (impl_ != nullptr && impl_->word != nullptr) {
        ::ReleaseMutex(impl_->word);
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
    wchar_t name[kPrefixChars + 8];
    std::swprintf(name, sizeof name / sizeof name[0], L"%ls%d", impl->prefix, slot);
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) {
        return false;  // another user's live process holds it
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return false;
    }
    impl->slots[slot] = mutex;
    return true;
}

void PoolWord::LetGo(int slot) noexcept
{
    if (impl_ != nullptr && impl_->slots[slot] != nullptr) {
        ::CloseHandle(impl_->slots[slot]);
        impl_->slots[slot] = nullptr;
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
    if (impl_->word != nullptr) {
        ::CloseHandle(impl_->word);
    }
    delete impl_;
    impl_ = nullptr;
    // The loader drops the word's mapping with the DLL.
}

}  // namespace BrevaneSDK
