// veltrosa-doctor: why a host and the Brevane service do not find each other.
// It checks what the library itself would use: the runtime directory, the
// endpoints of the service and of the 64 host module IDs, the module pool,
// and the service's answer to a real connect request. Exit status 0 when
// nothing is wrong, 1 when something is, 2 for bad arguments.
#include "diagnosis.h"
#include "doctor_platform.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

const char kUsage[] =
    "usage: veltrosa-doctor [--json] [--no-handshake] [--library PATH]\n"
    "       veltrosa-doctor -h|--help | --version\n"
    "\n"
    "Says what a host of the Veltrosa SDK would find here: the runtime directory\n"
    "(XDG_RUNTIME_DIR) and what is wrong with it, the endpoints that listen with\n"
    "their module IDs in hex and decimal and their processes, which module-pool\n"
    "slots are held and by which process, and whether the Brevane service answers\n"
    "a connect request as Brevane_Register sends it, and how fast. Run it as the\n"
    "host's user, with the host's XDG_RUNTIME_DIR.\n"
    "\n"
    "  --json           one JSON object instead of text\n"
    "  --no-handshake   send the service no connect request\n"
    "  --library PATH   Windows: the VeltrosaSDK.dll whose pool to read (default: the\n"
    "                   one beside veltrosa-doctor.exe); each DLL file has its own\n"
    "  -h, --help       print this text\n"
    "  --version        print the version\n"
    "\n"
    "Exit status: 0 nothing wrong, 1 a problem found (listed at the end), 2 bad\n"
    "arguments.\n";

}  // namespace

int main(int argc, char** argv)
{
    try {
        Doctor::Options options;
        bool json = false;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--json") {
                json = true;
            } else if (arg == "--no-handshake") {
                options.handshake = false;
            } else if (arg == "--library" && i + 1 < argc) {
                options.library = argv[++i];
            } else if (arg.rfind("--library=", 0) == 0) {
                options.library = arg.substr(10);
            } else if (arg == "-h" || arg == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (arg == "--version") {
                std::printf("veltrosa-doctor %s\n", VELTROSA_VERSION);
                return 0;
            } else {
                std::fprintf(stderr, "veltrosa-doctor: unknown option \"%s\"\n", arg.c_str());
                std::fputs(kUsage, stderr);
                return 2;
            }
        }
        if (options.library.empty()) {
            options.library = Doctor::DefaultLibrary();
        }
        const Doctor::Report report = Doctor::Diagnose(options);
        const std::string text = json ? Doctor::RenderJson(report) : Doctor::RenderText(report);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return report.problems.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veltrosa-doctor: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "veltrosa-doctor: unknown failure\n");
    }
    return 1;
}
