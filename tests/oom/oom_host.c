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

enum Scenario { kLogRegister, kVersion, kInit, kRegister, kSend, kRing, kUnregister, kText, kNotice, kUnload, kScenarios };

static const char* const kScenarioNames[kScenarios] = {
    "log_register", "version", "init", "register", "send", "ring", "unregister", "text", "notice", "unload",
};

/* Longer than a short-string buffer, so that copies of them allocate. */
static const char kName[] = "allocation-failure-host";
static const char kTextBytes[] = "a text long enough to be copied to the heap";
enum { kRingPosts = 150 };

static const OomSdk* sdk;
static int scenario = -1;
static int runFired;
/* The slot named by the latest GetModuleID log line, or -1 when none has come since the last
   reset. */
static atomic_int lastBit = -1;
static atomic_int textEnded;
static atomic_int handshakesEnded;
static atomic_int textsReceived;

static void Put(const char* text)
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

void OomFault(const char* what)
{
    Put("fault ");
    Put(what);
    Put("\n");
}

static void FaultCode(const char* what, int code)
{
    char line[160];
    snprintf(line, sizeof line, "%s returned %d", what, code);
    OomFault(line);
}

static void OnLog(int level, const char* tag, const char* format, ...)
{
    (void)level;
    (void)tag;
    va_list args;
    va_start(args, format);
    if (strcmp(format, "GetModuleID, modulePool bit = %d") == 0) {
        atomic_store(&lastBit, va_arg(args, int));
    } else if (strcmp(format, "OnRecvBrevaneServerInfo end") == 0) {
        atomic_store(&textEnded, 1);
    } else if (strcmp(format, "ConnectToBrevaneServer end.") == 0 || strcmp(format, "Service not Started.") == 0 ||
               strcmp(format, "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG failed") == 0) {
        atomic_fetch_add(&handshakesEnded, 1);
    }
    va_end(args);
}

static void OnText(char* data, int len)
{
    (void)data;
    (void)len;
    atomic_fetch_add(&textsReceived, 1);
}

static int IsOneOf(int code, const int* allowed, int count)
{
    for (int i = 0; i < count; ++i) {
        if (code == allowed[i]) {
            return 1;
        }
    }
    return 0;
}

static void ExpectCode(const char* what, int code, const int* allowed, int count)
{
    if (!IsOneOf(code, allowed, count)) {
        FaultCode(what, code);
    }
}

static void Pause1ms(void)
{
    const struct timespec step = {0, 1000000};
    nanosleep(&step, NULL);
}

/* Waits up to 1.5 s (the handshake's wait limit and more) for *flag to reach target. */
static void WaitFor(atomic_int* flag, int target)
{
    for (int i = 0; i < 1500 && atomic_load(flag) < target; ++i) {
        Pause1ms();
    }
}

static void ReadLine(void)
{
    char byte = 0;
    while (read(0, &byte, 1) == 1 && byte != '\n') {
    }
}

static void Announce(const char* kind, int bit)
{
    char line[64];
    snprintf(line, sizeof line, "ready %s 0x%x\n", kind, (unsigned)((bit + 150) << 16));
    Put(line);
    ReadLine();
}

/* After the library's teardown: no slot may be left set in the pool word. */
static void ReportAtExit(void)
{
    if (scenario == kUnload) {
        runFired = OomDisarm();
    }
    const char* dir = getenv("XDG_RUNTIME_DIR");
    char path[512];
    snprintf(path, sizeof path, "%s/veltrosa/pool", dir != NULL ? dir : "");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint64_t word = 0;
        if (read(fd, &word, sizeof word) == (ssize_t)sizeof word && word != 0) {
            char line[96];
            snprintf(line, sizeof line, "a slot is still held at exit: pool word 0x%llx", (unsigned long long)word);
            OomFault(line);
        }
        close(fd);
    }
    Put(runFired ? "result fired\n" : "result clean\n");
}

static void SetUp(void)
{
    static const int ok[] = {BREVANE_OK};
    if (scenario == kLogRegister || scenario == kVersion) {
        return;
    }
    ExpectCode("setup Brevane_Log_Register", sdk->logRegister(OnLog), ok, 1);
    if (scenario == kInit) {
        return;
    }
    ExpectCode("setup Brevane_Init", sdk->init(), ok, 1);
    if (scenario == kRegister) {
        return;
    }
    ExpectCode("setup Brevane_Register", sdk->registerHost(kName, (int)strlen(kName), OnText), ok, 1);
}

