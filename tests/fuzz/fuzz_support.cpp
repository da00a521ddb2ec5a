/*
 * Gives the fuzz targets their directory, sockets and bytes: it sets up a throwaway runtime
 * directory, moves whole buffers and frames over raw sockets, and builds frames and cuts inputs
 * into writes. UseFreshRuntimeDirectory has to run before an endpoint path is asked for, since it
 * changes the environment those paths depend on. Reads wait in WaitReadable first, so a silent
 * peer ends in false rather than a hang, while a broken property ends the process in Require.
 */
#include "fuzz_support.h"

#include "raw_unix_socket.h"
#include "runtime_dir.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace FuzzSupport {
namespace {

std::string runtimeDirectory;

void RemoveRuntimeDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDirectory, ignored);
}

// A hang-up counts as readable too, so the recv that follows tells a close from data. An
// interrupted poll starts over with the full timeout.
bool WaitReadable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&entry, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// timeoutMs bounds each wait for more bytes, not the whole read. On false, into may already hold
// part of the data.
bool ReadExactly(int fd, unsigned char* into, std::size_t size, int timeoutMs)
{
    std::size_t got = 0;
    while (got < size) {
        if (!WaitReadable(fd, timeoutMs)) {
            return false;
        }
        const ssize_t n = ::recv(fd, into + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void UseFreshRuntimeDirectory()
{
    char pattern[] = "/tmp/vf-XXXXXX";  // short: socket paths are limited to ~100 bytes
    const char* made = ::mkdtemp(pattern);
    Require(made != nullptr, "mkdtemp");
    runtimeDirectory = made;
    ::setenv("XDG_RUNTIME_DIR", made, 1);
    // Registered after runtimeDirectory was constructed, so the handler runs before that string is
    // destroyed.
    std::atexit(RemoveRuntimeDirectory);
}

std::string EndpointPath(int moduleId)
{
    return RawSocket::EndpointPath(moduleId);
}

int ConnectTo(const std::string& path)
{
    return RawSocket::ConnectTo(path);
}

int ListenAt(const std::string& path)
{
    return RawSocket::ListenAt(path, 16);
}

bool WriteAll(int fd, const unsigned char* bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool DrainUntilClosed(int fd, int timeoutMs)
{
    unsigned char sink[4096];
    for (;;) {
        if (!WaitReadable(fd, timeoutMs)) {
            return false;
        }
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        // Closing a Unix socket with unread bytes in it resets the other side, so a reset counts
        // as a close.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool ReadFrame(int fd, VeltrosaIPC::FrameHeader& header, Bytes& body, int timeoutMs)
{
    unsigned char head[VeltrosaIPC::kFrameHeaderSize];
    if (!ReadExactly(fd, head, sizeof head, timeoutMs)) {
        return false;
    }
    // Only the header is in hand, so a frame with a body still to come gives NeedMore, not Frame.
    // Both pass, and decoded.header has to be filled in either case.
    const VeltrosaIPC::DecodeResult decoded = VeltrosaIPC::DecodeFrame(head, sizeof head);
    if (decoded.status == VeltrosaIPC::DecodeResult::Status::Malformed) {
        return false;
    }
    header = decoded.header;
    body.resize(static_cast<std::size_t>(header.item.dataLen));
    return body.empty() || ReadExactly(fd, body.data(), body.size(), timeoutMs);
}

TagIPCMessageItem Item(int dst, int src, int msgId, std::int32_t dataLen)
{
    TagIPCMessageItem made;
    made.dstModuleId = dst;
    made.srcModuleId = src;
    made.msgId = msgId;
    made.dataLen = dataLen;
    made.itemFlag = 1;
    return made;
}

Bytes Frame(VeltrosaIPC::FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item,
            const std::string& body)
{
    unsigned char header[VeltrosaIPC::kFrameHeaderSize];
    // dataLen is written as the item has it, so the caller keeps it equal to body.size().
    VeltrosaIPC::EncodeFrameHeader(kind, correlationId, item, header);
    Bytes bytes(header, header + sizeof header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

Chunks SplitInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    Chunks chunks;
    while (provider.remaining_bytes() != 0) {
        // Takes two bytes off the end: a tail of FF 0F reads as 0x0FFF, plus the minimum of 1
        // gives 4096. When those were the last bytes, the write is empty and is dropped below.
        const std::size_t length = provider.ConsumeIntegralInRange<std::size_t>(1, 4096);
        std::vector<unsigned char> write = provider.ConsumeBytes<unsigned char>(length);
        if (!write.empty()) {
            chunks.writes.push_back(std::move(write));
        }
    }
    return chunks;
}

void Require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz property broken: %s\n", what);
        std::abort();
    }
}

}  // namespace FuzzSupport
