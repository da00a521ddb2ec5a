/*
 * One allocation-failure run in a host process: set up what the scenario needs,
 * arm the injector, run the scenario, disarm, check that nothing is left held.
 *
 *   HOST SCENARIO MODE N      (mode 1: fail the n-th allocation; 2: from the n-th on)
 *
 * Lines on standard output: "ready text|notice MODULE" when the driver must
 * have the service send to MODULE (it answers "sent" on standard input),
 * "fault WHAT" for each broken rule, and last, at exit after the library's
 * teardown, "result fired" or "result clean" (the run made fewer than N
 * allocations: N is past the count of a clean run).
 */
#ifndef OOM_HOST_H
#define OOM_HOST_H

#include "VeltrosaSDK.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OomSdk {
    int (*init)(void);
    int (*registerHost)(const char* name, int len, BrevaneMsgCallback callback);
    int (*sendMsg)(const char* data, int len);
    void (*unregister)(void);
    int (*logRegister)(BrevaneLogCallback callback);
    const char* (*version)(void);
} OomSdk;

/* Writes "fault WHAT" (no allocation). */
void OomFault(const char* what);

int OomHostMain(const OomSdk* sdk, int argc, char** argv);

#ifdef __cplusplus
}
#endif

#endif
