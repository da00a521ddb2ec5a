// Shared by the POSIX tests of the IPC library: raw frames written by hand,
// the descriptors and threads of the test process, and the fixture that gives
// each test a runtime directory of its own.
#pragma once

#include "IPCMessage.h"
#include "frame.h"
#include "ipc_test_peer_process.h"
#include "raw_unix_socket.h"
#include "scoped_runtime_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

namespace IPCTest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr int kSelf = 0x960000;
constexpr int kPeer = 0x970000;

using RawSocket::AddressOf;
using RawSocket::ConnectTo;
using RawSocket::EndpointPath;

inline bool SendAll(int fd, const Bytes& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when the other end closes the connection within the timeout.
inline bool ClosedByPeer(int fd, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n > 0) {
            return false;  // nobody writes to a poster
        }
    }
}

inline Bytes FrameBytes(VeltrosaIPC::FrameKind kind, const TagIPCMessageItem& item, const std::string& body)
{
    unsigned char header[VeltrosaIPC::kFrameHeaderSize];
    VeltrosaIPC::EncodeFrameHeader(kind, 0, item, header);
    Bytes bytes(sizeof header + body.size());
    std::memcpy(bytes.data(), header, sizeof header);
    if (!body.empty()) {
        std::memcpy(bytes.data() + sizeof header, body.data(), body.size());
    }
    return bytes;
}

inline Bytes PostFrame(int msgId, const std::string& body)
{
    TagIPCMessageItem item = MakeItem(kSelf, kPeer, msgId);
    item.dataLen = static_cast<std::int32_t>(body.size());
    return FrameBytes(VeltrosaIPC::FrameKind::Post, item, body);
}

inline int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(dir);
        --count;  // the directory's own descriptor
    }
    return count;
}

// Open descriptors of the kinds the IPC library uses: sockets, event
// descriptors and endpoint lock files (the test support itself uses pipes).
inline int LibraryDescriptors()
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        const bool lockFile = target.size() > 5 && target.compare(target.size() - 5, 5, ".lock") == 0;
        count += (target.rfind("socket:", 0) == 0 || target.find("eventfd") != std::string::npos || lockFile) ? 1 : 0;
    }
    return count;
}

inline int RunningThreads()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

class IpcPosix : public ::testing::Test {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;
};

}  // namespace IPCTest
