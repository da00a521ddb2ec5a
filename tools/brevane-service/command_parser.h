// The commands that brevane-service reads from standard input or from
// brevane-service --command, one per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace BrevaneService {

struct Command {
    enum class Kind {
        Blank,       // an empty line: nothing to do
        Send,        // send MODULE HEX
        Text,        // text MODULE WORDS...
        Notify,      // notify MODULE
        NotifyAll,   // notify-all
        Answer,      // answer N
        AnswerNone,  // answer none
        Reply,       // reply HEX
        List,        // list
        Help,        // help
        Ping,        // ping
        Quit,        // quit
    };
    Kind kind = Kind::Blank;
    std::string word;                // the command's name as typed, for the done line
    std::int32_t moduleId = 0;       // Send, Notify
    std::uint8_t answer = 0;         // Answer
    std::vector<std::uint8_t> data;  // Send, Text, Reply
};

// Parses one line (a trailing carriage return is ignored). False with a
// message in error when the line is not a valid command. A post to the
// service's own module ID is refused: it would come back to the service.
bool ParseCommand(std::string_view line, Command& command, std::string& error);

// A module ID in decimal or 0x-hex whose message IDs (module ID + 2) still
// fit in a signed 32-bit int.
bool ParseModuleId(std::string_view text, std::int32_t& moduleId, std::string& error);

// An answer byte 0..255 in decimal or 0x-hex.
bool ParseAnswerByte(std::string_view text, std::uint8_t& answer, std::string& error);

// One line per command, for --help and the help command.
const char* CommandSummary();

}  // namespace BrevaneService
