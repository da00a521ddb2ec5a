// The delivery thread seam on Windows, at run time (its unload paths are
// tested through the DLL in dll_unload_test.cpp).
#include "delivery_thread.h"
#include "process_life.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using VeltrosaIPC::DeliveryThread;

namespace {

// True once the thread with this id has exited (or never existed).
bool ThreadGone(DWORD id, DWORD waitMs)
{
    // SYNCHRONIZE is the one right that waiting on a thread needs.
    HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, id);
    if (thread == nullptr) {
        return true;
    }
    const bool gone = ::WaitForSingleObject(thread, waitMs) == WAIT_OBJECT_0;
    ::CloseHandle(thread);
    return gone;
}

}  // namespace

TEST(WindowsDeliveryThread, IsCurrentOnlyOnItsOwnThread)
{
    // The body can run before the constructor has returned, so it gets the object's address
    // through this atomic and waits until it is set.
    std::atomic<DeliveryThread*> self{nullptr};
    // Stays -1 if the body never got as far as asking, which the last check tells apart from a
    // wrong answer of 0.
    std::atomic<int> seen{-1};
    DeliveryThread thread([&] {
        while (self.load() == nullptr) {
            ::Sleep(1);
        }
        seen = self.load()->IsCurrent() ? 1 : 0;
    });
    self = &thread;
    EXPECT_FALSE(thread.IsCurrent());
    thread.Join();
    EXPECT_EQ(seen.load(), 1);
}

TEST(WindowsDeliveryThread, JoinReturnsOnceTheBodyHasReturnedAndTheThreadIsGone)
{
    std::atomic<bool> done{false};
    std::atomic<DWORD> id{0};
    DeliveryThread thread([&] {
        id = ::GetCurrentThreadId();
        ::Sleep(200);
        done = true;
    });
    thread.Join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(ThreadGone(id.load(), 5000));
    thread.Join();  // a second join does nothing
}

TEST(WindowsDeliveryThread, ReleasedFromInsideItFinishesAfterItsOwnerIsGone)
{
    std::atomic<bool> done{false};
    std::atomic<DWORD> id{0};
    std::atomic<DeliveryThread*> self{nullptr};
    // Manual-reset events that start unset: once set they stay so, and a wait that begins late
    // still passes.
    HANDLE released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ownerGone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(released, nullptr);
    ASSERT_NE(ownerGone, nullptr);
    auto thread = std::make_unique<DeliveryThread>([&] {
        id = ::GetCurrentThreadId();
        while (self.load() == nullptr) {
            ::Sleep(1);
        }
        self.load()->Release();  // as a client destroyed from one of its handlers
        ::SetEvent(released);
        ::WaitForSingleObject(ownerGone, INFINITE);
        done = true;
    });
    self = thread.get();
    // The owner may be destroyed only after Release has run on the thread; otherwise this would
    // test destruction without a release.
    ASSERT_EQ(::WaitForSingleObject(released, 10000), WAIT_OBJECT_0);
    const auto start = std::chrono::steady_clock::now();
    // The body waits for ownerGone, which is set further down, so a destructor that joined would
    // never return.
    thread.reset();  // while its body still runs: must not block
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(done.load());
    ::SetEvent(ownerGone);
    // The body uses locals of this test by reference and waits on its handles, so the thread must
    // be gone before they are.
    EXPECT_TRUE(ThreadGone(id.load(), 5000));
    EXPECT_TRUE(done.load());
    ::CloseHandle(released);
    ::CloseHandle(ownerGone);
}

TEST(WindowsDeliveryThread, DestroyedWithoutJoinLetsTheThreadRunOn)
{
    HANDLE proceed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(proceed, nullptr);
    std::atomic<bool> done{false};
    std::atomic<DWORD> id{0};
    {
        DeliveryThread thread([&] {
            id = ::GetCurrentThreadId();
            ::WaitForSingleObject(proceed, INFINITE);
            done = true;
        });
        // Waits for a real thread ID. With 0, OpenThread would fail and ThreadGone would report
        // true at once.
        while (id.load() == 0) {
            ::Sleep(1);
        }
    }  // no join: as std::thread::detach, never a block or a terminate
    EXPECT_FALSE(done.load());
    ::SetEvent(proceed);
    EXPECT_TRUE(ThreadGone(id.load(), 5000));
    EXPECT_TRUE(done.load());
    ::CloseHandle(proceed);
}

TEST(WindowsDeliveryThread, ABodyThatThrowsEndsItsThreadQuietly)
{
    std::atomic<DWORD> id{0};
    DeliveryThread thread([&] {
        id = ::GetCurrentThreadId();
        // Escaping from a std::thread this would call std::terminate and end the test program;
        // here Join must still return.
        throw std::runtime_error("escaped");
    });
    thread.Join();
    EXPECT_TRUE(ThreadGone(id.load(), 5000));
}

TEST(WindowsDeliveryThread, OtherThreadsHaveNotEndedWhileTheProcessRuns)
{
    EXPECT_FALSE(ProcessLife::OtherThreadsEnded());
}
