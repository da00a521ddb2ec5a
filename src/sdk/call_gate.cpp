#include "call_gate.h"

#include <atomic>
#include <thread>

#include "thread_words.h"

namespace BrevaneSDK {
namespace {

std::atomic<unsigned> callsInside{0};
std::atomic<bool> closed{false};
// The calling thread's own share of callsInside.
unsigned OwnCalls() noexcept
{
    return GetThreadWord(ThreadWord::CallsInside);
}

constexpr std::chrono::milliseconds kDrainPoll{1};

}  // namespace

bool CallGate::Enter() noexcept
{
    // Counted before the look at closed, and the teardown closes before it
    // counts: one of the two always sees the other.
    callsInside.fetch_add(1, std::memory_order_seq_cst);
    SetThreadWord(ThreadWord::CallsInside, OwnCalls() + 1);
    if (closed.load(std::memory_order_seq_cst)) {
        Leave();
        return false;
    }
    return true;
}

void CallGate::Leave() noexcept
{
    SetThreadWord(ThreadWord::CallsInside, OwnCalls() - 1);
    callsInside.fetch_sub(1, std::memory_order_seq_cst);
}

void CallGate::Close() noexcept
{
    closed.store(true, std::memory_order_seq_cst);
}

bool CallGate::Drain(std::chrono::milliseconds patience) noexcept
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Polled: the teardown is rare, and nothing on the calls' own path has to
    // pay for waking it.
    while (callsInside.load(std::memory_order_seq_cst) > OwnCalls()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kDrainPoll);
    }
    return true;
}

void CallGate::ForgetOtherThreads() noexcept
{
    callsInside.store(OwnCalls(), std::memory_order_seq_cst);
}

}  // namespace BrevaneSDK