static void Run(void)
{
    static const int logCodes[] = {BREVANE_OK, BREVANE_ERR_IPC};
    static const int initCodes[] = {BREVANE_OK, BREVANE_ERR_NO_MODULE};
    static const int registerCodes[] = {BREVANE_OK, BREVANE_ERR_REFUSED, BREVANE_ERR_IPC, BREVANE_ERR_NO_MODULE};
    static const int sendCodes[] = {BREVANE_OK, BREVANE_ERR_IPC};
    const int bit = atomic_load(&lastBit);
    atomic_store(&textEnded, 0);
    atomic_store(&handshakesEnded, 0);
    switch (scenario) {
    case kLogRegister:
        ExpectCode("Brevane_Log_Register", sdk->logRegister(OnLog), logCodes, 2);
        break;
    case kVersion: {
        const char* version = sdk->version();
        if (version == NULL || strcmp(version, "1.0.0.6") != 0) {
            OomFault("Brevane_Version did not return 1.0.0.6");
        }
        break;
    }
    case kInit:
        ExpectCode("Brevane_Init", sdk->init(), initCodes, 2);
        break;
    case kRegister:
        ExpectCode("Brevane_Register", sdk->registerHost(kName, (int)strlen(kName), OnText), registerCodes, 4);
        break;
    case kSend:
        ExpectCode("Brevane_SendMsg", sdk->sendMsg(kTextBytes, (int)strlen(kTextBytes)), sendCodes, 2);
        break;
    case kRing:
        /* Enough posts for the service to offer a ring and for this host's
           thread to take it up, every step of which may find no memory. */
        for (int i = 0; i < kRingPosts; ++i) {
            ExpectCode("Brevane_SendMsg", sdk->sendMsg(kTextBytes, (int)strlen(kTextBytes)), sendCodes, 2);
        }
        for (int i = 0; i < 200; ++i) {
            Pause1ms(); /* the accept, the attach and the switch run on the library's thread */
        }
        break;
    case kUnregister:
        sdk->unregister();
        break;
    case kText:
        Announce("text", bit);
        WaitFor(&textEnded, 1);
        break;
    case kNotice:
        Announce("notice", bit);
        WaitFor(&handshakesEnded, 1);
        break;
    case kUnload:
        exit(0); /* the teardown runs armed; ReportAtExit disarms */
    }
}

/* After the run: the library still works and gives the lowest slot back. */
static void CheckAfter(void)
{
    sdk->unregister();
    if (scenario == kLogRegister || scenario == kVersion) {
        sdk->logRegister(OnLog);
    }
    atomic_store(&lastBit, -1);
    const int code = sdk->init();
    if (code != BREVANE_OK) {
        FaultCode("Brevane_Init after the run", code);
    } else if (atomic_load(&lastBit) != 0) {
        char line[96];
        snprintf(line, sizeof line, "Brevane_Init after the run claimed slot %d, not 0: a slot is still held",
                 atomic_load(&lastBit));
        OomFault(line);
    }
    sdk->unregister();
}

int OomHostMain(const OomSdk* table, int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s SCENARIO MODE N\n", argv[0]);
        return 2;
    }
    for (int i = 0; i < kScenarios; ++i) {
        if (strcmp(argv[1], kScenarioNames[i]) == 0) {
            scenario = i;
        }
    }
    const int mode = atoi(argv[2]);
    const long n = atol(argv[3]);
    if (scenario < 0 || (mode != kOomNth && mode != kOomFromNth) || n < 1) {
        fprintf(stderr, "%s: unknown scenario or bad mode or n\n", argv[0]);
        return 2;
    }
    sdk = table;
    /* Registered before the library's own teardown, so it runs after it. */
    atexit(ReportAtExit);
    setvbuf(stdout, NULL, _IONBF, 0);
    SetUp();
    OomArm(mode, n);
    Run();
    runFired = OomDisarm();
    CheckAfter();
    return 0;
}
