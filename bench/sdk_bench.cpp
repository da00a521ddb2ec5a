// The exported functions of libVeltrosaSDK.so against the reference service in
// another process, as a host sees them.
//
//   SdkSendMsg/N    Brevane_SendMsg of an N-byte text (a one-way post)
//   SdkRegister     Brevane_Register: the synchronous connect handshake
//
// The service runs with --quiet, so that printing item lines costs nothing.
#include "VeltrosaSDK.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string binDirectory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// A private runtime directory and the service listening in it, for the whole run.
class ServiceProcess {
public:
    ServiceProcess()
    {
        char pattern[] = "/tmp/vsdkbench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);

        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        const std::string path = binDirectory() + "/brevane-service";
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--quiet"), nullptr};
        const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        if (spawned != 0) {
            throw std::system_error(spawned, std::generic_category(), "posix_spawn brevane-service");
        }
        toService_ = input[1];
        fromService_ = ::fdopen(output[0], "r");
        // Its first line says it listens; the reply to ping says its start-up is over.
        if (!expect("ready") || ::write(toService_, "ping\n", 5) != 5 || !expect("done")) {
            throw std::runtime_error("brevane-service did not start");
        }
    }

    ~ServiceProcess()
    {
        ::close(toService_);  // end of input stops it
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(fromService_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

private:
    bool expect(const char* event)
    {
        char line[256];
        return std::fgets(line, sizeof line, fromService_) != nullptr &&
               std::string(line).find(std::string("\"event\":\"") + event + "\"") != std::string::npos;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int toService_ = -1;
    std::FILE* fromService_ = nullptr;
};

void ignoreText(char*, int) {}

// Started once, before the first benchmark, and registered for all of them.
void registeredHost()
{
    static ServiceProcess service;
    static const bool registered = [] {
        return Brevane_Init() == BREVANE_OK && Brevane_Register("bench", 5, ignoreText) == BREVANE_OK;
    }();
    if (!registered) {
        throw std::runtime_error("cannot register with brevane-service");
    }
}

void SdkSendMsg(benchmark::State& state)
{
    registeredHost();
    const std::vector<char> text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        if (Brevane_SendMsg(text.data(), static_cast<int>(text.size())) != BREVANE_OK) {
            state.SkipWithError("Brevane_SendMsg failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(SdkSendMsg)->Arg(16)->Arg(4096);

void SdkRegister(benchmark::State& state)
{
    registeredHost();
    for (auto _ : state) {
        if (Brevane_Register("bench", 5, ignoreText) != BREVANE_OK) {
            state.SkipWithError("Brevane_Register failed");
            break;
        }
    }
}
BENCHMARK(SdkRegister);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Brevane_UnRegister();
    return 0;
}
