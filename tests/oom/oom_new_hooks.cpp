// The global operator new and new[] of the process, counted by the injector
// (the unaligned forms through tests/support/replaced_new.cpp). A failed one
// throws std::bad_alloc (the nothrow forms return null), as the standard
// allocator does when memory runs out.
#include "oom_counter.h"
#include "replaced_new.h"

#include <cstdlib>
#include <new>

namespace {

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    if (oom_should_fail()) {
        return nullptr;
    }
    // Aligned blocks come from the raw allocator too, so one free fits all.
    const std::size_t align = static_cast<std::size_t>(alignment);
    void* raw = oom_raw_malloc(size + align + sizeof(void*));
    if (raw == nullptr) {
        return nullptr;
    }
    const std::size_t start = (reinterpret_cast<std::size_t>(raw) + sizeof(void*) + align - 1) & ~(align - 1);
    void** slot = reinterpret_cast<void**>(start) - 1;
    *slot = raw;
    return reinterpret_cast<void*>(start);
}

void releaseAligned(void* block) noexcept
{
    if (block != nullptr) {
        oom_raw_free(*(reinterpret_cast<void**>(block) - 1));
    }
}

}  // namespace

void* replacedNewAllocate(std::size_t size) noexcept
{
    if (oom_should_fail()) {
        return nullptr;
    }
    return oom_raw_malloc(size == 0 ? 1 : size);
}

void replacedNewRelease(void* block) noexcept
{
    oom_raw_free(block);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (void* block = allocateAligned(size, alignment)) {
        return block;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    if (void* block = allocateAligned(size, alignment)) {
        return block;
    }
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}

void operator delete(void* block, std::align_val_t) noexcept
{
    releaseAligned(block);
}

void operator delete[](void* block, std::align_val_t) noexcept
{
    releaseAligned(block);
}

void operator delete(void* block, std::size_t, std::align_val_t) noexcept
{
    releaseAligned(block);
}

void operator delete[](void* block, std::size_t, std::align_val_t) noexcept
{
    releaseAligned(block);
}

void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    releaseAligned(block);
}

void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    releaseAligned(block);
}
