// Test support: a child process with pipes on its standard input and output,
// read line by line with a timeout. child_process_posix.cpp and
// child_process_win32.cpp implement it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    enum class Input {
        Pipe,        // write() and closeInput() feed it
        NullDevice,  // /dev/null (NUL on Windows), as a shell gives a job started with &
    };

    // Starts argv[0] (a path) with the given arguments; the child inherits the
    // environment and standard error. Throws std::runtime_error on failure.
    explicit ChildProcess(const std::vector<std::string>& argv, Input input = Input::Pipe);
    ~ChildProcess();  // kills the child if it still runs, and reaps it

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes text to the child's standard input.
    bool write(const std::string& text);
    // Closes the child's standard input (end of input).
    void closeInput();
    // The next line of standard output without its line end, or nothing when the
    // timeout passes or the output ends first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Waits for the child to exit; its exit code, or nothing on timeout.
    // A child ended by a signal or a crash yields a negative code.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Ends the child at once, without letting it clean up.
    void kill();
    // Asks the child to stop (SIGTERM on POSIX).
    void terminate();
    int pid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The directory of the running test executable (where the tools are built).
std::string executableDir();

}  // namespace testsupport
