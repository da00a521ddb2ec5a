// The Windows side of the ring's seam: no handle of it is inheritable, and a
// section that is not committed, or a value that names no handle, is
// refused before anything is mapped or touched.
#include "ring/byte_ring.h"
#include "ring/shared_memory.h"
#include "two_process_traffic.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <string>

#include <windows.h>

using namespace VeltrosaIPC::Ring;

namespace {

// The tests within this process use this size; the test with the child takes its capacity from the
// traffic header.
constexpr std::size_t kSize = RegionSize(64 * 1024);

Deadline Soon()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// A token is the handle's numeric value. It means something only in the process that owns the
// handle, which in these tests is this one.
Token TokenOf(HANDLE handle)
{
    return static_cast<Token>(reinterpret_cast<std::uintptr_t>(handle));
}

// Turns a token back into a handle, so it works only for handles of this process and before Adopt
// has taken them over.
bool Inheritable(Token token)
{
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(token)), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

// An inheritable handle would pass to any child started with handle inheritance on. The event is
// checked first, then the duplicates that HandTo made, and only afterwards are these adopted,
// since from then on the new objects own them.
TEST(RingSeamWin32, HandedOverHandlesAreNotInheritable)
{
    const PeerLink self{::GetCurrentProcess()};
    SeamError error = SeamError::Failed;
    SharedRegion region = SharedRegion::Create(kSize, error);
    Doorbell bell = Doorbell::Create(error);
    ASSERT_TRUE(region);
    ASSERT_TRUE(bell);
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(bell.Waitable()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "the event itself";
    Token regionToken = 0;
    Token bellToken = 0;
    ASSERT_TRUE(region.HandTo(self, regionToken, Soon(), error));
    ASSERT_TRUE(bell.HandTo(self, bellToken, Soon(), error));
    EXPECT_FALSE(Inheritable(regionToken));
    EXPECT_FALSE(Inheritable(bellToken));
    SharedRegion taken = SharedRegion::Adopt(self, regionToken, kSize, Soon(), error);
    Doorbell takenBell = Doorbell::Adopt(self, bellToken, Soon(), error);
    EXPECT_TRUE(taken);
    EXPECT_TRUE(takenBell);
}

// SEC_RESERVE sets address space aside without memory behind it, and touching such a page raises
// an access violation. The size is the agreed one, so only the missing commitment can be the
// reason for the refusal.
TEST(RingSeamWin32, ReservedSectionIsRefused)
{
    HANDLE reserved = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0,
                                           static_cast<DWORD>(kSize), nullptr);
    ASSERT_NE(reserved, nullptr);
    SeamError error = SeamError::None;
    SharedRegion taken = SharedRegion::Adopt(PeerLink{::GetCurrentProcess()}, TokenOf(reserved), kSize, Soon(), error);
    EXPECT_FALSE(taken);
    EXPECT_EQ(error, SeamError::Refused);
    // adopt owned the handle from then on, as a handed-over one.
}

TEST(RingSeamWin32, ValuesThatNameNoHandleAreRefused)
{
    // Token{1} << 40 has no bits in its lower half: cut to 32 bits it would read as 0. For the
    // doorbell only the refusal itself is checked, not which error it gives.
    for (const Token token : {Token{0}, Token{6}, Token{1} << 40, Token{0xFFFFFFF0}}) {
        SeamError error = SeamError::None;
        SharedRegion taken = SharedRegion::Adopt(PeerLink{::GetCurrentProcess()}, token, kSize, Soon(), error);
        EXPECT_FALSE(taken) << token;
        EXPECT_EQ(error, SeamError::Refused) << token;
        Doorbell bell = Doorbell::Adopt(PeerLink{::GetCurrentProcess()}, token, Soon(), error);
        EXPECT_FALSE(bell) << token;
    }
}

// Here the token names a live handle, but of the wrong kind, so a check that the handle exists
// would not be enough.
TEST(RingSeamWin32, EventIsNoSection)
{
    SeamError error = SeamError::Failed;
    Doorbell bell = Doorbell::Create(error);
    Token token = 0;
    ASSERT_TRUE(bell.HandTo(PeerLink{::GetCurrentProcess()}, token, Soon(), error));
    SharedRegion taken = SharedRegion::Adopt(PeerLink{::GetCurrentProcess()}, token, kSize, Soon(), error);
    EXPECT_FALSE(taken);
    EXPECT_EQ(error, SeamError::Refused);
}

// The ring with both doorbells between this process and a child that took
// them over by the values of their duplicates: every body arrives in order,
// and no wait ends by its limit instead of a ring.
TEST(RingSeamWin32, RingCarriesBodiesBetweenTwoProcessesWithoutLostWakeUps)
{
    // Started before anything is handed over, because HandTo needs a running process to duplicate
    // the handles into.
    TestSupport::ChildProcess child({TestSupport::ExecutableDir() + "/ipc_ring_peer.exe"});
    // PROCESS_DUP_HANDLE is the right that duplicating a handle into another process requires.
    HANDLE process = ::OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE, FALSE, static_cast<DWORD>(child.Pid()));
    ASSERT_NE(process, nullptr);
    const PeerLink peer{process};
    SeamError error = SeamError::Failed;
    SharedRegion region = SharedRegion::Create(RegionSize(RingTest::kTrafficCapacity), error);
    Doorbell data = Doorbell::Create(error);
    Doorbell space = Doorbell::Create(error);
    RingView view;
    // Laid out before the tokens are sent, so the child finds a finished ring when it attaches.
    ASSERT_TRUE(RingView::Format(region.Base(), region.size(), RingTest::kTrafficCapacity, view));
    // Handle values valid in the child, not here. They go out as one line in the order region,
    // data, space; nothing in the numbers tells the two doorbells apart, so the order has to stay.
    Token tokens[3] = {};
    ASSERT_TRUE(region.HandTo(peer, tokens[0], Soon(), error));
    ASSERT_TRUE(data.HandTo(peer, tokens[1], Soon(), error));
    ASSERT_TRUE(space.HandTo(peer, tokens[2], Soon(), error));
    ASSERT_TRUE(child.Write(std::to_string(tokens[0]) + " " + std::to_string(tokens[1]) + " " +
                            std::to_string(tokens[2]) + "\n"));

    RingProducer producer(view, RingTest::kTrafficMaxBody);
    EXPECT_EQ(RingTest::ProduceTraffic(producer, data, space), 0) << "21: broken, 24: slept on free space";
    // Read only after all bodies went in. The line carries the consumer's result, and the exit
    // code is checked separately below.
    const auto line = child.ReadLine(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "done 0") << "10: nothing taken over, 11/12: wrong body, 13: broken, 14: slept on a record";
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 0);
    ::CloseHandle(process);
}

}  // namespace
