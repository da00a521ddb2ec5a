// brevane-service: a stand-in for the Brevane service, for host developers and
// for the end-to-end tests. See README.md for its options, output and commands.
// With --command it is instead the client of a service that runs already.
#include "brevane_service.h"
#include "command_parser.h"
#include "console_input.h"
#include "frame_limits.h"
#include "json_lines.h"
#include "service_catalogue.h"
#include "tool_client.h"
#include "transport.h"

#include "IPCMessage.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using BrevaneService::Command;

#ifndef VELTROSA_VERSION
// Used when the build defines no version of its own, so --version still has something to print.
#  define VELTROSA_VERSION "unknown"
#endif

// The defaults describe a plain run as the service: read standard input, print item lines and
// answer connect requests with 1. parseOptions writes over them, so an option given twice keeps
// its last value. A set command, even an empty one, makes main act as a client, and then quiet,
// readInput and answer have no effect.
struct Options {
    bool quiet = false;
    bool help = false;
    bool version = false;
    // Cleared by --no-input; runService hands it to ConsoleInput.
    bool readInput = true;
    std::optional<std::string> command;  // --command: send it to the running service
    unsigned waitSeconds = 0;            // --wait: how long --command waits for a service to listen
    std::uint8_t answer = 1;
};

const char kUsage[] =
    "usage: brevane-service [--answer N] [-q|--quiet] [--no-input]\n"
    "       brevane-service [--wait SECONDS] -c|--command \"LINE\"\n"
    "       brevane-service -h|--help | --version\n"
    "\n"
    "Listens as the Brevane service (module 0x860000) and prints one JSON object per\n"
    "line on standard output: {\"event\":\"ready\"} once it listens, one \"item\" line per\n"
    "message received, and a \"done\" or \"error\" line per command.\n"
    "\n"
    "  --answer N      answer connect requests with the byte N (0..255, default 1)\n"
    "  -q, --quiet     print no item lines\n"
    "  --no-input      read no commands from standard input\n"
    "  -c, --command LINE\n"
    "                  run LINE in the service that runs now (same user and\n"
    "                  XDG_RUNTIME_DIR), print its answer and exit: 0 done, 1 error,\n"
    "                  3 no service answered\n"
    "  --wait SECONDS  with --command: while no service listens, try again for up\n"
    "                  to SECONDS (a script that has just started one with &)\n"
    "  -h, --help      print this text\n"
    "  --version       print the version\n"
    "\n"
    "Standard input: from a pipe or a terminal each line is a command, and its end\n"
    "(the writer closes it, Ctrl+D) stops the service. Started in the background of\n"
    "a terminal (&), the service does not read it. From /dev/null (NUL) or a file\n"
    "it reads what is there and then runs on. Either way SIGINT, SIGTERM, SIGHUP\n"
    "(Windows: Ctrl+C, Ctrl+Break, closing the console), \"quit\" or\n"
    "brevane-service --command quit stop it, with exit status 0.\n"
    "\n"
    "Commands, one per line:\n";

void PrintUsage(std::FILE* to)
{
    std::fputs(kUsage, to);
    std::fputs(BrevaneService::CommandSummary(), to);
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; false when
// arg is not that option. A missing value leaves error set.
bool OptionValue(int argc, char** argv, int& i, std::string_view longName, std::string_view shortName,
                 std::string_view& value, std::string& error)
{
    const std::string_view arg = argv[i];
    if (arg == longName || (!shortName.empty() && arg == shortName)) {
        if (i + 1 >= argc) {
            error = std::string(longName) + " needs a value";
            return true;
        }
        value = argv[++i];
        return true;
    }
    if (arg.size() > longName.size() && arg.substr(0, longName.size()) == longName && arg[longName.size()] == '=') {
        value = arg.substr(longName.size() + 1);
        return true;
    }
    return false;
}

// False with a message when the arguments are not understood.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string_view value;
        if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--no-input") {
            options.readInput = false;
        } else if (OptionValue(argc, argv, i, "--command", "-c", value, error)) {
            if (!error.empty()) {
                return false;
            }
            options.command = std::string(value);
        } else if (OptionValue(argc, argv, i, "--wait", "", value, error)) {
            if (!error.empty()) {
                return false;
            }
            std::uint8_t seconds = 0;
            if (!BrevaneService::ParseAnswerByte(value, seconds, error)) {
                error = "--wait: a number of seconds, 0 to 255";
                return false;
            }
            options.waitSeconds = seconds;
        } else if (OptionValue(argc, argv, i, "--answer", "", value, error)) {
            if (!error.empty()) {
                return false;
            }
            if (!BrevaneService::ParseAnswerByte(value, options.answer, error)) {
                error = "--answer: " + error;
                return false;
            }
        } else {
            error = "unknown option \"" + std::string(arg) + "\" (try --help)";
            return false;
        }
    }
    return true;
}

