// Connecting to a module's endpoint.
#include "internal_posix.h"

#include "process_life.h"
#include "runtime_dir.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>

namespace VeltrosaIPC {

using namespace Detail;

StreamPtr ConnectEndpoint(int moduleId, Deadline deadline, ConnectError& error, Listener* /*watcher*/) noexcept
{
    // poll watches any descriptor: nothing to tie the stream to.
    error = ConnectError::Failed;
    try {
        const std::string directory = UserRuntimeDirectory();
        if (directory.empty()) {
            return nullptr;
        }
        sockaddr_un address;
        if (!MakeAddress(EndpointBase(directory, moduleId) + ".sock", address)) {
            return nullptr;
        }
        StreamPtr stream(new Stream);
        // Only the socket is made under the table's lock; the connect waits.
        stream->fd = ProcessLife::Descriptor::Open(
            [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
        if (!stream->fd) {
            return nullptr;
        }
        auto backoff = std::chrono::milliseconds(1);
        for (;;) {
            if (::connect(stream->fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                break;
            }
            int code = errno;
            if (code == EAGAIN) {
                // The listener's backlog is full; there is nothing to wait on, so
                // retry with a short back-off until the deadline.
                const auto now = Clock::now();
                if (now >= deadline) {
                    error = ConnectError::Timeout;
                    return nullptr;
                }
                std::this_thread::sleep_for(std::min<Clock::duration>(backoff, deadline - now));
                backoff = std::min(backoff * 2, std::chrono::milliseconds(16));
                continue;
            }
            if (code == EINPROGRESS || code == EINTR) {
                const WaitResult waited = WaitFor(stream->fd.Get(), POLLOUT, deadline);
                if (waited == WaitResult::Timeout) {
                    error = ConnectError::Timeout;
                    return nullptr;
                }
                int soError = 0;
                socklen_t length = sizeof soError;
                if (waited == WaitResult::Failed ||
                    ::getsockopt(stream->fd.Get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
                    return nullptr;
                }
                if (soError == 0) {
                    break;
                }
                code = soError;
            }
            error = ConnectErrorOf(code);
            return nullptr;
        }
        if (!IsTrustedPeer(stream->fd.Get())) {
            error = ConnectError::Untrusted;
            return nullptr;
        }
        // O_NONBLOCK from the socket call is its only status flag.
        if (::fcntl(stream->fd.Get(), F_SETFL, 0) != 0) {
            return nullptr;
        }
        stream->blocking = true;
        error = ConnectError::None;
        return stream;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace VeltrosaIPC
