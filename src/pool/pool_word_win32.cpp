// The pool word as the only content of the shared data section "Share": the
// loader maps one copy of it into every process that loads the DLL, holding 0
// in the image, so it is 0 for the first of them and gone with the last one.
#include "pool_word.h"

namespace BrevaneSDK {
namespace {

static_assert(sizeof(std::atomic<std::uint64_t>) == 8, "the section holds exactly the word");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "claim and release are single instructions");

// Constant-initialised, so the image holds the zero and no constructor runs in
// a process that finds the word already in use.
__attribute__((section("Share"), shared, used)) std::atomic<std::uint64_t> brevaneSdkModulePool{0};

}  // namespace

std::atomic<std::uint64_t>* AttachPoolWord() noexcept
{
    return &brevaneSdkModulePool;
}

void DetachPoolWord() noexcept
{
    // The loader drops the mapping with the DLL.
}

}  // namespace BrevaneSDK
