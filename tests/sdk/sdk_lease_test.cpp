// The client's leases across a teardown and the Init after it: an UnRegister
// waiting for a call in flight on the old client ends once that call is back,
// whatever the next client's own calls do meanwhile.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sdk_fixture.h"

using namespace SdkTest;

namespace {

std::atomic<int> inside{0};
std::atomic<bool> answer{false};

void AnswerOnceLetGo()
{
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    FakeIPC::Recorded().replier = [](const TagIPCMessageItem&, TagIPCMessageItem& reply) {
        ++inside;
        while (!answer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reply.data = new char[1]{1};
        reply.dataLen = 1;
        return true;
    };
}

template <class Done>
void WaitFor(Done done, const char* what)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            // The threads cannot be joined: report and leave.
            std::printf("still waiting for %s after 10 s\n", what);
            std::fflush(stdout);
            std::_Exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int ClosedBy()
{
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    return FakeIPC::Recorded().closedBy;
}

std::size_t Constructed()
{
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    return FakeIPC::Recorded().constructedFor.size();
}

}  // namespace

// Rounds, so that the UnRegister and the Init each get to run first once the
// call is back.
TEST_F(SdkTest, UnRegisterWaitingForACallEndsWhileTheNextInitLendsItsClient)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(sdk_->Init(), BREVANE_OK);
        inside = 0;
        answer = false;
        AnswerOnceLetGo();
        std::thread handshake([this] { EXPECT_EQ(sdk_->ConnectToBrevaneServer(), BREVANE_OK); });
        WaitFor([] { return inside == 1; }, "the handshake");

        const int closed = ClosedBy();
        std::atomic<bool> left{false};
        std::thread leaving([this, &left] {
            sdk_->UnRegister();
            left = true;
        });
        WaitFor([closed] { return ClosedBy() == closed + 1; }, "the old client to be taken out");
        const std::size_t constructed = Constructed();
        std::atomic<bool> started{false};
        std::thread next([this, &started] {
            EXPECT_EQ(sdk_->Init(), BREVANE_OK);
            started = true;
        });
        WaitFor([constructed] { return Constructed() == constructed + 1; }, "the next client");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

        answer = true;
        WaitFor([&left, &started] { return left && started; }, "the UnRegister and the Init");
        handshake.join();
        leaving.join();
        next.join();
        // The next client is the one lent now.
        EXPECT_EQ(sdk_->SendMsg("next"), BREVANE_OK);
        sdk_->UnRegister();
    }
}
