#include "oom_counter.h"

#include <stdatomic.h>

static atomic_int armedMode;
static atomic_long failAt;
static atomic_long counted;
static atomic_int fired;

void OomArm(int mode, long n)
{
    atomic_store(&counted, 0);
    atomic_store(&fired, 0);
    atomic_store(&failAt, n);
    atomic_store(&armedMode, mode);
}

int OomDisarm(void)
{
    atomic_store(&armedMode, kOomOff);
    return atomic_load(&fired);
}

int OomFired(void)
{
    return atomic_load(&fired);
}

int OomShouldFail(void)
{
    const int mode = atomic_load_explicit(&armedMode, memory_order_relaxed);
    if (mode == kOomOff) {
        return 0;
    }
    const long index = atomic_fetch_add(&counted, 1) + 1;
    const long n = atomic_load(&failAt);
    if ((mode == kOomNth && index == n) || (mode == kOomFromNth && index >= n)) {
        atomic_store(&fired, 1);
        return 1;
    }
    return 0;
}
