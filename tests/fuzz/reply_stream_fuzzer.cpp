// Reply streams answering a request: a fake peer endpoint accepts the client's
// connection, reads its request and writes the input as the answer, cut into
// writes where the input says, then hangs up. "CORRID!!" in the input stands
// for the request's correlation id. SendIPCMessage must return (well before
// its wait limit) and hand over either a whole answer in a new[] buffer or
// leave the reply untouched.
#include "IPCMessage.h"
#include "fuzz_support.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace fuzzsupport;

namespace {

constexpr int kRequestId = kPeerModule + 1;
constexpr char kPlaceholder[] = "CORRID!!";

IPCMessageClient* client = nullptr;
int listenFd = -1;
std::atomic<unsigned> answerSum{0};  // keeps the reads of the answer

void putCorrelationId(Chunks& chunks, std::uint64_t id)
{
    unsigned char encoded[8];
    for (int i = 0; i < 8; ++i) {
        encoded[i] = static_cast<unsigned char>(id >> (8 * i));
    }
    for (Bytes& write : chunks.writes) {
        for (std::size_t at = 0; at + 8 <= write.size(); ++at) {
            if (std::memcmp(write.data() + at, kPlaceholder, 8) == 0) {
                std::memcpy(write.data() + at, encoded, 8);
            }
        }
    }
}

// The peer's side of one exchange; gives up once `done` is set.
void answer(Chunks chunks, const std::atomic<bool>& done)
{
    int fd = -1;
    while (fd < 0 && !done.load()) {
        pollfd entry{listenFd, POLLIN, 0};
        if (::poll(&entry, 1, 20) > 0) {
            fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    if (fd < 0) {
        return;
    }
    ipcmsg::FrameHeader request;
    Bytes body;
    if (readFrame(fd, request, body, 5000)) {
        require(request.kind == ipcmsg::FrameKind::Request, "the client sent no request");
        putCorrelationId(chunks, request.correlationId);
        for (const Bytes& write : chunks.writes) {
            if (!writeAll(fd, write.data(), write.size())) {
                break;
            }
        }
    }
    ::close(fd);  // the client learns at once that no more is coming
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    useFreshRuntimeDirectory();
    listenFd = listenAt(endpointPath(kPeerModule));
    require(listenFd >= 0, "cannot listen as the peer");
    client = new IPCMessageClient(kClientModule, false, false);
    client->Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::atomic<bool> done{false};
    std::thread peer(answer, splitInput(data, size), std::cref(done));

    static char hello[] = "hello";
    TagIPCMessageItem request = item(kPeerModule, kClientModule, kRequestId, 5);
    request.data = hello;
    TagIPCMessageItem reply;
    const auto started = std::chrono::steady_clock::now();
    const bool answered = client->SendIPCMessage(request, reply, 10000);
    // The peer hangs up after its bytes, so the wait never runs to its limit.
    require(std::chrono::steady_clock::now() - started < std::chrono::seconds(5),
            "the request waited on a connection that had ended");
    done = true;
    peer.join();

    if (answered) {
        require(reply.dataLen >= 0 && reply.dataLen <= ipcmsg::kMaxBodySize, "answer length out of range");
        require(reply.data != nullptr, "an answer without its buffer");
        unsigned sum = 0;
        for (std::int32_t i = 0; i < reply.dataLen; ++i) {
            sum += static_cast<unsigned char>(reply.data[i]);
        }
        answerSum.fetch_add(sum, std::memory_order_relaxed);
        delete[] reply.data;
    } else {
        const TagIPCMessageItem fresh;
        require(reply.dstModuleId == fresh.dstModuleId && reply.srcModuleId == fresh.srcModuleId &&
                    reply.msgId == fresh.msgId && reply.syncMsgId == fresh.syncMsgId &&
                    reply.reserved == fresh.reserved && reply.tickCount == fresh.tickCount &&
                    reply.dataLen == fresh.dataLen && reply.data == nullptr && reply.itemFlag == fresh.itemFlag,
                "a failed request changed the reply");
    }
    return 0;
}
