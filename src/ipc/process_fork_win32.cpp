#include "process_fork.h"

namespace ipcmsg {

unsigned forkGeneration() noexcept
{
    return 0;  // Windows processes do not fork
}

}  // namespace ipcmsg
