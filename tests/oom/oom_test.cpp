// Allocation-failure injection in the spirit of libdbus's out-of-memory tests:
// for every n up to the allocation count of a clean run, a host process runs
// one scenario with its n-th allocation failed (mode 1) or every allocation from
// the n-th on failed (mode 2), against the reference service. Each run must end
// with a result code: no crash, hang, leak (LeakSanitizer in the asan preset),
// exception across the C interface, or slot left held. A failure names n.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "scoped_runtime_dir.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

struct OomCase {
    const char* host;  // oom_static_host or oom_dlopen_host
    const char* scenario;
    int mode;
};

void PrintTo(const OomCase& oomCase, std::ostream* out)
{
    *out << oomCase.host << " " << oomCase.scenario << " mode " << oomCase.mode;
}

std::string CaseName(const ::testing::TestParamInfo<OomCase>& info)
{
    std::string name = std::string(info.param.host == std::string("oom_static_host") ? "static_" : "dlopen_") +
                       info.param.scenario + (info.param.mode == 1 ? "_nth" : "_from_nth");
    return name;
}

// A run that makes more allocations than this is taken as endless.
constexpr long kMaxRuns = 3000;

class AllocationFailure : public ::testing::TestWithParam<OomCase> {
protected:
    // One run with allocation n failed; returns whether the injection fired.
    bool RunOnce(E2E::Service& service, long n, std::vector<std::string>& faults)
    {
        const OomCase& param = GetParam();
        std::vector<std::string> argv{E2E::BinDir() + "/" + param.host};
        if (std::string(param.host) == "oom_dlopen_host") {
            argv.push_back(E2E::SdkLibraryPath());
        }
        argv.insert(argv.end(), {param.scenario, std::to_string(param.mode), std::to_string(n)});
        TestSupport::ChildProcess child(argv);
        const std::string at = "n=" + std::to_string(n) + ": ";
        std::optional<bool> fired;
        // Generous: a run takes milliseconds, a lost text or answer its wait limit.
        while (std::optional<std::string> line = child.ReadLine(30s)) {
            std::istringstream words(*line);
            std::string word, kind, module;
            words >> word >> kind >> module;
            if (word == "ready") {
                // A host short of memory may fail to take the connection: the
                // service then reports an error, which is no fault of the host.
                (void)service.Command(kind == "text" ? "send " + module + " 6f6f6d" : "notify " + module);
                child.Write("sent\n");
            } else if (word == "fault") {
                faults.push_back(at + line->substr(6));
            } else if (word == "result") {
                fired = kind == "fired";
            }
        }
        const std::optional<int> status = child.Wait(30s);
        if (!status) {
            faults.push_back(at + "the host did not end (hang)");
            child.Kill();
        } else if (*status != 0) {
            faults.push_back(at + "the host ended with status " + std::to_string(*status) +
                             " (a crash, abort or leak report: see its standard error above)");
        }
        if (!fired) {
            faults.push_back(at + "the host gave no result");
            return true;
        }
        return *fired;
    }
};

TEST_P(AllocationFailure, EveryRunEndsWithAResultCode)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    E2E::Service service({"--quiet"});
    std::vector<std::string> faults;
    long n = 1;
    for (; n <= kMaxRuns && faults.size() < 20; ++n) {
        if (!RunOnce(service, n, faults)) {
            break;
        }
    }
    const long injected = n - 1;
    std::cout << CaseName({GetParam(), 0}) << ": " << injected << " runs with a failed allocation\n";
    RecordProperty("injected_runs", static_cast<int>(injected));
    EXPECT_LE(n, kMaxRuns) << "no clean run within " << kMaxRuns << " allocations";
    std::string all;
    for (const std::string& fault : faults) {
        all += "  " + fault + "\n";
    }
    EXPECT_TRUE(faults.empty()) << all;
}

std::vector<OomCase> Cases()
{
    std::vector<const char*> hosts{"oom_static_host"};
#if defined(OOM_DLOPEN_HOST)
    hosts.push_back("oom_dlopen_host");  // only where malloc itself is counted
#endif
    const char* scenarios[] = {"log_register", "version",    "init", "register", "send",
                               "ring",         "unregister", "text", "notice",   "unload"};
    std::vector<OomCase> cases;
    for (const char* host : hosts) {
        for (const char* scenario : scenarios) {
            // Init starts the library's thread, whose thread-local block glibc
            // takes from malloc at its first use there; when that one
            // allocation fails, glibc ends the process, whatever the library
            // does. The static host, whose runtime's block is part of every
            // thread from the start, covers Init.
            if (std::string(host) == "oom_dlopen_host" && std::string(scenario) == "init") {
                continue;
            }
            for (int mode : {1, 2}) {
                cases.push_back({host, scenario, mode});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Oom, AllocationFailure, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
