/*
 * Runs one named scenario against the library while allocations are made to fail, and reports on
 * standard output. setUp brings the library to the state the scenario needs, run makes the call or
 * waits for an outside event between oom_arm and oom_disarm, and checkAfter then tries the library
 * again with allocations working. Progress inside the library is seen only through its log lines,
 * which onLog turns into atomics. A fault is printed and the run goes on, so the verdict lies in
 * the output lines, not in the exit code.
 */
#include "oom_host.h"

#include "oom_counter.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The values index scenarioNames, so both lists must keep the same order; SCENARIOS stays last as
   their count. */
enum Scenario { LOG_REGISTER, VERSION, INIT, REGISTER, SEND, UNREGISTER, TEXT, NOTICE, UNLOAD, SCENARIOS };

static const char* const scenarioNames[SCENARIOS] = {
    "log_register", "version", "init", "register", "send", "unregister", "text", "notice", "unload",
};

/* Longer than a short-string buffer, so that copies of them allocate. */
static const char kName[] = "allocation-failure-host";
static const char kText[] = "a text long enough to be copied to the heap";

static const OomSdk* sdk;
static int scenario = -1;
static int runFired;
/* The slot named by the latest GetModuleID log line, or -1 when none has come since the last
   reset. */
static atomic_int lastBit = -1;
static atomic_int textEnded;
static atomic_int handshakesEnded;
static atomic_int textsReceived;

/* Uses write() directly, so no stdio buffer is allocated while armed, and loops because a write
   may take only part of the text. */
static void put(const char* text)
{
    size_t left = strlen(text);
    while (left != 0) {
        const ssize_t n = write(1, text, left);
        if (n <= 0) {
            return;
        }
        text += n;
        left -= (size_t)n;
    }
}

void oom_fault(const char* what)
{
    put("fault ");
    put(what);
    put("\n");
}

static void faultCode(const char* what, int code)
{
    char line[160];
    snprintf(line, sizeof line, "%s returned %d", what, code);
    oom_fault(line);
}

/* Compares the format string itself, not the finished text, so these literals must match the
   library's wording exactly. */
static void onLog(int level, const char* tag, const char* format, ...)
{
    (void)level;
    (void)tag;
    va_list args;
    va_start(args, format);
    if (strcmp(format, "GetModuleID, modulePool bit = %d") == 0) {
        /* The argument is read only after the format has matched, which shows that an int was
           passed. */
        atomic_store(&lastBit, va_arg(args, int));
    } else if (strcmp(format, "OnRecvBrevaneServerInfo end") == 0) {
        atomic_store(&textEnded, 1);
    } else if (strcmp(format, "ConnectToBrevaneServer end.") == 0 || strcmp(format, "Service not Started.") == 0 ||
               strcmp(format, "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG failed") == 0) {
        /* Success, no service and a failed request count alike: the waiting code needs to know
           only that the handshake is over. */
        atomic_fetch_add(&handshakesEnded, 1);
    }
    va_end(args);
}

static void onText(char* data, int len)
{
    (void)data;
    (void)len;
    atomic_fetch_add(&textsReceived, 1);
}

static int isOneOf(int code, const int* allowed, int count)
{
    for (int i = 0; i < count; ++i) {
        if (code == allowed[i]) {
            return 1;
        }
    }
    return 0;
}

static void expectCode(const char* what, int code, const int* allowed, int count)
{
    if (!isOneOf(code, allowed, count)) {
        faultCode(what, code);
    }
}

static void pause1ms(void)
{
    const struct timespec step = {0, 1000000};
    nanosleep(&step, NULL);
}

/* Waits up to 1.5 s (the handshake's wait limit and more) for *flag to reach target. */
static void waitFor(atomic_int* flag, int target)
{
    /* Running out of time is no fault here: a failed allocation may keep the log line from coming,
       and the run still goes on to checkAfter. */
    for (int i = 0; i < 1500 && atomic_load(flag) < target; ++i) {
        pause1ms();
    }
}

static void readLine(void)
{
    char byte = 0;
    while (read(0, &byte, 1) == 1 && byte != '\n') {
    }
}

/* Prints the module ID of the slot and blocks until a line or the end of input arrives. Slot 0
   gives 150 << 16 = 0x960000, slot 1 gives 0x970000. */
static void announce(const char* kind, int bit)
{
    char line[64];
    snprintf(line, sizeof line, "ready %s 0x%x\n", kind, (unsigned)((bit + 150) << 16));
    put(line);
    readLine();
}

/* After the library's teardown: no slot may be left set in the pool word. */
static void reportAtExit(void)
{
    /* In this scenario run() ends in exit(), so nothing has disarmed yet. */
    if (scenario == UNLOAD) {
        runFired = oom_disarm();
    }
    const char* dir = getenv("XDG_RUNTIME_DIR");
    char path[512];
    snprintf(path, sizeof path, "%s/veltrosa/pool", dir != NULL ? dir : "");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint64_t word = 0;
        /* A pool file that is missing or shorter than the word is passed over without a fault. */
        if (read(fd, &word, sizeof word) == (ssize_t)sizeof word && word != 0) {
            char line[96];
            snprintf(line, sizeof line, "a slot is still held at exit: pool word 0x%llx", (unsigned long long)word);
            oom_fault(line);
        }
        close(fd);
    }
    /* "clean" means that fewer than n allocations were made while armed, so none was failed. */
    put(runFired ? "result fired\n" : "result clean\n");
}

