// The platform seam for keeping the library usable in a child forked without
// exec: the child has copies of the parent's objects but none of its threads.
#pragma once

namespace BrevaneSDK {

// Registers fn to run in the child right after each fork of this process, on
// the thread that forked; true where processes do not fork. False when it
// cannot be registered.
bool RunInForkedChild(void (*fn)()) noexcept;

}  // namespace BrevaneSDK
