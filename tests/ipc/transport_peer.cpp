// A second process for the transport tests: listens on a module ID until its
// standard input ends.   ipc_transport_peer listen MODULE
#include "transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "listen") != 0) {
        std::fprintf(stderr, "usage: ipc_transport_peer listen MODULE\n");
        return 2;
    }
    const int moduleId = static_cast<int>(std::strtol(argv[2], nullptr, 0));
    VeltrosaIPC::ListenError error = VeltrosaIPC::ListenError::Failed;
    VeltrosaIPC::ListenerPtr listener = VeltrosaIPC::ListenEndpoint(moduleId, error);
    std::printf("%s\n", listener ? "listening" : error == VeltrosaIPC::ListenError::InUse ? "in-use" : "failed");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return listener ? 0 : 1;
}
