// A second process for the transport tests:
//   ipc_transport_peer listen MODULE    listens on a module ID until its
//                                       standard input ends
//   ipc_transport_peer take MODULE SIZE connects to the module, reads two
//                                       tokens, takes the region of SIZE bytes
//                                       and the doorbell they name, writes
//                                       kTakerText at the region's end, rings
//                                       the doorbell, says "rang" and keeps
//                                       the stream until its input ends
#include "ring/shared_memory.h"
#include "transport.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace VeltrosaIPC;

constexpr char kTakerText[] = "written by the taker in its own process";

void WaitForEndOfInput()
{
    while (std::fgetc(stdin) != EOF) {
    }
}

int Listen(int moduleId)
{
    ListenError error = ListenError::Failed;
    ListenerPtr listener = ListenEndpoint(moduleId, error);
    std::printf("%s\n", listener ? "listening" : error == ListenError::InUse ? "in-use" : "failed");
    std::fflush(stdout);
    WaitForEndOfInput();
    return listener ? 0 : 1;
}

int Say(const char* what, int code)
{
    std::printf("%s\n", what);
    std::fflush(stdout);
    return code;
}

int Take(int moduleId, std::size_t size)
{
    const Deadline deadline = Clock::now() + std::chrono::seconds(30);
    ConnectError error = ConnectError::Failed;
    StreamPtr stream = ConnectEndpoint(moduleId, deadline, error);
    if (!stream) {
        return Say("no connection", 1);
    }
    ExpectObjects(*stream);
    std::uint64_t tokens[2] = {};
    auto* bytes = reinterpret_cast<unsigned char*>(tokens);
    std::size_t have = 0;
    while (have < sizeof tokens) {
        std::size_t got = 0;
        if (ReadSome(*stream, bytes + have, sizeof tokens - have, got, deadline) != IoStatus::Ok) {
            return Say("no tokens", 1);
        }
        have += got;
    }
    std::intptr_t objects[2] = {};
    if (!TakeObjects(*stream, tokens, 2, objects)) {
        return Say("refused", 1);
    }
    Ring::SeamError seamError = Ring::SeamError::Failed;
    Ring::SharedRegion region = Ring::SharedRegion::Adopt(objects[0], size, seamError);
    Ring::Doorbell bell = Ring::Doorbell::Adopt(objects[1], seamError);
    if (!region || !bell || size < sizeof kTakerText) {
        return Say("not adopted", 1);
    }
    std::memcpy(static_cast<char*>(region.Base()) + size - sizeof kTakerText, kTakerText, sizeof kTakerText);
    if (!bell.Ring()) {
        return Say("not rung", 1);
    }
    Say("rang", 0);
    WaitForEndOfInput();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "listen") == 0) {
        return Listen(static_cast<int>(std::strtol(argv[2], nullptr, 0)));
    }
    if (argc == 4 && std::strcmp(argv[1], "take") == 0) {
        return Take(static_cast<int>(std::strtol(argv[2], nullptr, 0)),
                    static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 0)));
    }
    std::fprintf(stderr, "usage: ipc_transport_peer listen MODULE | take MODULE SIZE\n");
    return 2;
}
