// brevane-service: a stand-in for the Brevane service, for host developers and
// for the end-to-end tests. See README.md for its options, output and commands.
#include "brevane_service.h"
#include "command_parser.h"
#include "console_input.h"
#include "json_lines.h"
#include "service_catalogue.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

using brevane::Command;

struct Options {
    bool quiet = false;
    bool help = false;
    std::uint8_t answer = 1;
};

const char kUsage[] =
    "usage: brevane-service [--answer N] [--quiet] [--help]\n"
    "\n"
    "Listens as the Brevane service (module 0x860000) and prints one JSON object per\n"
    "line on standard output: {\"event\":\"ready\"} once it listens, one \"item\" line per\n"
    "message received, and a \"done\" or \"error\" line per command.\n"
    "\n"
    "  --answer N   answer connect requests with the byte N (0..255, default 1)\n"
    "  --quiet      print no item lines\n"
    "  --help       print this text\n"
    "\n"
    "Commands on standard input, one per line:\n";

void printUsage(std::FILE* to)
{
    std::fputs(kUsage, to);
    std::fputs(brevane::commandSummary(), to);
    std::fputs("End of input, quit or SIGTERM stops the service (exit status 0).\n", to);
}

// False with a message when the arguments are not understood.
bool parseOptions(int argc, char** argv, Options& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--answer" || arg.substr(0, 9) == "--answer=") {
            std::string_view value;
            if (arg == "--answer") {
                if (i + 1 >= argc) {
                    error = "--answer needs a value";
                    return false;
                }
                value = argv[++i];
            } else {
                value = arg.substr(9);
            }
            if (!brevane::parseAnswerByte(value, options.answer, error)) {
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

std::string hexModule(std::int32_t moduleId)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(moduleId));
    return text;
}

// Runs one command; false when the service should stop.
bool runCommand(const Command& command, brevane::BrevaneService& service, brevane::JsonLineWriter& out)
{
    using Kind = Command::Kind;
    std::optional<std::string> failure;
    switch (command.kind) {
    case Kind::Blank:
        return true;
    case Kind::Send:
        if (!service.sendText(command.moduleId, command.data)) {
            failure = "send: no client module listens at " + hexModule(command.moduleId) + ", or the post failed";
        }
        break;
    case Kind::Notify:
        if (!service.notify(command.moduleId)) {
            failure = "notify: no client module listens at " + hexModule(command.moduleId) + ", or the post failed";
        }
        break;
    case Kind::NotifyAll:
        service.notifyAll();
        break;
    case Kind::Answer:
        service.answerWith(command.answer);
        break;
    case Kind::AnswerNone:
        service.answerNone();
        break;
    case Kind::Reply:
        if (command.data.size() > brevane::kMaxAnswerBytes) {
            failure = "reply: an answer can carry at most " + std::to_string(brevane::kMaxAnswerBytes) + " bytes";
            break;
        }
        service.replyWith(command.data);
        break;
    case Kind::Help:
        std::fputs(brevane::commandSummary(), stderr);
        break;
    case Kind::Ping:
    case Kind::Quit:
        break;
    }
    out.write(failure ? brevane::errorLine(*failure) : brevane::doneLine(command.word));
    return command.kind != Kind::Quit;
}

int runService(const Options& options, brevane::JsonLineWriter& out)
{
    // First, before the library starts its thread (see ConsoleInput).
    brevane::ConsoleInput input;

    std::optional<brevane::BrevaneService> service;
    try {
        service.emplace(out, options.quiet, options.answer);
    } catch (const std::exception& e) {
        out.write(brevane::errorLine("cannot listen as the Brevane service (module " +
                                     hexModule(brevane::kServiceModuleId) + "): " + e.what()));
        return 1;
    }
    service->announceReady();

    std::string line;
    for (;;) {
        const brevane::ConsoleInput::Event event = input.next(line);
        if (event != brevane::ConsoleInput::Event::Line) {
            break;
        }
        Command command;
        std::string error;
        if (!brevane::parseCommand(line, command, error)) {
            out.write(brevane::errorLine(error));
            continue;
        }
        if (!runCommand(command, *service, out)) {
            break;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    brevane::JsonLineWriter out(stdout);
    try {
        Options options;
        std::string error;
        if (!parseOptions(argc, argv, options, error)) {
            out.write(brevane::errorLine(error));
            std::fprintf(stderr, "brevane-service: %s\n", error.c_str());
            printUsage(stderr);
            return 2;
        }
        if (options.help) {
            printUsage(stdout);
            return 0;
        }
        return runService(options, out);
    } catch (const std::exception& e) {
        out.write(brevane::errorLine(std::string("fatal: ") + e.what()));
    } catch (...) {
        out.write(brevane::errorLine("fatal: unknown failure"));
    }
    return 1;
}
