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

using namespace FuzzSupport;

namespace {

constexpr int kRequestId = kPeerModule + 1;
constexpr char kPlaceholder[] = "CORRID!!";

IPCMessageClient* client = nullptr;
int listenFd = -1;
std::atomic<unsigned> answerSum{0};  // keeps the reads of the answer

void PutCorrelationId(Chunks& chunks, std::uint64_t id)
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
void Answer(Chunks chunks, const std::atomic<bool>& done)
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
    VeltrosaIPC::FrameHeader request;
    Bytes body;
    if (ReadFrame(fd, request, body, 5000)) {
        Require(request.kind == VeltrosaIPC::FrameKind::Request, "the client sent no request");
        PutCorrelationId(chunks, request.correlationId);
        for (const Bytes& write : chunks.writes) {
            if (!WriteAll(fd, write.data(), write.size())) {
                break;
            }
        }
    }
    ::close(fd);  // the client learns at once that no more is coming
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    UseFreshRuntimeDirectory();
    listenFd = ListenAt(EndpointPath(kPeerModule));
    Require(listenFd >= 0, "cannot listen as the peer");
    client = new IPCMessageClient(kClientModule, false, false);
    client->Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::atomic<bool> done{false};
    std::thread peer(Answer, SplitInput(data, size), std::cref(done));

    static char hello[] = "hello";
    TagIPCMessageItem request = Item(kPeerModule, kClientModule, kRequestId, 5);
    request.data = hello;
    TagIPCMessageItem reply;
    const auto started = std::chrono::steady_clock::now();
    const bool answered = client->SendIPCMessage(request, reply, 10000);
    // The peer hangs up after its bytes, so the wait never runs to its limit.
    Require(std::chrono::steady_clock::now() - started < std::chrono::seconds(5),
            "the request waited on a connection that had ended");
    done = true;
    peer.join();

    if (answered) {
        Require(reply.dataLen >= 0 && reply.dataLen <= VeltrosaIPC::kMaxBodySize, "answer length out of range");
        Require(reply.data != nullptr, "an answer without its buffer");
        unsigned sum = 0;
        for (std::int32_t i = 0; i < reply.dataLen; ++i) {
            sum += static_cast<unsigned char>(reply.data[i]);
        }
        answerSum.fetch_add(sum, std::memory_order_relaxed);
        delete[] reply.data;
    } else {
        const TagIPCMessageItem fresh;
        Require(reply.dstModuleId == fresh.dstModuleId && reply.srcModuleId == fresh.srcModuleId &&
                    reply.msgId == fresh.msgId && reply.syncMsgId == fresh.syncMsgId &&
                    reply.reserved == fresh.reserved && reply.tickCount == fresh.tickCount &&
                    reply.dataLen == fresh.dataLen && reply.data == nullptr && reply.itemFlag == fresh.itemFlag,
                "a failed request changed the reply");
    }
    return 0;
}
