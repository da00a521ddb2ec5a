/*
 * malloc, calloc, realloc and the aligned allocators counted too, on glibc's
 * own allocator underneath. Not in sanitizer builds, whose runtime owns malloc.
 */
#include "oom_counter.h"

#include <errno.h>
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* block);

int OomCountsMalloc(void)
{
    return 1;
}

void* OomRawMalloc(size_t size)
{
    return __libc_malloc(size);
}

void OomRawFree(void* block)
{
    __libc_free(block);
}

void* malloc(size_t size)
{
    if (OomShouldFail()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    if (OomShouldFail()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size)
{
    if (size != 0 && OomShouldFail()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(block, size);
}

void free(void* block)
{
    __libc_free(block);
}

void* memalign(size_t alignment, size_t size)
{
    if (OomShouldFail()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    /* Counted once, inside memalign; a second check here would shift every later n. */
    return memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size)
{
    /* Failure is told by the return value, and *result is then left unwritten. */
    void* block = memalign(alignment, size);
    if (block == NULL) {
        return ENOMEM;
    }
    *result = block;
    return 0;
}
