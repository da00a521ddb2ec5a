// Sets up the calling thread's exception data in the C++ runtime now. A
// runtime loaded with the library takes that thread-local block from malloc on
// first use; were the first throw to need it while memory runs out, glibc
// would end the process instead of the throw being caught.
#pragma once

#include <exception>

namespace VeltrosaIPC {

inline void TouchExceptionData() noexcept
{
    const volatile int uncaught = std::uncaught_exceptions();  // pure: only a use of its value keeps the call
    (void)uncaught;
}

}  // namespace VeltrosaIPC
