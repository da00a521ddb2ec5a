// The allocator of poisoned_heap.h. Large blocks are laid out one after the
// other in a reserved range, each starting on a page of its own behind a small
// header, committed when handed out and decommitted once checked after free:
// an address is never used twice, so a late write cannot land in a new block.
#include "poisoned_heap.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kRegionSize = std::size_t{32} << 30;  // address space only
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHeader = 64;  // keeps the block 16-byte aligned
constexpr std::size_t kTracked = 1 << 16;

struct Header {
    std::size_t size;
    std::size_t pages;
};

struct Freed {
    unsigned char* data;
    std::size_t size;
    std::size_t pages;
};

SRWLOCK lock = SRWLOCK_INIT;
std::atomic<unsigned char*> region{nullptr};  // set once, under the lock
std::size_t used = 0;                         // bytes of the region handed out so far, whole pages
Freed freed[kTracked];
std::size_t freedCount = 0;
std::size_t untracked = 0;

using MallocFn = void*(__cdecl*)(std::size_t);
using CallocFn = void*(__cdecl*)(std::size_t, std::size_t);
using ReallocFn = void*(__cdecl*)(void*, std::size_t);
using FreeFn = void(__cdecl*)(void*);
using MsizeFn = std::size_t(__cdecl*)(void*);

// The C runtime's own functions. Looked up on each first use: the loader has
// mapped msvcrt before any code of ours runs.
template <class Fn>
Fn Runtime(std::atomic<Fn>& slot, const char* name) noexcept
{
    Fn fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        HMODULE crt = ::GetModuleHandleW(L"msvcrt.dll");
        fn = crt != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(crt, name))) : nullptr;
        if (fn == nullptr) {
            ::ExitProcess(97);  // cannot happen with this toolchain; say so loudly
        }
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

std::atomic<MallocFn> realMalloc{nullptr};
std::atomic<CallocFn> realCalloc{nullptr};
std::atomic<ReallocFn> realRealloc{nullptr};
std::atomic<FreeFn> realFree{nullptr};
std::atomic<MsizeFn> realMsize{nullptr};

bool Ours(const void* block) noexcept
{
    const auto* bytes = static_cast<const unsigned char*>(block);
    const unsigned char* base = region.load(std::memory_order_acquire);
    return base != nullptr && bytes >= base && bytes < base + kRegionSize;
}

Header& HeaderOf(void* block) noexcept
{
    return *reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - sizeof(Header));
}

// Fresh pages read as zero, as calloc wants.
void* AllocateLarge(std::size_t size) noexcept
{
    const std::size_t pages = (kHeader + size + kPage - 1) / kPage;
    ::AcquireSRWLockExclusive(&lock);
    unsigned char* base = region.load(std::memory_order_relaxed);
    if (base == nullptr) {
        base = static_cast<unsigned char*>(::VirtualAlloc(nullptr, kRegionSize, MEM_RESERVE, PAGE_NOACCESS));
        region.store(base, std::memory_order_release);
    }
    unsigned char* start = nullptr;
    if (base != nullptr && pages <= (kRegionSize - used) / kPage) {
        start = base + used;
        used += pages * kPage;
    }
    ::ReleaseSRWLockExclusive(&lock);
    if (start == nullptr || ::VirtualAlloc(start, pages * kPage, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        return nullptr;
    }
    Header* header = reinterpret_cast<Header*>(start + kHeader - sizeof(Header));
    header->size = size;
    header->pages = pages;
    return start + kHeader;
}

void FreeLarge(void* block) noexcept
{
    const Header& header = HeaderOf(block);
    const Freed entry{static_cast<unsigned char*>(block), header.size, header.pages};
    // From the end backwards: a read runs into the end of a receive buffer, so
    // that part is poisoned first, and bytes landing there while the rest is
    // filled are still seen.
    for (std::size_t end = entry.size; end != 0;) {
        const std::size_t part = end < kPage ? end : kPage;
        end -= part;
        std::memset(entry.data + end, TestSupport::kPoison, part);
    }
    ::AcquireSRWLockExclusive(&lock);
    const bool tracked = freedCount < kTracked;
    if (tracked) {
        freed[freedCount++] = entry;
    } else {
        ++untracked;
    }
    ::ReleaseSRWLockExclusive(&lock);
    if (!tracked) {
        ::VirtualFree(entry.data - kHeader, entry.pages * kPage, MEM_DECOMMIT);
    }
}

}  // namespace

static_assert(sizeof(Header) <= kHeader, "the header sits right before the block, within kHeader");

extern "C" void* __cdecl malloc(std::size_t size)
{
    if (size >= TestSupport::kPoisonedMinSize) {
        return AllocateLarge(size);
    }
    return Runtime(realMalloc, "malloc")(size);
}

extern "C" void* __cdecl calloc(std::size_t count, std::size_t size)
{
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
        return nullptr;
    }
    if (count * size >= TestSupport::kPoisonedMinSize) {
        return AllocateLarge(count * size);
    }
    return Runtime(realCalloc, "calloc")(count, size);
}

extern "C" void __cdecl free(void* block)
{
    if (block == nullptr) {
        return;
    }
    if (Ours(block)) {
        FreeLarge(block);
        return;
    }
    Runtime(realFree, "free")(block);
}

extern "C" void* __cdecl realloc(void* block, std::size_t size)
{
    if (block == nullptr) {
        return malloc(size);
    }
    const bool large = Ours(block);
    if (!large && size < TestSupport::kPoisonedMinSize) {
        return Runtime(realRealloc, "realloc")(block, size);
    }
    if (size == 0) {
        free(block);
        return nullptr;
    }
    // Always a new block: the old one is freed, poisoned and kept.
    const std::size_t before = large ? HeaderOf(block).size : Runtime(realMsize, "_msize")(block);
    void* moved = malloc(size);
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, block, before < size ? before : size);
    free(block);
    return moved;
}

namespace TestSupport {

FreedBlocksReport CheckFreedBlocks() noexcept
{
    FreedBlocksReport report;
    ::AcquireSRWLockExclusive(&lock);
    report.untracked = untracked;
    untracked = 0;
    for (std::size_t i = 0; i < freedCount; ++i) {
        const Freed& entry = freed[i];
        std::size_t changed = 0;
        std::size_t first = 0;
        std::size_t last = 0;
        for (std::size_t at = 0; at < entry.size; ++at) {
            if (entry.data[at] != kPoison) {
                if (changed == 0) {
                    first = at;
                }
                last = at;
                ++changed;
            }
        }
        if (changed != 0 && report.overwritten++ == 0) {
            report.size = entry.size;
            report.firstChanged = first;
            report.lastChanged = last;
            report.changedBytes = changed;
            report.firstByte = entry.data[first];
        }
        ::VirtualFree(entry.data - kHeader, entry.pages * kPage, MEM_DECOMMIT);
    }
    report.checked = freedCount;
    freedCount = 0;
    ::ReleaseSRWLockExclusive(&lock);
    return report;
}

}  // namespace TestSupport
