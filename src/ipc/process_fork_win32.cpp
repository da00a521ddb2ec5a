#include "process_fork.h"

namespace ipcmsg {

void installForkHandler() noexcept
{
    // Windows processes do not fork.
}

}  // namespace ipcmsg
