#include "thread_words.h"

#include <cstdint>

#include <windows.h>

namespace BrevaneSDK {
namespace {

// Two TLS slots of the process, taken when the DLL loads and given back when it
// unloads. Without one (the process ran out of slots) every word reads 0.
struct Slots {
    DWORD index[2];
    Slots() noexcept : index{::TlsAlloc(), ::TlsAlloc()} {}
    ~Slots()
    {
        for (DWORD slot : index) {
            if (slot != TLS_OUT_OF_INDEXES) {
                ::TlsFree(slot);
            }
        }
    }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
};

const Slots kSlots;

}  // namespace

unsigned GetThreadWord(ThreadWord word) noexcept
{
    const DWORD slot = kSlots.index[static_cast<int>(word)];
    if (slot == TLS_OUT_OF_INDEXES) {
        return 0;
    }
    const DWORD lastError = ::GetLastError();  // TlsGetValue clears it on success
    const auto value = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(::TlsGetValue(slot)));
    ::SetLastError(lastError);
    return value;
}

void SetThreadWord(ThreadWord word, unsigned value) noexcept
{
    const DWORD slot = kSlots.index[static_cast<int>(word)];
    if (slot != TLS_OUT_OF_INDEXES) {
        ::TlsSetValue(slot, reinterpret_cast<void*>(static_cast<std::uintptr_t>(value)));
    }
}

}  // namespace BrevaneSDK
