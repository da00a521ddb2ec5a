/* Sanitizer builds: malloc stays the runtime's and is not counted. */
#include "oom_counter.h"

#include <stdlib.h>

int OomCountsMalloc(void)
{
    return 0;
}

void* OomRawMalloc(size_t size)
{
    return malloc(size);
}

void OomRawFree(void* block)
{
    free(block);
}
