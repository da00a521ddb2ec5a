// What veltrosa-doctor finds out: the runtime directory, the endpoints that
// listen, the module pool and the service's answer to a connect request.
#pragma once

#include "pool_view.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Doctor {

inline constexpr std::int32_t kServiceModuleId = 0x860000;

struct Endpoint {
    enum class State {
        Listening,  // it took a connection from us
        Absent,     // nobody listens there
        OtherUser,  // a process of another user listens there
        Busy,       // it took no connection in time
        Failed,     // anything else
    };
    std::int32_t moduleId = 0;
    std::string name;  // the socket path or pipe name
    State state = State::Absent;
    std::uint32_t pid = 0;  // of the listener, when the system says
    std::string process;    // its program's name
};

struct RuntimeDirectory {
    bool variableSet = false;
    std::string variable;  // XDG_RUNTIME_DIR
    std::string path;      // the directory the library uses or tried
    bool usable = false;
    std::string problem;  // what is wrong with path
    std::vector<std::string> notes;
};

struct Handshake {
    bool tried = false;
    bool answered = false;
    std::vector<std::uint8_t> answer;
    double milliseconds = 0;  // from the request until the answer or the end of the wait
    std::string result;       // what Brevane_Register would return: BREVANE_OK, ...
    std::string problem;      // why it was not tried
};

struct Module {
    int slot = 0;
    std::int32_t moduleId = 0;
    bool bitSet = false;  // in the pool word
    bool held = false;    // a live process holds the slot
    std::uint32_t holderPid = 0;
    std::string holderProcess;
    Endpoint endpoint;
};

struct Report {
    RuntimeDirectory directory;
    bool checked = false;  // the pool and the endpoints; not without a runtime directory
    BrevaneSDK::PoolView pool;
    Endpoint service;
    Handshake handshake;
    std::vector<Module> modules;           // the slots with a bit, a hold or an endpoint
    std::vector<Endpoint> otherEndpoints;  // listening endpoints outside the pool's IDs
    std::vector<std::string> problems;     // each makes the exit status 1
};

struct Options {
    bool handshake = true;
    std::string library;  // Windows: the VeltrosaSDK.dll whose pool to read
};

Report Diagnose(const Options& options);

std::string RenderText(const Report& report);
std::string RenderJson(const Report& report);

}  // namespace Doctor
