/*
 * Gives the fuzz targets their sockets, frames and input splitting. A target first calls
 * useFreshRuntimeDirectory, so that its endpoints live in a directory of its own, then connects or
 * listens on a path from endpointPath. splitInput turns the fuzzer's bytes into writes for
 * writeAll, while readFrame and drainUntilClosed take what comes back, with a time limit on each
 * wait. Ordinary I/O failures come back as false; a broken property goes through require, which
 * aborts.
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

namespace fuzzsupport {
namespace {

// Kept at file scope because an atexit function takes no argument.
std::string runtimeDirectory;

void removeRuntimeDirectory()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing during exit.
    std::filesystem::remove_all(runtimeDirectory, ignored);
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&entry, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    // Also true on a hang-up or socket error, which the recv that follows then reports.
    return rc > 0;
}

// timeoutMs limits each wait for more bytes, not the whole read.
bool readExactly(int fd, unsigned char* into, std::size_t size, int timeoutMs)
{
    std::size_t got = 0;
    while (got < size) {
        if (!waitReadable(fd, timeoutMs)) {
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

void useFreshRuntimeDirectory()
{
    char pattern[] = "/tmp/vf-XXXXXX";  // short: socket paths are limited to ~100 bytes
    const char* made = ::mkdtemp(pattern);
    require(made != nullptr, "mkdtemp");
    runtimeDirectory = made;
    ::setenv("XDG_RUNTIME_DIR", made, 1);
    std::atexit(removeRuntimeDirectory);
}

std::string endpointPath(int moduleId)
{
    return rawsocket::endpointPath(moduleId);
}

int connectTo(const std::string& path)
{
    return rawsocket::connectTo(path);
}

int listenAt(const std::string& path)
{
    return rawsocket::listenAt(path, 16);
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE that would end the fuzzer.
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

bool drainUntilClosed(int fd, int timeoutMs)
{
    unsigned char sink[4096];
    for (;;) {
        if (!waitReadable(fd, timeoutMs)) {
            return false;
        }
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        // A reset counts as closed too: a peer that closes with unread bytes can cause one instead
        // of a clean end.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool readFrame(int fd, ipcmsg::FrameHeader& header, Bytes& body, int timeoutMs)
{
    unsigned char head[ipcmsg::kFrameHeaderSize];
    if (!readExactly(fd, head, sizeof head, timeoutMs)) {
        return false;
    }
    const ipcmsg::DecodeResult decoded = ipcmsg::decodeFrame(head, sizeof head);
    // Only Malformed is refused: a lone header that announces a body decodes as NeedMore, and its
    // dataLen then says how much to read. header and body are already overwritten if that read
    // fails, so use them only on true.
    if (decoded.status == ipcmsg::DecodeResult::Status::Malformed) {
        return false;
    }
    header = decoded.header;
    body.resize(static_cast<std::size_t>(header.item.dataLen));
    return body.empty() || readExactly(fd, body.data(), body.size(), timeoutMs);
}

TagIPCMessageItem item(int dst, int src, int msgId, std::int32_t dataLen)
{
    TagIPCMessageItem made;
    made.dstModuleId = dst;
    made.srcModuleId = src;
    made.msgId = msgId;
    made.dataLen = dataLen;
    made.itemFlag = 1;
    return made;
}

Bytes frame(ipcmsg::FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item, const std::string& body)
{
    unsigned char header[ipcmsg::kFrameHeaderSize];
    ipcmsg::encodeFrameHeader(kind, correlationId, item, header);
    Bytes bytes(header, header + sizeof header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

Chunks splitInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    Chunks chunks;
    while (provider.remaining_bytes() != 0) {
        // Takes up to two bytes from the tail, so every round shortens the input and the loop
        // ends. A one-byte input is used up by the length, and the empty write is dropped.
        const std::size_t length = provider.ConsumeIntegralInRange<std::size_t>(1, 4096);
        std::vector<unsigned char> write = provider.ConsumeBytes<unsigned char>(length);
        if (!write.empty()) {
            chunks.writes.push_back(std::move(write));
        }
    }
    return chunks;
}

// Unlike assert, this stays active in builds with NDEBUG.
void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz property broken: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzzsupport
