/*
 * basic-host: a complete host of VeltrosaSDK in C.
 *
 *   basic-host NAME
 *
 * Registers with the Brevane service as NAME, posts each line of standard
 * input as one text, prints each text the service sends as "received: TEXT",
 * and unregisters at the end of its input. The library's log lines go to
 * standard error. Every result code of every call is handled the way a real
 * host would handle it; see the comments at each call.
 *
 * Exit status: 0 when the session ended normally, 1 when a result ended it
 * (named on standard error), 2 for a wrong command line.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* nanosleep, flockfile */
#endif
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "VeltrosaSDK.h"

#if defined(_WIN32)
#include <windows.h>
#define flockfile   _lock_file /* the C runtime's names for the stream locks */
#define funlockfile _unlock_file
static void PauseSeconds(unsigned int seconds)
{
    Sleep(seconds * 1000u);
}
#else
#include <time.h>
static void PauseSeconds(unsigned int seconds)
{
    struct timespec pause = {(time_t)seconds, 0};
    nanosleep(&pause, NULL);
}
#endif

/* How long this host keeps trying before it gives up. */
enum {
    kInitAttempts = 10,     /* one a second, while all 64 module IDs are held */
    kRegisterAttempts = 30, /* one a second, while no service answers */
    kPostAttempts = 5       /* one a second, while a post fails */
};

static const char* ResultName(int result)
{
    switch (result) {
    case BREVANE_OK:
        return "BREVANE_OK";
    case BREVANE_ERR_NO_MODULE:
        return "BREVANE_ERR_NO_MODULE";
    case BREVANE_ERR_PARAM:
        return "BREVANE_ERR_PARAM";
    case BREVANE_ERR_REFUSED:
        return "BREVANE_ERR_REFUSED";
    case BREVANE_ERR_IPC:
        return "BREVANE_ERR_IPC";
    default:
        return "an unknown result";
    }
}

/* Host output: one whole line at a time, from whichever thread writes it. */
static void Say(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stream);
    vfprintf(stream, format, args);
    fputc('\n', stream);
    fflush(stream);
    funlockfile(stream);
    va_end(args);
}

/*
 * The library's diagnostic lines. It passes a printf format and at most one
 * argument and never formats a line itself. Runs on the host's threads, on the
 * library's delivery thread and at unload (after main has returned), so it
 * uses nothing that main owns.
 */
static void OnLog(int level, const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stderr);
    fprintf(stderr, "log %d %s ", level, tag);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
    funlockfile(stderr);
    va_end(args);
}

/*
 * A text from the service: `len` bytes, valid only during the call (copy what
 * you keep), followed by one zero byte. Runs on the library's delivery thread,
 * at the same time as main's own calls.
 */
static void OnText(char* data, int len)
{
    Say(stdout, "received: %.*s", len, data);
}

/*
 * Brevane_Init claims a module ID and starts the IPC client.
 *   BREVANE_OK             the client runs.
 *   BREVANE_ERR_NO_MODULE  all 64 module IDs are held by live processes (of
 *                          this user and runtime directory on Linux, of this
 *                          DLL file on Windows), or the client could not start:
 *                          there is no client. Try again later, once another
 *                          host has exited.
 */
static int InitWithRetries(void)
{
    for (int attempt = 1;; ++attempt) {
        int result = Brevane_Init();
        if (result == BREVANE_OK) {
            return BREVANE_OK;
        }
        if (result != BREVANE_ERR_NO_MODULE || attempt == kInitAttempts) {
            Say(stderr, "basic-host: Brevane_Init: %s (%d), giving up", ResultName(result), result);
            return result;
        }
        Say(stderr, "basic-host: Brevane_Init: no module ID free, trying again in 1 s");
        PauseSeconds(1);
    }
}

/*
 * Brevane_Register stores the name and the callback, then runs the connect
 * handshake, which waits at most 1 s for the service's answer.
 */
