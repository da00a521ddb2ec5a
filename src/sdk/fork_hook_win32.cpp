#include "fork_hook.h"

namespace BrevaneSDK {

bool RunInForkedChild(void (*)()) noexcept
{
    return true;  // Windows processes do not fork
}

}  // namespace BrevaneSDK
