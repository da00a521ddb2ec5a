/*
 * Decides for each allocation whether it must fail: oom_arm sets the mode and n, oom_should_fail
 * counts across all threads, and oom_disarm stops that and tells whether one failed.
 */
#include "oom_counter.h"

#include <stdatomic.h>

static atomic_int armedMode;
static atomic_long failAt;
static atomic_long counted;
static atomic_int fired;

void oom_arm(int mode, long n)
{
    atomic_store(&counted, 0);
    atomic_store(&fired, 0);
    atomic_store(&failAt, n);
    atomic_store(&armedMode, mode);
}

int oom_disarm(void)
{
    atomic_store(&armedMode, OOM_OFF);
    return atomic_load(&fired);
}

int oom_fired(void)
{
    return atomic_load(&fired);
}

int oom_should_fail(void)
{
    const int mode = atomic_load_explicit(&armedMode, memory_order_relaxed);
    if (mode == OOM_OFF) {
        return 0;
    }
    /* Numbers start at 1: with n = 3, OOM_NTH fails only the third allocation, OOM_FROM_NTH the
       third and all later ones. */
    const long index = atomic_fetch_add(&counted, 1) + 1;
    const long n = atomic_load(&failAt);
    if ((mode == OOM_NTH && index == n) || (mode == OOM_FROM_NTH && index >= n)) {
        atomic_store(&fired, 1);
        return 1;
    }
    return 0;
}
