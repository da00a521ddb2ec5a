// Handing a handle to the peer: duplicated into the peer process (never
// inheritable), its value there told to the peer in a frame.
//
// The side that takes it over trusts that the value names the handle the
// peer duplicated in. A peer that named another handle of ours instead could
// make us close it; but a peer that may duplicate handles into our process
// (PROCESS_DUP_HANDLE) can already close any of them with
// DUPLICATE_CLOSE_SOURCE, so this gives it nothing new.
#include "shared_memory.h"

#include <windows.h>

namespace VeltrosaIPC {
namespace Ring {
namespace Detail {

bool HandOver(void* object, const PeerLink& peer, Token& token, SeamError& error) noexcept
{
    HANDLE theirs = nullptr;
    if (object == nullptr || peer.process == nullptr ||
        !::DuplicateHandle(::GetCurrentProcess(), object, peer.process, &theirs, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        error = SeamError::Failed;
        return false;
    }
    token = static_cast<Token>(reinterpret_cast<std::uintptr_t>(theirs));
    error = SeamError::None;
    return true;
}

void* TakeOver(Token token, SeamError& error) noexcept
{
    // Handle values are multiples of 4 and below 2^32 in a 64-bit process
    // too; anything else was never duplicated in.
    if (token == 0 || token % 4 != 0 || token > 0xFFFFFFFFu) {
        error = SeamError::Refused;
        return nullptr;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(token));
    DWORD flags = 0;
    if (!::GetHandleInformation(handle, &flags)) {
        error = SeamError::Refused;
        return nullptr;
    }
    error = SeamError::None;
    return handle;
}

}  // namespace Detail
}  // namespace Ring
}  // namespace VeltrosaIPC
