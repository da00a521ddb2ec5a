// The soak: HOSTS soak_host processes loop Init, Register, post, receive and
// UnRegister against one brevane-service. Every post must reach the service
// exactly once, and in order within the cycle that posted it (the service's
// item lines show them; two cycles are two connections, which the service may
// read in either order), and
// every host must get exactly its own texts in order (checked by the host).
// No host may grow in descriptors, threads or (without a sanitizer) memory
// between the end of its warm-up and its end.
//
//   soak_driver [--hosts N] [--cycles N] [--posts N] [--texts N]
//   (defaults: the long mode by hand, 64 hosts of 10000 cycles)
#include "child_exit.h"
#include "scoped_runtime_dir.h"
#include "support/hex_text.h"
#include "support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

#if defined(VELTROSA_SOAK_SANITIZED)
constexpr bool kCheckMemory = false;  // the sanitizer's own heap keeps growing
#else
constexpr bool kCheckMemory = true;
#endif
// Allowed growth of a host's resident memory after its warm-up.
constexpr long kRssGrowthKb = 4 * 1024;

// A child process as the poll loop in Run sees it. Both pipe ends are non-blocking, so one slow
// child cannot stall the driver: unfinished output lines wait in partial, and unwritten input
// waits in pendingInput.
struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output, non-blocking
    std::string partial;
    std::string pendingInput;  // not yet written to its standard input
};

Child Spawn(const std::vector<std::string>& argv)
{
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::perror(args[0]);
        TestSupport::ExitChild(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
    ::fcntl(child.out, F_SETFL, O_NONBLOCK);
    ::fcntl(child.in, F_SETFL, O_NONBLOCK);
    return child;
}

// Writes what it can of the child's pending input without blocking.
void Flush(Child& child)
{
    while (!child.pendingInput.empty()) {
        const ssize_t n = ::write(child.in, child.pendingInput.data(), child.pendingInput.size());
        // A full pipe and a child that is gone both end up here. The rest stays queued for the
        // next call.
        if (n <= 0) {
            return;
        }
        // A pipe may take only part of the text, so just the written bytes are dropped.
        child.pendingInput.erase(0, static_cast<std::size_t>(n));
    }
}

// Appends what is ready; false at the end of the output.
bool ReadLines(Child& child, std::vector<std::string>& lines)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(child.out, buffer, sizeof buffer);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            // EAGAIN means the pipe is empty for now, so the child is still there. Other errors
            // count as the end of its output.
            return errno == EAGAIN || errno == EINTR;
        }
        child.partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // A read can stop in the middle of a line. After "ready 3 0x96" the piece stays in partial
        // until a later read brings the rest and its newline.
        while ((end = child.partial.find('\n')) != std::string::npos) {
            lines.push_back(child.partial.substr(0, end));
            child.partial.erase(0, end + 1);
        }
    }
}

// The value after the first occurrence of key, up to a space, a quote or the end of the line. For
// "fds=9,9 threads=2,2" and the key "fds=" it is "9,9". A missing key gives an empty string.
std::string Field(const std::string& line, const std::string& key)
{
    const std::size_t at = line.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t from = at + key.size();
    return line.substr(from, line.find_first_of(" \"", from) - from);
}

// What the driver knows of one host, fed from two sides: the service's item lines fill seen,
// postsSeen and lastOfCycle, and the host's own lines set postsReported and textsOwed.
struct HostState {
    Child child;
    bool ended = false;
    std::vector<bool> seen;  // by sequence number
    long postsSeen = 0;
    std::unordered_map<int, long> lastOfCycle;  // the latest post seen of each cycle
    // Stays -1 until the host's "done" line, which tells "not reported yet" apart from a host that
    // reports 0 posts.
    long postsReported = -1;
    // Texts of the current cycle the service has not answered for. At 0 the host is told to go on.
    int textsOwed = 0;
};

