#include "doctor_platform.h"

#include "runtime_dir.h"
#include "transport.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>

namespace Doctor {

std::string ProcessName(std::uint32_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

RuntimeDirectory InspectRuntimeDirectory()
{
    RuntimeDirectory dir;
    const char* variable = std::getenv("XDG_RUNTIME_DIR");
    dir.variableSet = variable != nullptr;
    dir.variable = variable != nullptr ? variable : "";
    VeltrosaIPC::RuntimeDirectoryProblem problem;
    dir.path = VeltrosaIPC::UserRuntimeDirectory(&problem);
    dir.usable = !dir.path.empty();
    if (!dir.usable) {
        dir.path = problem.path;
        dir.problem =
            problem.reason +
            (problem.systemError != 0 ? ": " + std::string(std::strerror(problem.systemError)) : std::string());
    }
    const std::string under = dir.variable + "/";
    if (dir.variableSet && dir.path.compare(0, under.size(), under) != 0) {
        dir.notes.push_back("XDG_RUNTIME_DIR is set, but the library does not use it (it must be an absolute path)");
    }
    if (!dir.variableSet) {
        dir.notes.push_back("XDG_RUNTIME_DIR is not set: a host or service that has it set looks elsewhere");
    }
    dir.notes.push_back("a host and the service see each other only with the same user and the same directory");
    return dir;
}

std::vector<std::int32_t> ListedEndpoints()
{
    std::vector<std::int32_t> found;
    const std::string directory = VeltrosaIPC::UserRuntimeDirectory();
    DIR* listing = directory.empty() ? nullptr : ::opendir(directory.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(listing)) {
        // Any run of hex digits in the name is a candidate; the library's own
        // name for that module ID decides.
        const std::string name = entry->d_name;
        for (std::size_t at = 0; at < name.size(); ++at) {
            if (std::isxdigit(static_cast<unsigned char>(name[at])) == 0 ||
                (at > 0 && std::isxdigit(static_cast<unsigned char>(name[at - 1])) != 0)) {
                continue;
            }
            const unsigned long value = std::strtoul(name.c_str() + at, nullptr, 16);
            if (value <= 0x7fffffffUL &&
                VeltrosaIPC::EndpointName(static_cast<std::int32_t>(value)) == directory + "/" + name) {
                found.push_back(static_cast<std::int32_t>(value));
                break;
            }
        }
    }
    ::closedir(listing);
    return found;
}

std::string DefaultLibrary()
{
    return {};
}

}  // namespace Doctor
