// A plain mutex that knows which thread holds it, so that a host callback
// running under it can be refused when it re-enters on the same thread instead
// of deadlocking. The owner is an atomic id rather than a thread_local, which
// would keep the library from unloading.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace BrevaneSDK {

class OwnedMutex {
public:
    // False when the calling thread already holds the mutex; blocks otherwise.
    bool Enter()
    {
        if (HeldByCaller()) {
            return false;
        }
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }

    // True while the calling thread holds the mutex.
    bool HeldByCaller() const noexcept { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    void Leave() noexcept
    {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }

private:
    std::mutex mutex_;
    // Only the holder writes its own id here, so a thread reads its own id back
    // exactly when it holds the mutex.
    std::atomic<std::thread::id> owner_{};
};

// Scoped hold of an OwnedMutex; tests false when the entry was refused.
class OwnedLock {
public:
    explicit OwnedLock(OwnedMutex& mutex) : mutex_(mutex), held_(mutex.Enter()) {}
    ~OwnedLock() { Unlock(); }
    OwnedLock(const OwnedLock&) = delete;
    OwnedLock& operator=(const OwnedLock&) = delete;

    explicit operator bool() const noexcept { return held_; }

    void Unlock() noexcept
    {
        if (held_) {
            held_ = false;
            mutex_.Leave();
        }
    }

private:
    OwnedMutex& mutex_;
    bool held_;
};

}  // namespace BrevaneSDK
