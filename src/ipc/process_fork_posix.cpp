/*
 * Registers a child-side fork hook that abandons inherited clients, then threads.
 */
#include "process_fork.h"

#include <pthread.h>

namespace ipcmsg {
namespace {

void onForkChild() noexcept
{
    abandonInheritedClients();
    abandonInheritedThreads();
}

}  // namespace

void installForkHandler() noexcept
{
    // Static initialization registers it once, even under concurrent calls.
    static const bool installed = ::pthread_atfork(nullptr, nullptr, &onForkChild) == 0;
    (void)installed;
}

}  // namespace ipcmsg
