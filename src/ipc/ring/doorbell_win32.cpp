// The doorbell on Windows: an auto-reset event, so that one wait takes every
// ring before it.
#include "shared_memory.h"

#include <utility>

#include <windows.h>

namespace VeltrosaIPC {
namespace Ring {

Doorbell::~Doorbell()
{
    Release();
}

Doorbell::Doorbell(Doorbell&& other) noexcept : event_(std::exchange(other.event_, nullptr)) {}

Doorbell& Doorbell::operator=(Doorbell&& other) noexcept
{
    // Without this test a self-move would close the handle and leave the bell empty.
    if (this != &other) {
        Release();
        event_ = std::exchange(other.event_, nullptr);
    }
    return *this;
}

void Doorbell::Release() noexcept
{
    if (event_ != nullptr) {
        ::CloseHandle(event_);
    }
    event_ = nullptr;
}

Doorbell::operator bool() const noexcept
{
    return event_ != nullptr;
}

Doorbell Doorbell::Create(SeamError& error) noexcept
{
    Doorbell made;
    made.event_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset, not inheritable, no name
    error = made.event_ != nullptr ? SeamError::None : SeamError::Failed;
    return made;
}

// The deadline goes unused because duplicating a handle does not wait for the peer. Our own handle
// stays open; the peer gets a second one to the same event.
bool Doorbell::HandTo(const PeerLink& peer, Token& token, Deadline, SeamError& error) const noexcept
{
    return Detail::HandOver(event_, peer, token, error);
}

Doorbell Doorbell::Adopt(const PeerLink&, Token token, Deadline, SeamError& error) noexcept
{
    Doorbell taken;
    // A refused token comes back as null, so the result tests false and error says why.
    taken.event_ = Detail::TakeOver(token, error);
    return taken;
}

// The returned bell owns the handle and closes it in Release. Only null is refused here.
Doorbell Doorbell::Adopt(std::intptr_t object, SeamError& error) noexcept
{
    Doorbell taken;
    taken.event_ = reinterpret_cast<void*>(object);
    error = taken.event_ != nullptr ? SeamError::None : SeamError::Refused;
    return taken;
}

bool Doorbell::Ring() noexcept
{
    return ::SetEvent(event_) != 0;
}

// A zero timeout takes a pending ring without blocking. False means that none was pending or that
// the wait failed.
bool Doorbell::Drain() noexcept
{
    return ::WaitForSingleObject(event_, 0) == WAIT_OBJECT_0;
}

Doorbell::WaitEnd Doorbell::Wait(Deadline deadline) noexcept
{
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        DWORD timeout = INFINITE;
        if (deadline != Deadline::max()) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. A passed
            // deadline still gets one look at the event, so a pending ring wins over Timeout.
            const auto ms = deadline > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count() : 0;
            // The cap keeps the count inside a DWORD and short of INFINITE.
            timeout = ms > 86'400'000 ? 86'400'000 : static_cast<DWORD>(ms);
        }
        switch (::WaitForSingleObject(event_, timeout)) {
        case WAIT_OBJECT_0:
            return WaitEnd::Rung;
        case WAIT_TIMEOUT:
            if (std::chrono::steady_clock::now() >= deadline) {
                return WaitEnd::Timeout;
            }
            break;  // a day's slice of a longer wait
        default:
            return WaitEnd::Failed;
        }
    }
}

std::intptr_t Doorbell::Waitable() const noexcept
{
    return reinterpret_cast<std::intptr_t>(event_);
}

}  // namespace Ring
}  // namespace VeltrosaIPC
