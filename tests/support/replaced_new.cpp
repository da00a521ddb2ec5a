// The replaced global operator new and delete. In a file of their own, so that
// the compiler never pairs an inlined new with a free it cannot see.
#include "replaced_new.h"

#include <new>

void* operator new(std::size_t size)
{
    if (void* block = ReplacedNewAllocate(size)) {
        return block;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (void* block = ReplacedNewAllocate(size)) {
        return block;
    }
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return ReplacedNewAllocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return ReplacedNewAllocate(size);
}

void operator delete(void* block) noexcept
{
    ReplacedNewRelease(block);
}

void operator delete[](void* block) noexcept
{
    ReplacedNewRelease(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    ReplacedNewRelease(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    ReplacedNewRelease(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    ReplacedNewRelease(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    ReplacedNewRelease(block);
}
