/* Sanitizer builds: malloc stays the runtime's and is not counted. */
#include "oom_counter.h"

#include <stdlib.h>

int oom_counts_malloc(void)
{
    return 0;
}

void* oom_raw_malloc(size_t size)
{
    return malloc(size);
}

void oom_raw_free(void* block)
{
    free(block);
}
