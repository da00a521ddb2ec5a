// The one count of calls running inside the SDK object: every export and every
// inbound handler is counted from its entry to its exit, so that the teardown
// frees the object only once no other thread is inside it, and a call that
// comes in after the teardown started finds the gate closed instead of a freed
// object. The count lives outside the object, in plain atomics that need no
// construction or destruction, so it is valid before the object exists and
// after it is gone. A host exception cannot leave it set: every call into the
// host is caught where it is made (host_call.h).
#pragma once

#include <chrono>

namespace BrevaneSDK {

class CallGate {
public:
    // Counts the calling thread in; false (and not counted) once the gate is closed.
    static bool Enter() noexcept;
    static void Leave() noexcept;

    // Every later Enter fails.
    static void Close() noexcept;
    // Waits at most patience until every thread but the calling one has left
    // (the caller may itself be inside, e.g. exit() from a host callback).
    // True when they have.
    static bool Drain(std::chrono::milliseconds patience) noexcept;

    // Counts only the calling thread's calls: the others will never leave (a
    // forked child has none of its parent's threads; at a Windows process exit
    // the system has already ended them).
    static void ForgetOtherThreads() noexcept;

    // A scoped call; tests false when the gate was closed.
    class Scope {
    public:
        Scope() noexcept : inside_(Enter()) {}
        ~Scope()
        {
            if (inside_) {
                Leave();
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        explicit operator bool() const noexcept { return inside_; }

    private:
        bool inside_;
    };
};

}  // namespace BrevaneSDK
