// Test support (Windows): a program that links poisoned_heap.cpp gets malloc,
// calloc, realloc and free of its own. Blocks of at least kPoisonedMinSize
// bytes come from an address range of their own; a freed one is filled with
// kPoison and never handed out again, so that whatever writes into it later
// stays there to be found by CheckFreedBlocks. Smaller blocks, and the C
// runtime's own (strdup), stay on the C runtime's heap.
#pragma once

#include <cstddef>

namespace TestSupport {

constexpr std::size_t kPoisonedMinSize = 16 * 1024;
constexpr unsigned char kPoison = 0xDB;

struct FreedBlocksReport {
    std::size_t checked = 0;      // blocks freed since the last check
    std::size_t overwritten = 0;  // of them, blocks whose poison changed
    // The first overwritten block: its size, and where its changed bytes lie.
    std::size_t size = 0;
    std::size_t firstChanged = 0;
    std::size_t lastChanged = 0;
    std::size_t changedBytes = 0;
    unsigned char firstByte = 0;  // the value found at firstChanged
    std::size_t untracked = 0;    // freed when the list was full: not checked
};

// Checks every block freed since the last call, then gives their memory back.
// Call it once nothing can touch those blocks legitimately any more.
FreedBlocksReport CheckFreedBlocks() noexcept;

}  // namespace TestSupport
