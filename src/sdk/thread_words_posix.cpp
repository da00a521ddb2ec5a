#include "thread_words.h"

namespace BrevaneSDK {
namespace {

// Initial-exec: in the static TLS block that the C library sets aside at
// thread creation, never allocated on first use.
__attribute__((tls_model("initial-exec"))) thread_local unsigned words[2] = {0, 0};

}  // namespace

unsigned GetThreadWord(ThreadWord word) noexcept
{
    return words[static_cast<int>(word)];
}

void SetThreadWord(ThreadWord word, unsigned value) noexcept
{
    words[static_cast<int>(word)] = value;
}

}  // namespace BrevaneSDK
