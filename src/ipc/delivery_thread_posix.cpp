#include "delivery_thread.h"

#include "exception_data.h"
#include "process_life.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <semaphore.h>
#if defined(__linux__)
#  include <sys/prctl.h>
#endif

namespace VeltrosaIPC {
namespace {

// Released threads still to be joined. A thread released from inside its own
// handler goes on running the handler's code for a moment; whoever owns that
// code joins it here before unloading it.
struct ReleasedThreads {
    std::mutex mutex;
    std::vector<std::thread> threads;
    // At exit or unload of this library no released thread may outlive it.
    ~ReleasedThreads() { DeliveryThread::JoinReleased(); }
};

ReleasedThreads released;

// A thread of the parent, in a forked child: never joined or detached there.
// Except under ThreadSanitizer, which keeps the parent's threads registered in
// the child and ends it when glibc hands one of their ids to a new thread:
// detaching them in the fork handler, before the child can have started any
// thread, tells it they are gone (glibc resets that state when it reuses the
// stack for a new thread).
void ForgetParentThread(std::thread& thread) noexcept
{
#if defined(__SANITIZE_THREAD__)
    if (thread.joinable()) {
        thread.detach();
    }
#else
    (void)thread;
#endif
}

// The fork handler's step for the threads, after the clients' (which forget
// their own threads). The parent's threads do not exist here. Their objects are
// leaked, never destroyed (a joinable std::thread would end the process),
// detached or joined (their ids may already name the child's own threads), and
// the list and its lock start over, as a parent thread may have held the lock
// at the fork.
void AbandonInheritedThreads() noexcept
{
    for (std::thread& thread : released.threads) {
        ForgetParentThread(thread);
    }
    ProcessLife::MakeAnew(released.threads);
    ProcessLife::MakeAnew(released.mutex);
}

// The thread naps for tens of microseconds while a ring's producer writes
// right behind its reads (NapInbound): Linux lets a sleep of a thread run
// 50 µs past its end by default, which would make such a nap several times
// longer than meant.
void KeepNapsShort() noexcept
{
#if defined(__linux__)
    constexpr unsigned long kSlackNs = 1000;
    (void)::prctl(PR_SET_TIMERSLACK, kSlackNs, 0UL, 0UL, 0UL);
#endif
}

}  // namespace

struct DeliveryThread::Impl {
    std::thread thread;
    std::thread::id id;
    // Posted once the thread runs: a waiter that comes first sleeps once and is
    // woken once, with no lock for either side to wait on after the wake.
    sem_t started;
};

DeliveryThread::DeliveryThread(std::function<void()> body) : impl_(new Impl)
{
    // Registered once; later threads cost a load.
    static const bool registered =
        ProcessLife::RunInForkedChild(ProcessLife::ChildStep::AbandonThreads, &AbandonInheritedThreads);
    (void)registered;
    Impl* impl = impl_.get();
    if (::sem_init(&impl->started, 0, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot start the delivery thread");
    }
    // The new thread records its own id before the constructor returns, so
    // IsCurrent is right from the first line of body on, on every thread.
    try {
        impl->thread = std::thread([impl, run = std::move(body)]() mutable {
            // Before anything on this thread can fail for want of memory.
            TouchExceptionData();
            KeepNapsShort();
            impl->id = std::this_thread::get_id();
            // The object outlives this post: it goes only after a join, or a
            // release from inside body.
            ::sem_post(&impl->started);
            run();
        });
    } catch (...) {
        ::sem_destroy(&impl->started);
        throw;
    }
    while (::sem_wait(&impl->started) != 0 && errno == EINTR) {
    }
}

DeliveryThread::~DeliveryThread()
{
    // Never std::terminate: a thread neither joined nor released is let go.
    if (impl_->thread.joinable()) {
        impl_->thread.detach();
    }
    ::sem_destroy(&impl_->started);
}

bool DeliveryThread::IsCurrent() const noexcept
{
    return std::this_thread::get_id() == impl_->id;
}

void DeliveryThread::Join() noexcept
{
    if (impl_->thread.joinable() && !IsCurrent()) {
        try {
            impl_->thread.join();
        } catch (const std::system_error&) {
            impl_->thread.detach();
        }
    }
}

void DeliveryThread::Release() noexcept
{
    if (!impl_->thread.joinable()) {
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(released.mutex);
        released.threads.push_back(std::move(impl_->thread));
    } catch (...) {
        impl_->thread.detach();  // no room to keep it: let it end on its own
    }
}

void DeliveryThread::JoinReleased() noexcept
{
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::thread> ending;
    try {
        std::lock_guard<std::mutex> lock(released.mutex);
        std::vector<std::thread>& threads = released.threads;
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->get_id() == self) {
                ++it;
            } else {
                ending.push_back(std::move(*it));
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

void DeliveryThread::AbandonInChild() noexcept
{
    ForgetParentThread(impl_->thread);
}

}  // namespace VeltrosaIPC
