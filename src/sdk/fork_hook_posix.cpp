#include "fork_hook.h"

#include <pthread.h>

namespace BrevaneSDK {

// glibc ties the handler to this shared object and drops it at dlclose.
bool RunInForkedChild(void (*fn)()) noexcept
{
    return ::pthread_atfork(nullptr, nullptr, fn) == 0;
}

}  // namespace BrevaneSDK
