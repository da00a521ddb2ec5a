// A byte stream into a real listening IPCMessageClient over a real socket, cut
// into writes where the input says. Whatever arrives, the client delivers only
// well-formed items with their own bytes (and the zero byte after them),
// answers requests on the stream, and closes its side once ours has ended.
#include "IPCMessage.h"
#include "fuzz_support.h"

#include <atomic>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

using namespace FuzzSupport;

namespace {

constexpr int kTextId = kClientModule + 1;
constexpr int kNoticeId = kClientModule + 2;
constexpr int kEchoId = kClientModule + 3;  // answered with the request's own bytes
constexpr int kSilentId = kClientModule + 4;  // a request handler that does not answer

IPCMessageClient* client = nullptr;
std::atomic<unsigned> sink{0};

void Touch(const TagIPCMessageItem& item)
{
    Require(item.dataLen >= 0, "negative dataLen delivered");
    Require(item.dataLen == 0 || item.data != nullptr, "a body without data");
    unsigned sum = 0;
    for (std::int32_t i = 0; i < item.dataLen; ++i) {
        sum += static_cast<unsigned char>(item.data[i]);
    }
    sink.fetch_add(sum, std::memory_order_relaxed);
}

// What a bound handler is promised: the body with one zero byte after it, or
// no data at all for an empty body.
void TouchHandled(const TagIPCMessageItem& item)
{
    Touch(item);
    Require(item.dataLen != 0 || item.data == nullptr, "an empty body with data");
    Require(item.dataLen == 0 || item.data[item.dataLen] == '\0', "a body without its zero byte after it");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    UseFreshRuntimeDirectory();
    client = new IPCMessageClient(kClientModule, false, false);
    client->RegisterHandler(kTextId, [](TagIPCMessageItem& item) { TouchHandled(item); });
    client->RegisterHandler(kNoticeId, [](TagIPCMessageItem& item) { TouchHandled(item); });
    client->RegisterRequestHandler(kEchoId, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        Touch(request);
        reply = request;
        reply.dstModuleId = request.srcModuleId;
        reply.srcModuleId = request.dstModuleId;
        return true;
    });
    client->RegisterRequestHandler(kSilentId, [](TagIPCMessageItem& request, TagIPCMessageItem&) {
        Touch(request);
        return false;
    });
    client->SetFallbackHandler([](TagIPCMessageItem& item) { TouchHandled(item); });
    client->Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Chunks chunks = SplitInput(data, size);
    const int fd = ConnectTo(EndpointPath(kClientModule));
    Require(fd >= 0, "cannot connect to the client");
    for (const Bytes& write : chunks.writes) {
        if (!WriteAll(fd, write.data(), write.size())) {
            break;  // the client dropped the stream
        }
    }
    ::shutdown(fd, SHUT_WR);
    // Replies are read and dropped; the client must hang up once it has seen
    // the end of our stream (a stream ending inside a frame included).
    Require(DrainUntilClosed(fd, 10000), "the client kept a finished stream open");
    ::close(fd);
    return 0;
}
