// This program's global operator new and delete (tests/support/replaced_new.cpp):
// malloc and free, with the allocations of each thread counted.
#include "thread_allocations.h"

#include "replaced_new.h"

#include <cstdlib>

namespace {

thread_local long long counted = 0;

}  // namespace

long long ThreadAllocations() noexcept
{
    return counted;
}

void* ReplacedNewAllocate(std::size_t size) noexcept
{
    ++counted;
    return std::malloc(size == 0 ? 1 : size);
}

void ReplacedNewRelease(void* block) noexcept
{
    std::free(block);
}