std::string HexModule(std::int32_t moduleId)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(moduleId));
    return text;
}

// What one command line printed, and whether the service goes on.
struct CommandResult {
    std::vector<std::string> lines;  // JSON lines, the done or error line last
    std::string help;                // the help command's text
    bool quit = false;
};

CommandResult RunLine(std::string_view line, BrevaneService::BrevaneService& service)
{
    using Kind = Command::Kind;
    CommandResult result;
    Command command;
    std::string error;
    if (!BrevaneService::ParseCommand(line, command, error)) {
        result.lines.push_back(BrevaneService::ErrorLine(error));
        return result;
    }
    std::optional<std::string> failure;
    switch (command.kind) {
    case Kind::Blank:
        break;
    case Kind::Send:
    case Kind::Text:
        if (!service.SendText(command.moduleId, command.data)) {
            failure =
                command.word + ": no client module listens at " + HexModule(command.moduleId) + ", or the post failed";
        }
        break;
    case Kind::Notify:
        if (!service.Notify(command.moduleId)) {
            failure = "notify: no client module listens at " + HexModule(command.moduleId) + ", or the post failed";
        }
        break;
    case Kind::NotifyAll:
        service.NotifyAll();
        break;
    case Kind::Answer:
        service.AnswerWith(command.answer);
        break;
    case Kind::AnswerNone:
        service.AnswerNone();
        break;
    case Kind::Reply:
        if (!VeltrosaIPC::BodyFits(command.data.size())) {  // a longer answer could never be sent
            failure = "reply: an answer can carry at most " + std::to_string(VeltrosaIPC::kMaxBodySize) + " bytes";
            break;
        }
        service.ReplyWith(command.data);
        break;
    case Kind::List:
        for (const BrevaneService::ModuleEntry& entry : service.Modules()) {
            result.lines.push_back(BrevaneService::ModuleLine(entry));
        }
        break;
    case Kind::Help:
        result.help = BrevaneService::CommandSummary();
        break;
    case Kind::Ping:
        break;
    case Kind::Quit:
        result.quit = true;
        break;
    }
    result.lines.push_back(failure ? BrevaneService::ErrorLine(*failure) : BrevaneService::DoneLine(command.word));
    return result;
}

// How long a service stopped by a "quit" that came with --command waits, so
// that the answer is out before the service goes.
constexpr auto kQuitAnswerGrace = std::chrono::milliseconds(100);

int RunService(const Options& options, BrevaneService::JsonLineWriter& out)
{
    // First, before the library starts its thread (see ConsoleInput).
    BrevaneService::ConsoleInput input(options.readInput);

    std::optional<BrevaneService::BrevaneService> service;
    try {
        service.emplace(out, options.quiet, options.answer);
    } catch (const std::exception& e) {
        out.Write(BrevaneService::ErrorLine("cannot listen as the Brevane service (module " +
                                            HexModule(BrevaneService::kServiceModuleId) + "): " + e.what()));
        return 1;
    }
    std::atomic<bool> quitByCommand{false};
    service->AcceptCommands([&service, &input, &quitByCommand](std::string_view line) {
        const CommandResult result = RunLine(line, *service);
        std::string answer = result.help;
        for (const std::string& printed : result.lines) {
            answer += printed;
            answer += '\n';
        }
        if (result.quit) {
            quitByCommand = true;
            input.RequestStop();
        }
        return answer;
    });

    service->AnnounceReady();

    std::string line;
    for (;;) {
        const BrevaneService::ConsoleInput::Event event = input.Next(line);
        if (event != BrevaneService::ConsoleInput::Event::Line) {
            break;
        }
        const CommandResult result = RunLine(line, *service);
        if (!result.help.empty()) {
            std::fputs(result.help.c_str(), stderr);
        }
        for (const std::string& printed : result.lines) {
            out.Write(printed);
        }
        if (result.quit) {
            break;
        }
    }
    if (quitByCommand) {
        std::this_thread::sleep_for(kQuitAnswerGrace);
    }
    service.reset();
    input.Stopped();
    return 0;
}

