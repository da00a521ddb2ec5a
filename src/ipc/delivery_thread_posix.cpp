#include "delivery_thread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace ipcmsg {
namespace {

// Released threads still to be joined. A thread released from inside its own
// handler goes on running the handler's code for a moment; whoever owns that
// code joins it here before unloading it.
struct ReleasedThread {
    std::thread thread;
    pid_t pid;  // a forked child has none of its parent's threads
};

struct ReleasedThreads {
    std::mutex mutex;
    std::vector<ReleasedThread> threads;
    // At exit or unload of this library no released thread may outlive it.
    ~ReleasedThreads() { DeliveryThread::joinReleased(); }
};

ReleasedThreads released;

}  // namespace

struct DeliveryThread::Impl {
    std::thread thread;
    std::thread::id id;
    pid_t pid = ::getpid();  // a forked child has a copy of this object but not the thread
    std::mutex mutex;
    std::condition_variable started;
    bool running = false;
};

bool otherThreadsEnded() noexcept
{
    return false;
}

DeliveryThread::DeliveryThread(std::function<void()> body) : impl_(new Impl)
{
    Impl* impl = impl_.get();
    // The new thread records its own id before the constructor returns, so
    // isCurrent is right from the first line of body on, on every thread.
    impl->thread = std::thread([impl, run = std::move(body)]() mutable {
        {
            // Notified under the lock, so the constructor cannot return and
            // let impl go before this block is done with it.
            std::lock_guard<std::mutex> lock(impl->mutex);
            impl->id = std::this_thread::get_id();
            impl->running = true;
            impl->started.notify_one();
        }
        // From here on impl may be gone (a released thread outlives its owner).
        run();
    });
    std::unique_lock<std::mutex> lock(impl->mutex);
    impl->started.wait(lock, [impl] { return impl->running; });
}

DeliveryThread::~DeliveryThread()
{
    // Never std::terminate: a thread neither joined nor released is let go.
    if (impl_->thread.joinable()) {
        impl_->thread.detach();
    }
}

bool DeliveryThread::isCurrent() const noexcept
{
    return std::this_thread::get_id() == impl_->id;
}

void DeliveryThread::join() noexcept
{
    if (impl_->thread.joinable() && !isCurrent()) {
        try {
            impl_->thread.join();
        } catch (const std::system_error&) {
            impl_->thread.detach();
        }
    }
}

void DeliveryThread::release() noexcept
{
    if (!impl_->thread.joinable()) {
        return;
    }
    if (impl_->pid != ::getpid()) {
        impl_->thread.detach();  // the parent's thread: nothing to wait for here
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(released.mutex);
        released.threads.push_back(ReleasedThread{std::move(impl_->thread), ::getpid()});
    } catch (...) {
        impl_->thread.detach();  // no room to keep it: let it end on its own
    }
}

void DeliveryThread::joinReleased() noexcept
{
    const std::thread::id self = std::this_thread::get_id();
    const pid_t pid = ::getpid();
    std::vector<std::thread> ending;
    try {
        std::lock_guard<std::mutex> lock(released.mutex);
        std::vector<ReleasedThread>& threads = released.threads;
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->pid != pid) {
                it->thread.detach();  // the parent's thread: nothing to wait for here
                it = threads.erase(it);
            } else if (it->thread.get_id() == self) {
                ++it;
            } else {
                ending.push_back(std::move(it->thread));
                it = threads.erase(it);
            }
        }
    } catch (...) {
        // Allocation failed: whatever was moved out is joined below.
    }
    for (std::thread& thread : ending) {
        try {
            thread.join();
        } catch (const std::system_error&) {
            thread.detach();
        }
    }
}

}  // namespace ipcmsg
