/*
 * veltrosa-demo: a small host of the Veltrosa SDK, written in C.
 *
 *   veltrosa-demo [--] NAME
 *   veltrosa-demo -h|--help | --version
 *
 * Prints every diagnostic line of the library with its level, registers with
 * the Brevane service as NAME, posts each line of standard input, prints every
 * text the service sends, and unregisters at end of input. Exits with 0 on
 * success; otherwise it names the failing result code and exits with 1.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "VeltrosaSDK.h"

#if defined(_WIN32)
/* The C runtime's names for the stream locks. */
#  define flockfile   _lock_file
#  define funlockfile _unlock_file
#endif

#if defined(__GNUC__)
#  define DEMO_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#  define DEMO_PRINTF_LIKE(f, a)
#endif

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
        return "unknown result";
    }
}

static void PrintLogLine(int level, const char* tag, const char* format, ...) DEMO_PRINTF_LIKE(3, 4);

/* The library passes the format and its one argument; the host formats them. */
static void PrintLogLine(int level, const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stdout);
    fprintf(stdout, "log %d %s ", level, tag);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

/* Runs on the library's delivery thread; the text is valid during the call. */
static void PrintReceived(char* data, int len)
{
    flockfile(stdout);
    fprintf(stdout, "received %d bytes: ", len);
    fwrite(data, 1, (size_t)len, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
}

static int Fail(const char* call, int result)
{
    fprintf(stderr, "veltrosa-demo: %s failed: %s (%d)\n", call, ResultName(result), result);
    return EXIT_FAILURE;
}

/* One line of input without its line end, in *line (grown as needed); -1 at the end. */
static long ReadLine(char** line, size_t* capacity, FILE* in)
{
    size_t length = 0;
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') {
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

#ifndef VELTROSA_VERSION
#  define VELTROSA_VERSION "unknown"
#endif

static const char kUsage[] =
    "usage: veltrosa-demo [--] NAME\n"
    "       veltrosa-demo -h|--help | --version\n"
    "\n"
    "Registers with the Brevane service as NAME, posts each line of standard input\n"
    "(Brevane_SendMsg), prints every text the service sends (\"received N bytes: ...\")\n"
    "and every log line of the library (\"log LEVEL TAG LINE\"), and unregisters at\n"
    "end of input. Exit status 0 on success, 1 when a call fails (it names the\n"
    "result code), 2 for bad arguments. A NAME that starts with - follows --.\n";

int main(int argc, char** argv)
{
    int first = 1;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("veltrosa-demo %s\n", VELTROSA_VERSION);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "--") == 0) {
        first = 2;
    } else if (argc >= 2 && argv[1][0] == '-') {
        fprintf(stderr, "veltrosa-demo: unknown option \"%s\" (a NAME that starts with - follows --)\n", argv[1]);
        fputs(kUsage, stderr);
        return 2;
    }
    if (argc != first + 1 || argv[first][0] == '\0') {
        fputs(kUsage, stderr);
        return 2;
    }
    const char* name = argv[first];
    fprintf(stdout, "Veltrosa SDK %s\n", Brevane_Version());

    int result = Brevane_Log_Register(PrintLogLine);
    if (result != BREVANE_OK) {
        return Fail("Brevane_Log_Register", result);
    }
    result = Brevane_Init();
    if (result != BREVANE_OK) {
        return Fail("Brevane_Init", result);
    }
    result = Brevane_Register(name, (int)strlen(name), PrintReceived);
    if (result != BREVANE_OK) {
        Brevane_UnRegister();
        return Fail("Brevane_Register", result);
    }

    char* line = NULL;
    size_t capacity = 0;
    long length;
    int status = EXIT_SUCCESS;
    while ((length = ReadLine(&line, &capacity, stdin)) >= 0) {
        result = Brevane_SendMsg(line != NULL ? line : "", (int)length);
        if (result != BREVANE_OK) {
            status = Fail("Brevane_SendMsg", result);
            break;
        }
    }
    free(line);
    Brevane_UnRegister();
    return status;
}
