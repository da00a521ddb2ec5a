// Shared by the libFuzzer targets: a private runtime directory for the
// endpoints, raw Unix sockets on them, frames built from items, and the split
// of an input into the writes that carry it.
#pragma once

#include "IPCMessage.h"
#include "frame.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace FuzzSupport {

using Bytes = std::vector<unsigned char>;

constexpr int kClientModule = 0x960000;  // the client under test
constexpr int kPeerModule = 0x970000;    // the fuzzer's side

// Points XDG_RUNTIME_DIR at a fresh directory of this process (removed at exit).
void UseFreshRuntimeDirectory();

// The socket path of a module's endpoint in the runtime directory.
std::string EndpointPath(int moduleId);

// A blocking connection to path; -1 on failure.
int ConnectTo(const std::string& path);
// A blocking listening socket bound at path; -1 on failure.
int ListenAt(const std::string& path);

// Writes all of bytes (no SIGPIPE); false once the peer is gone.
bool WriteAll(int fd, const unsigned char* bytes, std::size_t size);
// Reads and discards until the peer closes; false when it stays open past timeoutMs.
bool DrainUntilClosed(int fd, int timeoutMs);
// Reads one whole frame; false on a close, garbage or timeoutMs.
bool ReadFrame(int fd, VeltrosaIPC::FrameHeader& header, Bytes& body, int timeoutMs);

TagIPCMessageItem Item(int dst, int src, int msgId, std::int32_t dataLen);
Bytes Frame(VeltrosaIPC::FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item,
            const std::string& body);

// The stream bytes of an input and where to cut them into writes. Each write's
// length comes from the input's tail (FuzzedDataProvider style), the bytes from
// its head, so that mutating the tail moves the cuts and keeps the bytes.
struct Chunks {
    std::vector<Bytes> writes;
};
Chunks SplitInput(const std::uint8_t* data, std::size_t size);

// Crashes (so that the fuzzer reports the input) when a property does not hold.
void Require(bool holds, const char* what);

}  // namespace FuzzSupport
