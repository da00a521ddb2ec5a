// The IPC client of a tool that talks to the service (brevane-service
// --command, veltrosa-doctor): it listens on a module ID of its own, outside
// the host pool's IDs and the service's, as every IPCMessageClient must.
#pragma once

#include <memory>
#include <string>

class IPCMessageClient;

namespace VeltrosaTools {

// The tools' module IDs: 0x70000000 and up, in steps of 16.
constexpr int kToolModuleBase = 0x70000000;

// A client on a free tool module ID; null with a message in error when none
// could be had.
std::unique_ptr<IPCMessageClient> MakeToolClient(std::string& error);

}  // namespace VeltrosaTools
