/*
 * Turns one line of input into a Command or an error text, without carrying anything out.
 * ParseCommand splits the line, chooses a branch by the first word, checks the number of arguments
 * before it touches them, and fills the fields that the kind uses. Module IDs and answer bytes
 * share ParseUnsigned, each with its own limit, and commands aimed at a client pass
 * ParseClientModule too. After a failure the Command may be partly filled, so callers have to go
 * by the return value.
 */
#include "command_parser.h"

#include "hex_codec.h"
#include "service_catalogue.h"

#include <limits>

namespace BrevaneService {
namespace {

// Unlike std::isspace this does not depend on the locale, and a negative char, such as a byte of
// UTF-8 text may be, is no undefined behaviour.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The words are views into the line, not copies, so they are valid only as long as the text behind
// it.
std::vector<std::string_view> SplitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsSpace(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !IsSpace(line[i])) {
            ++i;
        }
        // Blanks at the end of the line leave nothing after them. Without this test "quit " would
        // gain an empty second word and be refused for its argument count.
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Decimal or 0x-hex, without sign; false when it is not a number or exceeds max.
bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& value)
{
    unsigned base = 10;
    // "0x" alone stays decimal and fails at the x. A leading zero has no meaning of its own: "010"
    // is ten.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return false;
    }
    value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        // Tests for the limit before multiplying, so value cannot overflow. With max 255 and 25
        // read so far, a 5 gives (255 - 5) / 10 = 25 and passes, while a 6 gives 24 and is
        // refused. max must be at least 15, the largest digit, or the subtraction would wrap.
        if (value > (max - digit) / base) {
            return false;
        }
        value = value * base + digit;
    }
    return true;
}

std::string Quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// Returns false in every case, so that a branch can set the error and fail in one statement.
bool WrongCount(std::string_view word, const char* usage, std::string& error)
{
    error = std::string(word) + ": expected \"" + usage + "\"";
    return false;
}

// The module ID of a command that posts to a client module.
bool ParseClientModule(std::string_view word, std::string_view text, std::int32_t& moduleId, std::string& error)
{
    if (!ParseModuleId(text, moduleId, error)) {
        return false;
    }
    // Compares the number, not its spelling: 8781824 is refused just as 0x860000 is.
    if (moduleId == kServiceModuleId) {
        error = std::string(word) + ": 0x860000 is the service's own module ID; give a host's (\"list\" shows them)";
        return false;
    }
    return true;
}

// What follows the first two words of the line, as typed: the words of "text".
std::string_view AfterTwoWords(std::string_view line)
{
    // Walks the line itself, since joining the split words would lose the blanks between them:
    // "text 0x960000  a  b " yields "a  b " with its inner and trailing blanks.
    std::size_t i = 0;
    for (int word = 0; word < 2; ++word) {
        while (i < line.size() && IsSpace(line[i])) {
            ++i;
        }
        while (i < line.size() && !IsSpace(line[i])) {
            ++i;
        }
    }
    // One run of blanks separates the module from the text.
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    // With nothing after the module, i equals the line's size, which substr accepts and answers
    // with an empty view.
    std::string_view rest = line.substr(i);
    // A line that ended in CR LF still has its carriage return, which is not part of the text.
    // Only one is removed.
    if (!rest.empty() && rest.back() == '\r') {
        rest.remove_suffix(1);
    }
    return rest;
}

}  // namespace

bool ParseModuleId(std::string_view text, std::int32_t& moduleId, std::string& error)
{
    // The module's own message IDs go up to module ID + 2.
    const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) - 2;
    std::uint64_t value = 0;
    // The limit is 2147483645, so that adding 2 gives at most 2147483647, the largest signed
    // 32-bit value. A minus sign is no digit, so negative IDs fail as well.
    if (!ParseUnsigned(text, max, value)) {
        error = "bad module ID " + Quoted(text) + " (decimal or 0x-hex, 0 to " + std::to_string(max) + ")";
        return false;
    }
    moduleId = static_cast<std::int32_t>(value);
    return true;
}

bool ParseAnswerByte(std::string_view text, std::uint8_t& answer, std::string& error)
{
    std::uint64_t value = 0;
    if (!ParseUnsigned(text, 255, value)) {
        error = "bad answer byte " + Quoted(text) + " (decimal or 0x-hex, 0 to 255)";
        return false;
    }
    answer = static_cast<std::uint8_t>(value);
    return true;
}

