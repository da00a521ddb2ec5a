#include "process_life.h"

#include <atomic>

namespace processlife {
namespace {

// Constant-initialised: valid from the first instruction to the last.
std::atomic<Unload> unload{Unload::None};

}  // namespace

bool runInForkedChild(ChildStep /*step*/, void (* /*fn*/)() noexcept) noexcept
{
    return true;  // Windows processes do not fork
}

unsigned forkGeneration() noexcept
{
    return 0;
}

void noteModuleUnload(bool processExit) noexcept
{
    unload.store(processExit ? Unload::ProcessExit : Unload::FreeLibrary, std::memory_order_release);
}

Unload moduleUnload() noexcept
{
    return unload.load(std::memory_order_acquire);
}

}  // namespace processlife
