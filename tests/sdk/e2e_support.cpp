/*
 * Drives the service and SDK hosts as child processes by writing one command per line and
 * searching their output for the answer. Output lines pile up in one list with a cursor: ReadMore
 * appends, Next and Until move the cursor forward, and Take removes a line without moving it.
 * Service and Host build on this, the first matching JSON event lines and the second "result"
 * lines with the log lines before them. Both constructors wait for their child to answer and throw
 * if it does not, so a constructed object is ready for commands.
 */
#include "e2e_support.h"

#include "support/hex_text.h"

#include <climits>
#include <regex>
#include <stdexcept>

namespace E2E {

std::string Hex(const std::string& bytes)
{
    return TestSupport::ToHex(bytes);
}

std::string Pid(int pid)
{
    return std::to_string(pid);
}

std::string BinDir()
{
    return TestSupport::ExecutableDir();
}

std::string SdkLibraryPath()
{
#if defined(_WIN32)
    // The build's path is a Linux one, which means nothing to a host under
    // Wine; the DLL sits beside the tests.
    return BinDir() + "\\VeltrosaSDK.dll";
#else
    return VELTROSA_SDK_LIBRARY;
#endif
}

LineReader::LineReader(const std::vector<std::string>& argv) : process_(argv) {}

std::optional<std::string> LineReader::Next(const std::string& needle, std::chrono::milliseconds timeout)
{
    // The deadline is fixed once, so lines that do not match cannot stretch the wait. After a
    // timeout the cursor stands behind all kept lines, and a later Next sees only newer ones.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; cursor_ < lines_.size(); ++cursor_) {
            if (lines_[cursor_].find(needle) != std::string::npos) {
                return lines_[cursor_++];
            }
        }
        if (!ReadMore(deadline)) {
            return std::nullopt;
        }
    }
}

bool LineReader::ReadMore(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Whole milliseconds count: with less than one left the wait is over. A zero timeout therefore
    // searches only the lines already kept.
    if (left.count() <= 0) {
        return false;
    }
    std::optional<std::string> line = process_.ReadLine(left);
    if (!line) {
        return false;
    }
    lines_.push_back(*line);
    return true;
}

std::optional<std::string> LineReader::Take(const std::function<bool(const std::string&)>& matches,
                                            std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The scan has its own index, starting at the cursor. As the erased line is never before the
    // cursor, cursor_ still points at the same unread line, or at the one that moved up into its
    // place.
    std::size_t scan = cursor_;
    for (;;) {
        for (; scan < lines_.size(); ++scan) {
            if (matches(lines_[scan])) {
                std::string found = lines_[scan];
                lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(scan));
                return found;
            }
        }
        if (!ReadMore(deadline)) {
            return std::nullopt;
        }
    }
}

const std::vector<std::string>& LineReader::Drain(std::chrono::milliseconds timeout)
{
    // The timeout applies to each line anew, so a child that keeps printing keeps this going. The
    // cursor stays put, and Next can still find the lines read here.
    while (std::optional<std::string> line = process_.ReadLine(timeout)) {
        lines_.push_back(*line);
    }
    return lines_;
}

std::vector<std::string> LineReader::Until(const std::string& needle, std::chrono::milliseconds timeout)
{
    const std::size_t from = cursor_;
    if (!Next(needle, timeout)) {
        return {};
    }
    return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from),
                                    lines_.begin() + static_cast<std::ptrdiff_t>(cursor_));
}

Item ParseItem(const std::string& line)
{
    // A field that is not found gives INT64_MIN or "?", which a test can tell from a real 0 or an
    // empty text.
    Item item;
    auto number = [&line](const char* field) -> std::int64_t {
        const std::regex pattern(std::string("\"") + field + "\":(-?[0-9]+)");
        std::smatch match;
        return std::regex_search(line, match, pattern) ? std::stoll(match[1]) : INT64_MIN;
    };
    auto text = [&line](const char* field) -> std::string {
        const std::regex pattern(std::string("\"") + field + "\":\"([^\"]*)\"");
        std::smatch match;
        return std::regex_search(line, match, pattern) ? std::string(match[1]) : std::string("?");
    };
    item.name = text("name");
    item.dstModuleId = number("dstModuleId");
    item.srcModuleId = number("srcModuleId");
    item.msgId = number("msgId");
    item.syncMsgId = number("syncMsgId");
    item.reserved = number("reserved");
    item.tickCount = number("tickCount");
    item.dataLen = number("dataLen");
    item.itemFlag = number("itemFlag");
    item.data = text("data");
    return item;
}

Service::Service(const std::vector<std::string>& options)
    : LineReader([&options] {
          std::vector<std::string> argv{BinDir() + "/brevane-service"};
          argv.insert(argv.end(), options.begin(), options.end());
          return argv;
      }())
{
    if (!Next("\"event\":\"ready\"")) {
        throw std::runtime_error("brevane-service did not get ready");
    }
    // Commands run after the start-up notices: once this one is answered, no
    // notice of the start-up can reach a host that a test starts afterwards.
    if (!Command("ping")) {
        throw std::runtime_error("brevane-service did not answer ping");
    }
}

bool Service::Command(const std::string& command)
{
    Process().Write(command + "\n");
    // Item lines may come before the answer; they stay for NextItem.
    const std::optional<std::string> answer = Take([](const std::string& line) {
        return line.find("\"event\":\"done\"") != std::string::npos ||
               line.find("\"event\":\"error\"") != std::string::npos;
    });
    // An error line and a timeout both give false.
    return answer && answer->find("\"event\":\"done\"") != std::string::npos;
}

std::optional<Item> Service::NextItem(const std::string& name, std::chrono::milliseconds timeout)
{
    const std::optional<std::string> line = Next("\"name\":\"" + name + "\"", timeout);
    if (!line) {
        return std::nullopt;
    }
    return ParseItem(*line);
}

Host::Host(bool log) : LineReader({BinDir() + "/sdk_test_host", SdkLibraryPath()})
{
    if (Run("load") != 0) {
        throw std::runtime_error("sdk_test_host cannot load the library");
    }
    if (log && Run("log") != 0) {
        throw std::runtime_error("sdk_test_host cannot register its log callback");
    }
}

int Host::Run(const std::string& command)
{
    Process().Write(command + "\n");
    const std::string verb = command.substr(0, command.find(' '));
    // Everything printed before the result line is consumed with it, so no log line of this
    // command is left for the next Run.
    const std::vector<std::string> lines = Until("result " + verb + " ", 10000ms);
    lastLogs_.clear();
    if (lines.empty()) {
        return INT_MIN;
    }
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].rfind("log ", 0) == 0) {
            lastLogs_.push_back(lines[i].substr(4));
        }
    }
    // "result " and the space after the verb make 8 characters: for "result send 0" the number
    // starts at 4 + 8 = 12.
    return std::stoi(lines.back().substr(verb.size() + 8));
}

int Host::LastSlot() const
{
    // Only the logs of the latest Run are searched, so ask before running another command. A line
    // ending in "bit = 5" gives 5.
    const std::string prefix = "3 [VeltrosaSDK] GetModuleID, modulePool bit = ";
    for (const std::string& line : lastLogs_) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stoi(line.substr(prefix.size()));
        }
    }
    return -1;
}

}  // namespace E2E
