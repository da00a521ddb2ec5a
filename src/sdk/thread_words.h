// The platform seam for the two words the SDK keeps per thread: how many calls
// the thread runs inside the SDK object, and whether it is inside the log
// callback. Neither takes memory per thread, so a first use while memory runs
// out cannot end the host (a lazily allocated thread-local block would), and
// neither keeps the library from unloading while threads live.
// thread_words_posix.cpp uses initial-exec thread-local storage;
// thread_words_win32.cpp, Win32 TLS slots.
#pragma once

namespace BrevaneSDK {

enum class ThreadWord { CallsInside, InLogCallback };

unsigned GetThreadWord(ThreadWord word) noexcept;
void SetThreadWord(ThreadWord word, unsigned value) noexcept;

}  // namespace BrevaneSDK
