#include "delivery_thread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace ipcmsg {

struct DeliveryThread::Impl {
    std::thread thread;
    std::thread::id id;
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
    if (impl_->thread.joinable()) {
        try {
            impl_->thread.detach();
        } catch (const std::system_error&) {
        }
    }
}

}  // namespace ipcmsg