// How long --command waits for the service to run the line (a list or a
// notify-all tries 64 endpoints).
constexpr unsigned kCommandWaitMs = 10000;
// How long one look for the service waits: a request that comes while a
// service starts, before it has bound its handlers, is never answered.
constexpr unsigned kProbeWaitMs = 1000;
// How often --wait looks for the service again.
constexpr auto kWaitRetry = std::chrono::milliseconds(50);

// A command request to the service; true with the answer once it came.
bool Ask(const IPCMessageClient& client, const std::string& line, unsigned waitMs, std::string& answer)
{
    TagIPCMessageItem request;
    request.dstModuleId = BrevaneService::kServiceModuleId;
    request.srcModuleId = client.ModuleId();
    request.msgId = BrevaneService::kServiceCommandMsgId;
    request.syncMsgId = BrevaneService::kServiceCommandMsgId;
    request.dataLen = static_cast<std::int32_t>(line.size());
    request.data = line.empty() ? nullptr : const_cast<char*>(line.data());
    request.itemFlag = 1;
    TagIPCMessageItem reply;
    if (!client.SendIPCMessage(request, reply, waitMs)) {
        return false;
    }
    const std::unique_ptr<char[]> owned(reply.data);
    answer.assign(reply.data != nullptr ? reply.data : "", static_cast<std::size_t>(reply.dataLen));
    return true;
}

int SendCommand(const std::string& line, unsigned waitSeconds)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    std::string error;
    std::unique_ptr<IPCMessageClient> client = VeltrosaTools::MakeToolClient(error);
    if (!client) {
        std::fprintf(stderr, "brevane-service: cannot start an IPC client: %s\n", error.c_str());
        return 3;
    }
    // A ping first, which may be asked again, so that the command itself
    // (which may not: a text would go out twice) reaches a service that is ready.
    std::string answer;
    bool ready = Ask(*client, "ping", kProbeWaitMs, answer);
    while (!ready && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(kWaitRetry);
        ready = Ask(*client, "ping", kProbeWaitMs, answer);
    }
    if (!ready) {
        std::fprintf(stderr,
                     "brevane-service: no service answered at %s (is it running, as this user and with the same "
                     "XDG_RUNTIME_DIR? veltrosa-doctor tells more)\n",
                     VeltrosaIPC::EndpointName(BrevaneService::kServiceModuleId).c_str());
        return 3;
    }
    if (!Ask(*client, line, kCommandWaitMs, answer)) {
        std::fprintf(stderr, "brevane-service: the service gave no answer to \"%s\" within %u ms\n", line.c_str(),
                     kCommandWaitMs);
        return 3;
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    const std::size_t last = answer.rfind('\n', answer.size() > 1 ? answer.size() - 2 : 0);
    const std::string lastLine = answer.substr(last == std::string::npos ? 0 : last + 1);
    return lastLine.rfind(R"({"event":"done")", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    BrevaneService::JsonLineWriter out(stdout);
    try {
        Options options;
        std::string error;
        if (!ParseOptions(argc, argv, options, error)) {
            out.Write(BrevaneService::ErrorLine(error));
            std::fprintf(stderr, "brevane-service: %s\n", error.c_str());
            PrintUsage(stderr);
            return 2;
        }
        if (options.help) {
            PrintUsage(stdout);
            return 0;
        }
        if (options.version) {
            std::printf("brevane-service %s\n", VELTROSA_VERSION);
            return 0;
        }
        if (options.waitSeconds != 0 && !options.command) {
            error = "--wait goes with --command";
            out.Write(BrevaneService::ErrorLine(error));
            std::fprintf(stderr, "brevane-service: %s\n", error.c_str());
            return 2;
        }
        if (options.command) {
            return SendCommand(*options.command, options.waitSeconds);
        }
        return RunService(options, out);
    } catch (const std::exception& e) {
        out.Write(BrevaneService::ErrorLine(std::string("fatal: ") + e.what()));
    } catch (...) {
        out.Write(BrevaneService::ErrorLine("fatal: unknown failure"));
    }
    return 1;
}
