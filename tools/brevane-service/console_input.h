// The service's standard input, line by line, and its stop requests: SIGTERM,
// SIGINT or SIGHUP on POSIX; Ctrl+C, Ctrl+Break, closing the console, logoff
// or shutdown on Windows; RequestStop() from any thread.
// console_input_posix.cpp and console_input_win32.cpp implement it.
//
// Whether the end of standard input stops the service depends on what it is:
// - a pipe, a socket or a terminal (a console on Windows): its lines are
//   commands, and its end (the writer closed it, Ctrl+D) stops the service, as
//   a script or test that drives the service through it expects;
// - a terminal of which the service runs in the background (started with &):
//   it is not read at all, so the shell neither stops the service for reading
//   it nor takes its lines away from the foreground job;
// - /dev/null (NUL), a file, or no standard input at all: what it holds is
//   read as commands, and the service then runs on until it is stopped;
// - with readInput false (--no-input) it is not read at all.
#pragma once

#include <memory>
#include <string>

namespace BrevaneService {

class ConsoleInput {
public:
    enum class Event {
        Line,  // `line` holds the next line, without its line end
        End,   // standard input ended, and that ends the service
        Stop,  // the process was asked to stop
    };

    // Create it before any other thread starts: on POSIX the stop signals are
    // then blocked in every thread and taken only while next() waits. Also puts
    // the standard streams in the state the service needs (no SIGPIPE, binary
    // output on Windows).
    explicit ConsoleInput(bool readInput = true);
    ~ConsoleInput();
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // Blocks until a line, an end of input that ends the service, or a stop
    // request. A stop request wins over input that is still waiting.
    Event Next(std::string& line);

    // Makes next() return Stop; any thread.
    void RequestStop() noexcept;

    // Tells a console close, logoff or shutdown (Windows) that the service
    // has stopped cleanly, so that it may let the process end; nothing on POSIX.
    void Stopped() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace BrevaneService