static int RegisterWithRetries(const char* name)
{
    for (int attempt = 1;; ++attempt) {
        int result = Brevane_Register(name, (int)strlen(name), OnText);
        switch (result) {
        case BREVANE_OK:
            /* The service answered 1..255: registered. */
            return BREVANE_OK;
        case BREVANE_ERR_PARAM:
            /* NULL name or callback, a length of 0 or less, or a name too long
               for one request: a bug in this call. Nothing happened; fix it. */
            Say(stderr, "basic-host: Brevane_Register rejected its arguments");
            return result;
        case BREVANE_ERR_REFUSED:
            /* The service answered 0 (or not one byte): it does not accept this
               host. Retrying gives the same answer. */
            Say(stderr, "basic-host: the service refused \"%s\"", name);
            return result;
        case BREVANE_ERR_NO_MODULE:
            /* No IPC client: Brevane_Init never ran, failed, or was undone by
               Brevane_UnRegister. Init again, then register again. */
            Say(stderr, "basic-host: no IPC client, calling Brevane_Init again");
            result = InitWithRetries();
            if (result != BREVANE_OK) {
                return result;
            }
            break;
        case BREVANE_ERR_IPC:
            /* No answer: at once when no service listens, after 1 s when one
               listens but does not answer. Name and callback stay stored, and
               the library registers again by itself when the service starts and
               announces itself; this host also asks again once a second. */
            if (attempt == kRegisterAttempts) {
                Say(stderr, "basic-host: no service answered in %d attempts, giving up", attempt);
                return result;
            }
            Say(stderr, "basic-host: the service is not answering, trying again in 1 s");
            PauseSeconds(1);
            break;
        default:
            Say(stderr, "basic-host: Brevane_Register: %s (%d)", ResultName(result), result);
            return result;
        }
    }
}

/*
 * Brevane_SendMsg posts one text, one-way: BREVANE_OK means the bytes were
 * written to the service's endpoint, not that the service handled them.
 */
static int PostWithRetries(const char* text, int len)
{
    for (int attempt = 1;; ++attempt) {
        int result = Brevane_SendMsg(text, len);
        switch (result) {
        case BREVANE_OK:
            return BREVANE_OK;
        case BREVANE_ERR_PARAM:
            /* A negative length, NULL with a length, or INT_MAX: a bug in this
               call. Nothing was posted. */
            Say(stderr, "basic-host: Brevane_SendMsg rejected its arguments");
            return result;
        case BREVANE_ERR_IPC:
            /* No client, no service listening, the service took no bytes within
               1 s, or a text of 64 MiB or more. The text is lost: post it again
               once the service is back (when it restarts it announces itself
               and the library registers again on its own). */
            if (attempt == kPostAttempts) {
                Say(stderr, "basic-host: the text could not be posted in %d attempts, giving up", attempt);
                return result;
            }
            Say(stderr, "basic-host: the post failed, trying again in 1 s");
            PauseSeconds(1);
            break;
        default:
            Say(stderr, "basic-host: Brevane_SendMsg: %s (%d)", ResultName(result), result);
            return result;
        }
    }
}

/* One line of standard input without its line end, into a buffer that grows; -1 at the end. */
static long ReadLine(char** line, size_t* capacity)
{
    size_t length = 0;
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
        if (length + 1 >= *capacity) {
            size_t grown = *capacity != 0 ? *capacity * 2 : 128;
            char* bigger = realloc(*line, grown);
            if (bigger == NULL) {
                return -1;
            }
            *line = bigger;
            *capacity = grown;
        }
        (*line)[length++] = (char)c;
    }
    if (c == EOF && length == 0) {
        return -1;
    }
    if (length > 0 && (*line)[length - 1] == '\r') {
        --length;
    }
    return (long)length;
}

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0') {
        fprintf(stderr, "usage: basic-host NAME\n");
        return 2;
    }
    const char* name = argv[1];
    Say(stdout, "VeltrosaSDK %s", Brevane_Version());

    /* BREVANE_ERR_PARAM only for a NULL callback. The callback receives
       "SetLogCallback Succeed." before this returns. */
    int result = Brevane_Log_Register(OnLog);
    if (result != BREVANE_OK) {
        Say(stderr, "basic-host: Brevane_Log_Register: %s (%d)", ResultName(result), result);
        return 1;
    }

    result = InitWithRetries();
    if (result != BREVANE_OK) {
        return 1;
    }
    result = RegisterWithRetries(name);
    if (result != BREVANE_OK) {
        /* The client from Brevane_Init stays whatever Register returned: give
           the module ID back (this posts the disconnect too). */
        Brevane_UnRegister();
        return 1;
    }
    Say(stdout, "registered as %s", name);

    char* line = NULL;
    size_t capacity = 0;
    long length;
    int status = 0;
    while ((length = ReadLine(&line, &capacity)) >= 0) {
        if (PostWithRetries(line != NULL ? line : "", (int)length) != BREVANE_OK) {
            status = 1;
            break;
        }
        Say(stdout, "posted: %.*s", (int)length, line != NULL ? line : "");
    }
    free(line);

    /* Posts the disconnect, stops the client (waiting for a text callback
       running on the delivery thread) and gives the module ID back. No text
       arrives after it returns. */
    Brevane_UnRegister();
    Say(stdout, "unregistered");
    return status;
}
