// Standard input line by line, ended by end of input or by a stop request
// (SIGTERM/SIGINT/SIGHUP on POSIX, a console control event on Windows).
// console_input_posix.cpp and console_input_win32.cpp implement it.
#pragma once

#include <memory>
#include <string>

namespace brevane {

class ConsoleInput {
public:
    enum class Event {
        Line,  // `line` holds the next line, without its line end
        End,   // standard input ended
        Stop,  // the process was asked to stop
    };

    // Create it before any other thread starts: on POSIX the stop signals are
    // then blocked in every thread and taken only while next() waits. Also puts
    // the standard streams in the state the service needs (no SIGPIPE, binary
    // output on Windows).
    ConsoleInput();
    ~ConsoleInput();
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // Blocks until a line, end of input or a stop request. A stop request wins
    // over input that is still waiting.
    Event next(std::string& line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevane
