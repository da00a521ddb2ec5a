// Endpoint names and the trust in a peer: socket paths in the runtime
// directory, and the peer's credentials.
#include "internal_posix.h"

#include "runtime_dir.h"

#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace VeltrosaIPC {
namespace Detail {

// The ID is printed as unsigned hex: 26 gives "/ipc-1a", -1 gives "/ipc-ffffffff", well within the
// 32 bytes. Callers append the suffix.
std::string EndpointBase(const std::string& directory, int moduleId)
{
    char name[32];
    std::snprintf(name, sizeof name, "/ipc-%x", static_cast<unsigned>(moduleId));
    return directory + name;
}

bool MakeAddress(const std::string& path, sockaddr_un& address) noexcept
{
    // A path as long as sun_path is refused too, since the copy below includes the terminating
    // zero.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The kernel supplies these credentials, not the peer's own bytes; if they cannot be read, the
// peer is refused.
bool IsTrustedPeer(int fd) noexcept
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return false;
    }
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

}  // namespace Detail

std::string EndpointName(int moduleId) noexcept
{
    try {
        const std::string directory = UserRuntimeDirectory();
        return directory.empty() ? std::string() : Detail::EndpointBase(directory, moduleId) + ".sock";
    } catch (...) {
        // Running out of memory while building the name looks like having no runtime directory:
        // empty.
        return {};
    }
}

std::uint32_t PeerProcessId(Stream& stream) noexcept
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // Linux reports pid 0 for a peer outside our PID namespace, which becomes "unknown" here.
    if (::getsockopt(stream.fd.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(credentials.pid);
}

}  // namespace VeltrosaIPC