bool ParseCommand(std::string_view line, Command& command, std::string& error)
{
    // Clears what an earlier line left in a reused Command; the branches below rely on data being
    // empty.
    command = Command{};
    const std::vector<std::string_view> words = SplitWords(line);
    // A blank line is valid: kind stays Blank and word stays empty.
    if (words.empty()) {
        return true;
    }
    const std::string_view word = words[0];
    const std::size_t args = words.size() - 1;
    // Set before any check, so the word is there for lines that fail too, unknown commands
    // included.
    command.word = std::string(word);

    if (word == "send") {
        if (args != 1 && args != 2) {
            return WrongCount(word, "send MODULE HEX", error);
        }
        command.kind = Command::Kind::Send;
        if (!ParseClientModule(word, words[1], command.moduleId, error)) {
            return false;
        }
        // "send 0x960000 68690a" gives the three bytes 68, 69 and 0a; without the third word data
        // stays empty.
        if (args == 2 && !FromHex(words[2], command.data, error)) {
            return false;
        }
        return true;
    }
    if (word == "text") {
        // Only a lower limit, since the words of the text are not counted. The text may be empty.
        if (args < 1) {
            return WrongCount(word, "text MODULE WORDS...", error);
        }
        command.kind = Command::Kind::Text;
        if (!ParseClientModule(word, words[1], command.moduleId, error)) {
            return false;
        }
        const std::string_view text = AfterTwoWords(line);
        command.data.assign(text.begin(), text.end());
        return true;
    }
    if (word == "notify") {
        if (args != 1) {
            return WrongCount(word, "notify MODULE", error);
        }
        command.kind = Command::Kind::Notify;
        return ParseClientModule(word, words[1], command.moduleId, error);
    }
    if (word == "list") {
        if (args != 0) {
            return WrongCount(word, "list", error);
        }
        command.kind = Command::Kind::List;
        return true;
    }
    if (word == "notify-all") {
        if (args != 0) {
            return WrongCount(word, "notify-all", error);
        }
        command.kind = Command::Kind::NotifyAll;
        return true;
    }
    if (word == "answer") {
        if (args != 1) {
            return WrongCount(word, "answer N|none", error);
        }
        // Tested before the number, because ParseAnswerByte would refuse it. "answer 0" is
        // something else: a reply is sent, and the service counts it as not accepted.
        if (words[1] == "none") {
            command.kind = Command::Kind::AnswerNone;
            return true;
        }
        command.kind = Command::Kind::Answer;
        return ParseAnswerByte(words[1], command.answer, error);
    }
    if (word == "reply") {
        if (args > 1) {
            return WrongCount(word, "reply HEX", error);
        }
        command.kind = Command::Kind::Reply;
        // Without an argument the reply has an empty body, which still differs from "answer none".
        return args == 0 || FromHex(words[1], command.data, error);
    }
    // The one command whose arguments are not counted: "help send" is taken as plain help.
    if (word == "help") {
        command.kind = Command::Kind::Help;
        return true;
    }
    if (word == "ping") {
        if (args != 0) {
            return WrongCount(word, "ping", error);
        }
        command.kind = Command::Kind::Ping;
        return true;
    }
    if (word == "quit") {
        if (args != 0) {
            return WrongCount(word, "quit", error);
        }
        command.kind = Command::Kind::Quit;
        return true;
    }
    // Names are matched exactly, case included, so "Quit" ends up here.
    error = "unknown command " + Quoted(word) + " (try \"help\")";
    return false;
}

const char* CommandSummary()
{
    // The adjacent literals form one string with static storage: it stays valid for the whole run
    // and is not to be freed.
    return "  send MODULE HEX   post MSG_BREVANE_SERVER_INFO_MSG (MODULE + 1) with those bytes\n"
           "                    (HEX may be left out for an empty body)\n"
           "  text MODULE WORDS post the rest of the line as typed, no zero byte added\n"
           "  notify MODULE     post MSG_BREVANE_SERVER_CONNECT_MSG (MODULE + 2)\n"
           "  notify-all        post MSG_BREVANE_SERVER_CONNECT_MSG to every live client\n"
           "  answer N          answer connect requests with the byte N (0..255)\n"
           "  answer none       leave connect requests unanswered (they time out)\n"
           "  reply HEX         answer connect requests with exactly these bytes (may be empty)\n"
           "  list              one \"module\" line per host module that listens or registered\n"
           "  help              print this list (on standard error when typed)\n"
           "  ping              do nothing but answer (the start-up notices are out by then)\n"
           "  quit              stop the service\n"
           "Every line gets one answer, a blank one too: a \"done\" or an \"error\" line.\n"
           "MODULE and N are decimal or 0x-hex; HEX is pairs of hex digits, e.g. 68690a.\n"
           "A host's MODULE is in \"list\", in the srcModuleId of its connect item line, and in\n"
           "veltrosa-doctor: 0x960000 for the first host, (slot + 150) << 16.\n";
}

}  // namespace BrevaneService
