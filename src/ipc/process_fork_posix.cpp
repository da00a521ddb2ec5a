#include "process_fork.h"

#include <atomic>

#include <pthread.h>

namespace ipcmsg {
namespace {

std::atomic<unsigned> generation{0};

void onForkChild() noexcept
{
    generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

unsigned forkGeneration() noexcept
{
    // Registered on first use, which is before any object that asks could be
    // copied into a child.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, &onForkChild) == 0;
    (void)registered;
    return generation.load(std::memory_order_relaxed);
}

}  // namespace ipcmsg