int Run(int hosts, int cycles, int posts, int texts)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    const std::string bin = TestSupport::ExecutableDir();
    std::vector<std::string> failures;
    auto fail = [&failures](const std::string& what) {
        if (failures.size() < 30) {
            failures.push_back(what);
        }
    };

    Child service = Spawn({bin + "/brevane-service"});
    {
        std::vector<std::string> lines;
        const auto until = Clock::now() + std::chrono::seconds(30);
        bool ready = false;
        while (!ready && Clock::now() < until) {
            pollfd entry{service.out, POLLIN, 0};
            ::poll(&entry, 1, 100);
            ReadLines(service, lines);
            for (const std::string& line : lines) {
                ready = ready || line.find("\"event\":\"ready\"") != std::string::npos;
            }
        }
        if (!ready) {
            std::fprintf(stderr, "soak: brevane-service did not get ready\n");
            return 1;
        }
    }

    const auto started = Clock::now();
    std::vector<HostState> state(static_cast<std::size_t>(hosts));
    for (int h = 0; h < hosts; ++h) {
        state[static_cast<std::size_t>(h)].child =
            Spawn({bin + "/soak_host", std::to_string(h), std::to_string(cycles), std::to_string(posts),
                   std::to_string(texts)});
    }
    std::deque<int> commandsFor;  // the host of each service command not answered yet
    long postsSeen = 0, textsSent = 0, connects = 0, disconnects = 0;
    long worstFdGrowth = 0, worstThreadGrowth = 0, worstRssGrowthKb = 0;
    int running = hosts;
    auto lastProgress = Clock::now();
    Clock::time_point drainUntil{};

    for (;;) {
        const bool allPostsSeen = [&] {
            for (const HostState& host : state) {
                if (host.postsReported < 0 || host.postsSeen < host.postsReported) {
                    return false;
                }
            }
            return true;
        }();
        if (running == 0 && (allPostsSeen || (drainUntil != Clock::time_point{} && Clock::now() > drainUntil))) {
            break;
        }
        if (running == 0 && drainUntil == Clock::time_point{}) {
            drainUntil = Clock::now() + std::chrono::seconds(20);  // the service may still be printing
        }
        if (Clock::now() - lastProgress > std::chrono::seconds(120)) {
            fail("no progress for 120 s");
            break;
        }
        std::vector<pollfd> polled{{service.out, POLLIN, 0}};
        if (!service.pendingInput.empty()) {
            polled.push_back({service.in, POLLOUT, 0});
        }
        std::vector<int> hostOf;
        for (int h = 0; h < hosts; ++h) {
            if (!state[static_cast<std::size_t>(h)].ended) {
                polled.push_back({state[static_cast<std::size_t>(h)].child.out, POLLIN, 0});
                hostOf.push_back(h);
            }
        }
        ::poll(polled.data(), polled.size(), 200);
        Flush(service);

        std::vector<std::string> lines;
        ReadLines(service, lines);
        for (const std::string& line : lines) {
            lastProgress = Clock::now();
            if (line.find("\"event\":\"done\"") != std::string::npos ||
                line.find("\"event\":\"error\"") != std::string::npos) {
                if (commandsFor.empty()) {
                    continue;
                }
                const int h = commandsFor.front();
                commandsFor.pop_front();
                HostState& host = state[static_cast<std::size_t>(h)];
                if (line.find("\"event\":\"error\"") != std::string::npos) {
                    fail("the service could not send host " + std::to_string(h) + " its text: " + line);
                }
                if (--host.textsOwed == 0) {
                    host.child.pendingInput += "sent\n";
                    Flush(host.child);
                }
            } else if (line.find("\"name\":\"MSG_BREVANE_SEND_MSG\"") != std::string::npos) {
                ++postsSeen;
                std::string text = TestSupport::FromHex(Field(line, "\"data\":\""));
                if (!text.empty() && text.back() == '\0') {
                    text.pop_back();
                }
                int h = -1, cycle = -1;
                long sequence = -1;
                if (std::sscanf(text.c_str(), "soak h=%d c=%d s=%ld", &h, &cycle, &sequence) != 3 || h < 0 ||
                    h >= hosts || sequence < 0) {
                    fail("a post nobody sent: " + text);
                    continue;
                }
                HostState& host = state[static_cast<std::size_t>(h)];
                const auto index = static_cast<std::size_t>(sequence);
                if (index >= host.seen.size()) {
                    host.seen.resize(index + 1024);
                }
                if (host.seen[index]) {
                    fail("host " + std::to_string(h) + ": post " + std::to_string(sequence) + " arrived twice");
                }
                host.seen[index] = true;
                ++host.postsSeen;
                // A cycle's posts go out one after another on one connection.
                const auto last = host.lastOfCycle.find(cycle);
                if (last != host.lastOfCycle.end() && sequence < last->second) {
                    fail("host " + std::to_string(h) + ": post " + std::to_string(sequence) + " arrived after " +
                         std::to_string(last->second));
                }
                host.lastOfCycle[cycle] = sequence;
            } else if (line.find("\"name\":\"MSG_BREVANE_CONNECT_SERVER_MSG\"") != std::string::npos) {
                ++connects;
            } else if (line.find("\"name\":\"MSG_BREVANE_DISCONNECT_SERVER_MSG\"") != std::string::npos) {
                ++disconnects;
            }
        }

        for (std::size_t i = 0; i < hostOf.size(); ++i) {
            HostState& host = state[static_cast<std::size_t>(hostOf[i])];
            std::vector<std::string> hostLines;
            const bool open = ReadLines(host.child, hostLines);
            for (const std::string& line : hostLines) {
                lastProgress = Clock::now();
                if (line.rfind("ready ", 0) == 0) {
                    int h = -1, cycle = -1;
                    char module[32] = {0};
                    if (std::sscanf(line.c_str(), "ready %d %31s %d", &h, module, &cycle) != 3) {
                        fail("bad line: " + line);
                        continue;
                    }
                    host.textsOwed = texts;
                    for (int t = 0; t < texts; ++t) {
                        const std::string text = "to h=" + std::to_string(h) + " c=" + std::to_string(cycle) +
                                                 " i=" + std::to_string(t);
                        service.pendingInput += "send " + std::string(module) + " " + TestSupport::ToHex(text) + "\n";
                        commandsFor.push_back(h);
                        ++textsSent;
                    }
                    Flush(service);
                } else if (line.rfind("done ", 0) == 0) {
                    host.postsReported = std::atol(Field(line, "posts=").c_str());
                    long before = 0, after = 0;
                    std::sscanf(Field(line, "fds=").c_str(), "%ld,%ld", &before, &after);
                    worstFdGrowth = std::max(worstFdGrowth, after - before);
                    std::sscanf(Field(line, "threads=").c_str(), "%ld,%ld", &before, &after);
                    worstThreadGrowth = std::max(worstThreadGrowth, after - before);
                    std::sscanf(Field(line, "rss=").c_str(), "%ld,%ld", &before, &after);
                    worstRssGrowthKb = std::max(worstRssGrowthKb, after - before);
                    std::fprintf(stderr, "soak: %s\n", line.c_str());
                } else {
                    fail(line);
                }
            }
            if (!open) {
                host.ended = true;
                --running;
                int status = 0;
                ::waitpid(host.child.pid, &status, 0);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    fail("host " + std::to_string(hostOf[i]) + " ended with status " + std::to_string(status));
                }
                ::close(host.child.out);
                ::close(host.child.in);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    for (int h = 0; h < hosts; ++h) {
        const HostState& host = state[static_cast<std::size_t>(h)];
        if (host.postsReported >= 0 && host.postsSeen != host.postsReported) {
            fail("host " + std::to_string(h) + ": the service saw " + std::to_string(host.postsSeen) + " of " +
                 std::to_string(host.postsReported) + " posts");
        }
    }
    if (worstFdGrowth != 0) {
        fail("a host grew by " + std::to_string(worstFdGrowth) + " descriptors");
    }
    if (worstThreadGrowth != 0) {
        fail("a host grew by " + std::to_string(worstThreadGrowth) + " threads");
    }
    if (kCheckMemory && worstRssGrowthKb > kRssGrowthKb) {
        fail("a host's resident memory grew by " + std::to_string(worstRssGrowthKb) + " KiB");
    }
    ::close(service.in);  // end of input stops the service
    int status = 0;
    ::waitpid(service.pid, &status, 0);

    std::printf("soak: %d hosts x %d cycles = %ld Init/UnRegister cycles in %.1f s; %ld posts seen, %ld texts sent, "
                "%ld connects, %ld disconnects; worst growth per host: %ld descriptors, %ld threads, %ld KiB%s\n",
                hosts, cycles, static_cast<long>(hosts) * cycles, seconds, postsSeen, textsSent, connects,
                disconnects, worstFdGrowth, worstThreadGrowth, worstRssGrowthKb,
                kCheckMemory ? "" : " (memory not checked under a sanitizer)");
    for (const std::string& failure : failures) {
        std::printf("soak FAILED: %s\n", failure.c_str());
    }
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Writing to a child that has ended must fail in Flush instead of killing the driver.
    std::signal(SIGPIPE, SIG_IGN);
    // With these defaults the service sees 64 * 10000 * 3 = 1,920,000 posts.
    int hosts = 64, cycles = 10000, posts = 3, texts = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--hosts") {
            hosts = value;
        } else if (option == "--cycles") {
            cycles = value;
        } else if (option == "--posts") {
            posts = value;
        } else if (option == "--texts") {
            texts = value;
        } else {
            std::fprintf(stderr, "usage: soak_driver [--hosts N] [--cycles N] [--posts N] [--texts N]\n");
            return 2;
        }
    }
    return Run(hosts, cycles, posts, texts);
}
