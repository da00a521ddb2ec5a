// The global operator new and new[] of the process, counted by the injector
// (the unaligned forms through tests/support/replaced_new.cpp). A failed one
// throws std::bad_alloc (the nothrow forms return null), as the standard
// allocator does when memory runs out.
#include "oom_counter.h"
#include "replaced_new.h"

#include <cstdlib>
#include <new>

namespace {

void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    if (OomShouldFail()) {
        return nullptr;
    }
    // Aligned blocks come from the raw allocator too, so one free fits all.
    const std::size_t align = static_cast<std::size_t>(alignment);
    void* raw = OomRawMalloc(size + align + sizeof(void*));
    if (raw == nullptr) {
        return nullptr;
    }
    const std::size_t start = (reinterpret_cast<std::size_t>(raw) + sizeof(void*) + align - 1) & ~(align - 1);
    void** slot = reinterpret_cast<void**>(start) - 1;
    *slot = raw;
    return reinterpret_cast<void*>(start);
}

void ReleaseAligned(void* block) noexcept
{
    if (block != nullptr) {
        OomRawFree(*(reinterpret_cast<void**>(block) - 1));
    }
}

}  // namespace

void* ReplacedNewAllocate(std::size_t size) noexcept
{
    if (OomShouldFail()) {
        return nullptr;
    }
    return OomRawMalloc(size == 0 ? 1 : size);
}

void ReplacedNewRelease(void* block) noexcept
{
    OomRawFree(block);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (void* block = AllocateAligned(size, alignment)) {
        return block;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    if (void* block = AllocateAligned(size, alignment)) {
        return block;
    }
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateAligned(size, alignment);
}

void operator delete(void* block, std::align_val_t) noexcept
{
    ReleaseAligned(block);
}

void operator delete[](void* block, std::align_val_t) noexcept
{
    ReleaseAligned(block);
}

void operator delete(void* block, std::size_t, std::align_val_t) noexcept
{
    ReleaseAligned(block);
}

void operator delete[](void* block, std::size_t, std::align_val_t) noexcept
{
    ReleaseAligned(block);
}

void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    ReleaseAligned(block);
}

void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    ReleaseAligned(block);
}
