// Test support (POSIX): endpoints made and reached by hand, beside the IPC
// library's own, to play a peer that does exactly what a test wants.
#pragma once

#include "runtime_dir.h"

#include <cstdio>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace RawSocket {

// The socket path of a module's endpoint in the runtime directory.
inline std::string EndpointPath(int moduleId)
{
    char name[32];
    std::snprintf(name, sizeof name, "/ipc-%x.sock", static_cast<unsigned>(moduleId));
    return VeltrosaIPC::UserRuntimeDirectory() + name;
}

inline sockaddr_un AddressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

// A blocking connection to path; -1 on failure.
inline int ConnectTo(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A blocking listening socket bound at path (a stale file there removed first); -1 on failure.
inline int ListenAt(const std::string& path, int backlog)
{
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

}  // namespace RawSocket
