/*
 * Allocation-failure injection: counts the allocations made while armed and
 * fails the n-th (mode 1) or every one from the n-th on (mode 2). The hooks
 * (operator new, and malloc where the build allows) ask OomShouldFail.
 */
#ifndef OOM_COUNTER_H
#define OOM_COUNTER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kOomOff = 0, kOomNth = 1, kOomFromNth = 2 };

void OomArm(int mode, long n);
/* Stops counting; nonzero when at least one allocation was failed. */
int OomDisarm(void);
int OomFired(void);
/* Called by the hooks for each allocation. */
int OomShouldFail(void);
/* Allocates without being counted (the allocator under the hooks). */
void* OomRawMalloc(size_t size);
void OomRawFree(void* block);
/* Nonzero when malloc itself is counted in this build. */
int OomCountsMalloc(void);

#ifdef __cplusplus
}
#endif

#endif
