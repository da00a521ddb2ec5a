// veltrosa-bench: every case of the suite, every implementation of a case one
// after another in each round, each run in a process group of its own; then
// one table and one JSON document of the medians and ratios.
//
//   veltrosa-bench [--quick] [--rounds N] [--only ID[,ID...]] [--impl KEY[,KEY...]]
//                  [--json FILE] [--command TEXT] [--list]
// Exits with 1 when any run failed (its cell then says "failed").
#include "catalogue.h"
#include "goals.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace bench;

// Limits one wait for output. A runner writes only once, at its end, so in effect this bounds the
// whole run.
constexpr int kRunLimitMs = 120'000;

// Empty items are dropped, so "a,,b" gives a and b, and an empty text gives an empty list, which
// listed() takes as no filter.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

bool listed(const std::vector<std::string>& list, const std::string& item)
{
    return list.empty() || std::find(list.begin(), list.end(), item) != list.end();
}

std::string machineLine()
{
    std::string cpu = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the blank after it. The first match is enough, as the loop stops
            // there.
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname system{};
    ::uname(&system);
    return "nproc " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + ", " + cpu + ", Linux " + system.release;
}

// The one-minute load average: other work on the machine moves every number.
std::string loadAverage()
{
    // Extraction stops at the first blank, which leaves just the first field; the text stays empty
    // if the file can't be read.
    std::string load;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// The one-line message a runner sends through its pipe, such as "ok 1000 0.5 0.75" or "error posts
// lost"; decode() is its inverse. CPU time is not part of it, because the parent measures that
// itself.
std::string encode(const Measurement& m)
{
    std::ostringstream out;
    if (!m.error.empty()) {
        out << "error " << m.error;
    } else {
        // 17 significant digits bring a double back unchanged after decode().
        out.precision(17);
        out << "ok " << m.messages;
        for (double value : m.values) {
            out << ' ' << value;
        }
    }
    return out.str() + "\n";
}

// Everything that doesn't start with "ok" becomes a failure. A runner that ended before writing
// leaves an empty text, hence "runner died"; otherwise substr(1) drops the blank left after the
// word "error".
Measurement decode(const std::string& text)
{
    std::istringstream in(text);
    std::string word;
    in >> word;
    if (word != "ok") {
        std::string why;
        std::getline(in, why);
        return failed(why.empty() ? "runner died" : why.substr(1));
    }
    Measurement m;
    in >> m.messages;
    for (double value; in >> value;) {
        m.values.push_back(value);
    }
    return m;
}

// Runs one implementation in a forked process group, so that whatever it
// started goes with it; bounded by kRunLimitMs.
Measurement runIsolated(const Implementation& implementation, const Settings& settings)
{
    int result[2];
    if (::pipe(result) != 0) {
        return failed("pipe failed");
    }
    // Empties the C output buffers before the fork, so that the child doesn't inherit pending text
    // that could be printed a second time.
    std::fflush(nullptr);
    // Parent and child both call setpgid, so the group exists before the parent's kill(-pid),
    // whichever of them runs first.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::close(result[0]);
        Measurement m;
        // An exception must not leave this block, or the child would unwind into main's loop and
        // carry on as a second copy of the benchmark.
        try {
            m = implementation.run(settings);
        } catch (const std::exception& error) {
            m = failed(error.what());
        }
        const std::string text = encode(m);
        (void)!::write(result[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(result[1]);
    if (pid < 0) {
        ::close(result[0]);
        return failed("fork failed");
    }
    ::setpgid(pid, pid);
    std::string text;
    bool timedOut = false;
    for (;;) {
        pollfd readable{result[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, kRunLimitMs);
        if (ready == 0) {
            timedOut = true;
            break;
        }
        char buffer[512];
        // When poll fails, n becomes -1 with errno still set by poll, so the EINTR check below
        // serves both calls.
        const ssize_t n = ready > 0 ? ::read(result[0], buffer, sizeof buffer) : -1;
        // Zero is the end of the stream. It arrives once every copy of the write end is closed,
        // which is why the parent closed its own and why copies inherited by the runner's children
        // count too.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(result[0]);
    ::kill(-pid, SIGKILL);  // anything of the run still alive
    // The runner has exited or just been killed, so this wait is short. The status is not
    // examined: the outcome is judged by the text received.
    int status;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (timedOut) {
        return failed("timed out");
    }
    // The runner's own time and that of every process it waited for: its
    // peers, the service or dbus-daemon.
    Measurement m = decode(text);
    // User and system time are added up: 3 whole seconds and 500000 µs in total give 3.5.
    m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return m;
}

int usage()
{
    std::cerr << "usage: veltrosa-bench [--quick] [--rounds N] [--only ID,...] [--impl KEY,...] [--json FILE] "
                 "[--command TEXT] [--list]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Forked runners inherit this, so writing to a peer that is gone returns an error they can
    // report instead of killing them.
    std::signal(SIGPIPE, SIG_IGN);
    RunInfo info;
    info.rounds = 0;
    std::vector<std::string> only;
    std::vector<std::string> impls;
    std::string jsonPath;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves `i` past it. At the end of the line it gives an empty
        // text, so a trailing --rounds becomes 0 and the default applies.
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--quick") {
            info.quick = true;
        } else if (arg == "--rounds") {
            info.rounds = std::atoi(value().c_str());
        } else if (arg == "--only") {
            only = splitList(value());
        } else if (arg == "--impl") {
            impls = splitList(value());
        } else if (arg == "--json") {
            jsonPath = value();
        } else if (arg == "--command") {
            info.command = value();
        } else if (arg == "--list") {
            list = true;
        } else {
            return usage();
        }
    }
    // Applied after parsing, so the position of --quick doesn't matter and an explicit --rounds
    // still wins.
    if (info.quick) {
        info.settings.seconds = 0.08;
        info.settings.latencySamples = 1000;
        info.settings.fanPosts = 100;
        info.settings.fanHandshakes = 20;
        info.settings.pacedSamples = 1000;
    }
    if (info.rounds <= 0) {
        info.rounds = info.quick ? 5 : 11;
    }
    info.machine = machineLine();
    info.loadAtStart = loadAverage();

    std::vector<Case> cases;
    for (Case& c : allCases()) {
        // Lists all ids, whatever --only says, and has to come before the move below empties `c`.
        if (list) {
            std::cout << c.id << '\n';
        }
        if (listed(only, c.id)) {
            cases.push_back(std::move(c));
        }
    }
    if (list) {
        return 0;
    }
    if (cases.empty()) {
        std::cerr << "no case matches --only\n";
        return 2;
    }

    std::map<std::string, CaseResults> results;
    int failures = 0;
    // Rounds are the outer loop, so the runs being compared lie close in time and a slow spell of
    // the machine touches all implementations of a case.
    for (int round = 0; round < info.rounds; ++round) {
        std::cerr << "round " << round + 1 << "/" << info.rounds << ":";
        for (const Case& c : cases) {
            // The order of the implementations turns with the round, so none always runs first.
            const std::size_t count = c.implementations.size();
            for (std::size_t k = 0; k < count; ++k) {
                // With 5 implementations, round 1 runs them as 1, 2, 3, 4, 0.
                const Implementation& implementation = c.implementations[(k + static_cast<std::size_t>(round)) % count];
                if (!listed(impls, implementation.key)) {
                    continue;
                }
                Measurement m = runIsolated(implementation, info.settings);
                if (!m.error.empty()) {
                    ++failures;
                    std::cerr << "\n  " << c.id << "/" << implementation.key << ": " << m.error << "\n";
                }
                // Failed runs are stored too, so entry r of each list belongs to round r and
                // implementations can be compared round by round.
                results[c.id][implementation.key].push_back(std::move(m));
            }
            std::cerr << ' ' << c.id << std::flush;
        }
        std::cerr << '\n';
    }

    info.loadAtEnd = loadAverage();
    writeTable(std::cout, cases, results, info);
    writeGoals(std::cout, cases, results);
    std::ostringstream json;
    writeJson(json, cases, results, info);
    std::cout << "\n```json\n" << json.str() << "```\n";
    if (!jsonPath.empty()) {
        std::ofstream(jsonPath) << json.str();
    }
    // Checked last, so the table, goals and JSON are written even when some runs failed.
    if (failures > 0) {
        std::cerr << failures << " run(s) failed\n";
        return 1;
    }
    return 0;
}
