// The one policy for calls into the host: an exception a host callback throws
// is caught where the library called it, and the library goes on as if the
// callback had returned. Nothing the host raises unwinds through our frames,
// so no lock, count or mark of ours is ever left behind by it.
#pragma once

#include <utility>

namespace BrevaneSDK {

template <class Callback, class... Args>
void CallHost(Callback&& callback, Args&&... args) noexcept
{
    try {
        std::forward<Callback>(callback)(std::forward<Args>(args)...);
    } catch (...) {
    }
}

}  // namespace BrevaneSDK
