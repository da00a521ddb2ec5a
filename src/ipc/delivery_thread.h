// The platform seam for the thread that runs a client's delivery loop.
// delivery_thread_posix.cpp uses std::thread. delivery_thread_win32.cpp also
// copes with a stop that runs while the DLL unloads (under the loader lock, or
// at process exit after the thread was already terminated).
#pragma once

#include <functional>
#include <memory>

namespace VeltrosaIPC {

class DeliveryThread {
public:
    // Starts body on a new thread and returns once that thread is running.
    // Throws std::system_error when no thread can be started.
    explicit DeliveryThread(std::function<void()> body);
    // The thread must have been joined or released before.
    ~DeliveryThread();

    DeliveryThread(const DeliveryThread&) = delete;
    DeliveryThread& operator=(const DeliveryThread&) = delete;

    // True when called on this thread.
    bool IsCurrent() const noexcept;

    // Returns once body has returned and no code of this library runs on the
    // thread any more. Never call it on the thread itself.
    void Join() noexcept;

    // Lets the thread end on its own once body returns (used when the client is
    // destroyed from inside one of its own handlers).
    void Release() noexcept;

    // In a forked child's fork handler, on a copy of a parent's object, which
    // is then leaked: the thread is not in this process.
    void AbandonInChild() noexcept;

    // Returns once every thread of this process released so far, except the
    // calling one, has ended; for code that such a thread may still be running
    // (its handlers) before that code goes away.
    static void JoinReleased() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace VeltrosaIPC
