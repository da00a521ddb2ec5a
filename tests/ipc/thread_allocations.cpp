// This program's global operator new and delete: malloc and free, with the
// allocations of each thread counted. In a file of its own, so that the
// compiler never pairs an inlined new with a free.
#include "thread_allocations.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long long counted = 0;

void* allocate(std::size_t size) noexcept
{
    ++counted;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

long long threadAllocations() noexcept
{
    return counted;
}

void* operator new(std::size_t size)
{
    if (void* block = allocate(size)) {
        return block;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (void* block = allocate(size)) {
        return block;
    }
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete[](void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}

