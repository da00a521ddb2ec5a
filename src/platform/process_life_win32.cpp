#include "process_life.h"

#include <atomic>

namespace ProcessLife {
namespace {

// Constant-initialised: valid from the first instruction to the last.
std::atomic<Unload> unload{Unload::None};

}  // namespace

bool RunInForkedChild(ChildStep /*step*/, void (* /*fn*/)() noexcept) noexcept
{
    return true;  // Windows processes do not fork
}

unsigned ForkGeneration() noexcept
{
    return 0;
}

void NoteModuleUnload(bool processExit) noexcept
{
    unload.store(processExit ? Unload::ProcessExit : Unload::FreeLibrary, std::memory_order_release);
}

Unload ModuleUnload() noexcept
{
    return unload.load(std::memory_order_acquire);
}

}  // namespace ProcessLife
