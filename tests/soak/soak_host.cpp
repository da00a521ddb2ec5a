// One host of the soak (soak_driver): loops Init, Register, numbered posts,
// numbered texts from the service, UnRegister, and checks that its own
// descriptors, threads and memory do not grow over the cycles.
//
//   soak_host HOST CYCLES POSTS TEXTS
//
// Before taking its texts it prints "ready HOST MODULE CYCLE" and waits for a
// line on standard input (the driver had the service send them). Its posts read
// "soak h=HOST c=CYCLE s=SEQ", SEQ counting on across cycles. Last it prints
// "done h=HOST cycles=C posts=P texts=T fds=A,B threads=A,B rss=A,B" (A after
// the warm-up, B at the end) or "fail WHAT" lines.
#include "VeltrosaSDK.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace {

int host = 0;
std::atomic<int> lastBit{-1};

std::mutex textMutex;
std::condition_variable textArrived;
int expectedCycle = -1;
int received = 0;
int badTexts = 0;
std::string firstBadText;
bool failed = false;

void Say(const std::string& line)
{
    static std::mutex outputMutex;
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Fail(const std::string& what)
{
    failed = true;
    Say("fail h=" + std::to_string(host) + " " + what);
}

extern "C" void OnLog(int, const char*, const char* format, ...)
{
    if (std::strcmp(format, "GetModuleID, modulePool bit = %d") == 0) {
        va_list args;
        va_start(args, format);
        lastBit = va_arg(args, int);
        va_end(args);
    }
}

extern "C" void OnText(char* data, int len)
{
    int h = -1, c = -1, i = -1;
    const std::string text(data, static_cast<std::size_t>(len));
    std::lock_guard<std::mutex> lock(textMutex);
    // Exactly once and in order: the i-th text of this host's current cycle.
    if (std::sscanf(text.c_str(), "to h=%d c=%d i=%d", &h, &c, &i) != 3 || h != host || c != expectedCycle ||
        i != received || data[len] != '\0') {
        if (badTexts++ == 0) {
            firstBadText = text + " (expected cycle " + std::to_string(expectedCycle) + " text " +
                           std::to_string(received) + ")";
        }
        return;
    }
    ++received;
    textArrived.notify_all();
}

int CountEntries(const char* path)
{
    int count = 0;
    if (DIR* dir = ::opendir(path)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(dir);
    }
    return count;
}

struct Sample {
    int fds = 0;
    int threads = 0;
    long rssKb = 0;
};

Sample Take()
{
    Sample sample;
    sample.fds = CountEntries("/proc/self/fd") - 1;  // the directory's own descriptor
    sample.threads = CountEntries("/proc/self/task");
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            sample.rssKb = std::atol(line.c_str() + 6);
        }
    }
    return sample;
}

bool OneCycle(int cycle, int posts, int texts, long& sequence)
{
    int code = Brevane_Init();
    if (code != BREVANE_OK) {
        Fail("cycle " + std::to_string(cycle) + ": Brevane_Init returned " + std::to_string(code));
        return false;
    }
    const std::string name = "soak-" + std::to_string(host);
    code = Brevane_Register(name.data(), static_cast<int>(name.size()), OnText);
    if (code != BREVANE_OK) {
        Fail("cycle " + std::to_string(cycle) + ": Brevane_Register returned " + std::to_string(code));
    }
    for (int i = 0; i < posts && code == BREVANE_OK; ++i) {
        const std::string text =
            "soak h=" + std::to_string(host) + " c=" + std::to_string(cycle) + " s=" + std::to_string(sequence);
        const int sent = Brevane_SendMsg(text.data(), static_cast<int>(text.size()));
        if (sent != BREVANE_OK) {
            Fail("cycle " + std::to_string(cycle) + ": Brevane_SendMsg returned " + std::to_string(sent));
            code = sent;
        } else {
            ++sequence;
        }
    }
    if (code == BREVANE_OK && texts > 0) {
        {
            std::lock_guard<std::mutex> lock(textMutex);
            expectedCycle = cycle;
            received = 0;
        }
        char module[16];
        std::snprintf(module, sizeof module, "0x%x", static_cast<unsigned>((lastBit.load() + 150) << 16));
        Say("ready " + std::to_string(host) + " " + module + " " + std::to_string(cycle));
        std::string go;
        if (!std::getline(std::cin, go)) {
            Fail("the driver went away");
            code = BREVANE_ERR_IPC;
        } else {
            std::unique_lock<std::mutex> lock(textMutex);
            // Generous: the texts were sent before the driver answered.
            if (!textArrived.wait_for(lock, std::chrono::seconds(20), [&] { return received == texts; })) {
                lock.unlock();
                Fail("cycle " + std::to_string(cycle) + ": " + std::to_string(received) + " of " +
                     std::to_string(texts) + " texts arrived");
            }
        }
    }
    Brevane_UnRegister();
    std::lock_guard<std::mutex> lock(textMutex);
    expectedCycle = -1;
    if (badTexts != 0) {
        Fail(std::to_string(badTexts) + " texts out of place, the first: " + firstBadText);
        badTexts = 0;
    }
    return code == BREVANE_OK;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: soak_host HOST CYCLES POSTS TEXTS\n");
        return 2;
    }
    host = std::atoi(argv[1]);
    const int cycles = std::atoi(argv[2]);
    const int posts = std::atoi(argv[3]);
    const int texts = std::atoi(argv[4]);
    Brevane_Log_Register(OnLog);

    // The first cycles fill caches and pools; growth counts from after them.
    const int warmUp = cycles / 10 > 0 ? cycles / 10 : 1;
    Sample before = Take();
    long sequence = 0;
    int cycle = 0;
    for (; cycle < cycles; ++cycle) {
        if (cycle == warmUp) {
            before = Take();
        }
        if (!OneCycle(cycle, posts, texts, sequence)) {
            break;
        }
    }
    const Sample after = Take();
    Say("done h=" + std::to_string(host) + " cycles=" + std::to_string(cycle) + " posts=" + std::to_string(sequence) +
        " texts=" + std::to_string(static_cast<long>(cycle) * texts) + " fds=" + std::to_string(before.fds) + "," +
        std::to_string(after.fds) + " threads=" + std::to_string(before.threads) + "," +
        std::to_string(after.threads) + " rss=" + std::to_string(before.rssKb) + "," + std::to_string(after.rssKb));
    return failed ? 1 : 0;
}
