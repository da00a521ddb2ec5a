// Test support: a child process with pipes on its standard input and output,
// read line by line with a timeout. child_process_posix.cpp and
// child_process_win32.cpp implement it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

class ChildProcess {
public:
    enum class Input {
        Pipe,        // write() and CloseInput() feed it
        NullDevice,  // /dev/null (NUL on Windows), as a shell gives a job started with &
    };

    // Starts argv[0] (a path) with the given arguments; the child inherits the
    // environment and standard error. Throws std::runtime_error on failure.
    explicit ChildProcess(const std::vector<std::string>& argv, Input input = Input::Pipe);
    ~ChildProcess();  // kills the child if it still runs, and reaps it

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes text to the child's standard input.
    bool Write(const std::string& text);
    // Closes the child's standard input (end of input).
    void CloseInput();
    // The next line of standard output without its line end, or nothing when the
    // timeout passes or the output ends first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Waits for the child to exit; its exit code, or nothing on timeout.
    // A child ended by a signal or a crash yields a negative code.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Ends the child at once, without letting it clean up.
    void Kill();
    // Asks the child to stop (SIGTERM on POSIX).
    void Terminate();
    int Pid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The directory of the running test executable (where the tools are built).
std::string ExecutableDir();

}  // namespace TestSupport
