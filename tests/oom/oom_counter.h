/*
 * Allocation-failure injection: counts the allocations made while armed and
 * fails the n-th (mode 1) or every one from the n-th on (mode 2). The hooks
 * (operator new, and malloc where the build allows) ask oom_should_fail.
 */
#ifndef OOM_COUNTER_H
#define OOM_COUNTER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { OOM_OFF = 0, OOM_NTH = 1, OOM_FROM_NTH = 2 };

void oom_arm(int mode, long n);
/* Stops counting; nonzero when at least one allocation was failed. */
int oom_disarm(void);
int oom_fired(void);
/* Called by the hooks for each allocation. */
int oom_should_fail(void);
/* Allocates without being counted (the allocator under the hooks). */
void* oom_raw_malloc(size_t size);
void oom_raw_free(void* block);
/* Nonzero when malloc itself is counted in this build. */
int oom_counts_malloc(void);

#ifdef __cplusplus
}
#endif

#endif
