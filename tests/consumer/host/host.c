/*
 * A host of an installed VeltrosaSDK, the way a host developer writes one:
 *
 *   consumer-host NAME TEXT
 *
 * Registers with the Brevane service as NAME, posts TEXT, waits (at most 20 s)
 * for one text from the service, prints it as "received <text>" and
 * unregisters. Exits with 0 when every step worked. The library's log lines go
 * to standard error.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "VeltrosaSDK.h"

#if defined(_WIN32)
#include <windows.h>
static void SleepMilliseconds(unsigned int ms)
{
    Sleep(ms);
}
#else
#include <time.h>
static void SleepMilliseconds(unsigned int ms)
{
    struct timespec pause = {0, (long)ms * 1000000L};
    nanosleep(&pause, NULL);
}
#endif

static atomic_int textReceived;

/* Runs on the library's threads and on ours; formatting is the host's job. */
static void OnLog(int level, const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%d %s ", level, tag);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

/* Runs on the library's delivery thread; the text is valid during the call only. */
static void OnText(char* data, int len)
{
    printf("received %.*s\n", len, data);
    fflush(stdout);
    atomic_store(&textReceived, 1);
}

static int Fail(const char* call, int result)
{
    fprintf(stderr, "consumer-host: %s returned %d\n", call, result);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: consumer-host NAME TEXT\n");
        return 2;
    }
    printf("version %s\n", Brevane_Version());
    int result = Brevane_Log_Register(OnLog);
    if (result != BREVANE_OK) {
        return Fail("Brevane_Log_Register", result);
    }
    result = Brevane_Init();
    if (result != BREVANE_OK) {
        return Fail("Brevane_Init", result);
    }
    result = Brevane_Register(argv[1], (int)strlen(argv[1]), OnText);
    if (result != BREVANE_OK) {
        Brevane_UnRegister();
        return Fail("Brevane_Register", result);
    }
    printf("registered\n");
    fflush(stdout);
    result = Brevane_SendMsg(argv[2], (int)strlen(argv[2]));
    if (result != BREVANE_OK) {
        Brevane_UnRegister();
        return Fail("Brevane_SendMsg", result);
    }
    for (int waited = 0; !atomic_load(&textReceived) && waited < 20000; waited += 10) {
        SleepMilliseconds(10);
    }
    Brevane_UnRegister();
    if (!atomic_load(&textReceived)) {
        fprintf(stderr, "consumer-host: no text from the service\n");
        return 1;
    }
    printf("unregistered\n");
    return 0;
}