/* Each scenario gets the calls that come before the one it tests: SEND needs log, init and
   register, INIT only the log. This runs before oom_arm, so none of these calls meets a forced
   failure. */
static void setUp(void)
{
    static const int ok[] = {BREVANE_OK};
    if (scenario == LOG_REGISTER || scenario == VERSION) {
        return;
    }
    expectCode("setup Brevane_Log_Register", sdk->logRegister(onLog), ok, 1);
    if (scenario == INIT) {
        return;
    }
    expectCode("setup Brevane_Init", sdk->init(), ok, 1);
    if (scenario == REGISTER) {
        return;
    }
    expectCode("setup Brevane_Register", sdk->registerHost(kName, (int)strlen(kName), onText), ok, 1);
}

static void run(void)
{
    /* A call may succeed despite a failed allocation or report one of these errors; any other code
       is a fault. */
    static const int logCodes[] = {BREVANE_OK, BREVANE_ERR_IPC};
    static const int initCodes[] = {BREVANE_OK, BREVANE_ERR_NO_MODULE};
    static const int registerCodes[] = {BREVANE_OK, BREVANE_ERR_REFUSED, BREVANE_ERR_IPC, BREVANE_ERR_NO_MODULE};
    static const int sendCodes[] = {BREVANE_OK, BREVANE_ERR_IPC};
    const int bit = atomic_load(&lastBit);
    /* Cleared because the registration in setUp may already have logged the end of a handshake,
       which would end the wait below at once. */
    atomic_store(&textEnded, 0);
    atomic_store(&handshakesEnded, 0);
    switch (scenario) {
    case LOG_REGISTER:
        expectCode("Brevane_Log_Register", sdk->logRegister(onLog), logCodes, 2);
        break;
    case VERSION: {
        const char* version = sdk->version();
        if (version == NULL || strcmp(version, "1.0.0.6") != 0) {
            oom_fault("Brevane_Version did not return 1.0.0.6");
        }
        break;
    }
    case INIT:
        expectCode("Brevane_Init", sdk->init(), initCodes, 2);
        break;
    case REGISTER:
        expectCode("Brevane_Register", sdk->registerHost(kName, (int)strlen(kName), onText), registerCodes, 4);
        break;
    case SEND:
        expectCode("Brevane_SendMsg", sdk->sendMsg(kText, (int)strlen(kText)), sendCodes, 2);
        break;
    case UNREGISTER:
        sdk->unregister();
        break;
    case TEXT:
        announce("text", bit);
        waitFor(&textEnded, 1);
        break;
    case NOTICE:
        announce("notice", bit);
        waitFor(&handshakesEnded, 1);
        break;
    case UNLOAD:
        exit(0);  /* the teardown runs armed; reportAtExit disarms */
    }
}

/* After the run: the library still works and gives the lowest slot back. */
static void checkAfter(void)
{
    /* Gives back whatever the scenario left registered, so that the init below has to claim a slot
       anew. */
    sdk->unregister();
    if (scenario == LOG_REGISTER || scenario == VERSION) {
        /* setUp installed no log callback for these two, and the armed call may have failed;
           without onLog, lastBit would stay -1 and look like a wrong slot. */
        sdk->logRegister(onLog);
    }
    atomic_store(&lastBit, -1);
    const int code = sdk->init();
    if (code != BREVANE_OK) {
        faultCode("Brevane_Init after the run", code);
    } else if (atomic_load(&lastBit) != 0) {
        char line[96];
        snprintf(line, sizeof line, "Brevane_Init after the run claimed slot %d, not 0: a slot is still held",
                 atomic_load(&lastBit));
        oom_fault(line);
    }
    sdk->unregister();
}

int oom_host_main(const OomSdk* table, int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s SCENARIO MODE N\n", argv[0]);
        return 2;
    }
    for (int i = 0; i < SCENARIOS; ++i) {
        if (strcmp(argv[1], scenarioNames[i]) == 0) {
            scenario = i;
        }
    }
    const int mode = atoi(argv[2]);
    const long n = atol(argv[3]);
    /* atoi and atol give 0 for text that is no number, which this rejects along with OOM_OFF. */
    if (scenario < 0 || (mode != OOM_NTH && mode != OOM_FROM_NTH) || n < 1) {
        fprintf(stderr, "%s: unknown scenario or bad mode or n\n", argv[0]);
        return 2;
    }
    sdk = table;
    /* Registered before the library's own teardown, so it runs after it. */
    atexit(reportAtExit);
    setvbuf(stdout, NULL, _IONBF, 0);
    setUp();
    oom_arm(mode, n);
    run();
    /* Disarmed before checkAfter, whose init must succeed; the result is kept for reportAtExit. */
    runFired = oom_disarm();
    checkAfter();
    return 0;
}
