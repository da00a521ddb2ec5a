#include "diagnosis.h"

#include "doctor_platform.h"
#include "message_catalogue.h"
#include "module_pool.h"
#include "process_info.h"
#include "request_items.h"
#include "tool_client.h"
#include "transport.h"

#include "IPCMessage.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>

namespace Doctor {
namespace {

// How long an endpoint may take to accept; a live one takes a connection at once.
constexpr std::chrono::milliseconds kProbeWait{250};

std::string Hex(std::int32_t moduleId)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(moduleId));
    return text;
}

Endpoint Probe(std::int32_t moduleId)
{
    Endpoint endpoint;
    endpoint.moduleId = moduleId;
    endpoint.name = VeltrosaIPC::EndpointName(moduleId);
    VeltrosaIPC::ConnectError error = VeltrosaIPC::ConnectError::Failed;
    const VeltrosaIPC::StreamPtr stream =
        VeltrosaIPC::ConnectEndpoint(moduleId, VeltrosaIPC::Clock::now() + kProbeWait, error);
    if (stream) {
        endpoint.state = Endpoint::State::Listening;
        endpoint.pid = VeltrosaIPC::PeerProcessId(*stream);
        if (endpoint.pid != 0) {
            endpoint.process = ProcessName(endpoint.pid);
        }
        return endpoint;
    }
    switch (error) {
    case VeltrosaIPC::ConnectError::NoEndpoint:
        endpoint.state = Endpoint::State::Absent;
        break;
    case VeltrosaIPC::ConnectError::Untrusted:
        endpoint.state = Endpoint::State::OtherUser;
        break;
    case VeltrosaIPC::ConnectError::Timeout:
        endpoint.state = Endpoint::State::Busy;
        break;
    default:
        endpoint.state = Endpoint::State::Failed;
        break;
    }
    return endpoint;
}

const char* ResultOf(const Handshake& handshake)
{
    // As ConnectToBrevaneServer reads the answer.
    if (!handshake.answered) {
        return "BREVANE_ERR_IPC";
    }
    return handshake.answer.size() == 1 && handshake.answer[0] != 0 ? "BREVANE_OK" : "BREVANE_ERR_REFUSED";
}

// One connect request as the SDK sends it, from a tool module ID, then the
// disconnect post the SDK sends at unregister, so the service forgets it.
Handshake ConnectToService()
{
    Handshake handshake;
    std::string error;
    std::unique_ptr<IPCMessageClient> client = VeltrosaTools::MakeToolClient(error);
    if (!client) {
        handshake.problem = "cannot start an IPC client: " + error;
        return handshake;
    }
    handshake.tried = true;
    const std::uint32_t pid = BrevaneSDK::CurrentProcessId();
    const std::string body = BrevaneSDK::ConnectBody("veltrosa-doctor", pid);
    TagIPCMessageItem request = BrevaneSDK::MakeConnectRequest(client->ModuleId(), body, BrevaneSDK::TickCountMs());
    TagIPCMessageItem reply;
    const auto begin = std::chrono::steady_clock::now();
    handshake.answered = client->SendIPCMessage(request, reply, BrevaneSDK::kConnectWaitLimit);
    const auto took = std::chrono::steady_clock::now() - begin;
    handshake.milliseconds = std::chrono::duration<double, std::milli>(took).count();
    if (handshake.answered) {
        const std::unique_ptr<char[]> owned(reply.data);
        if (reply.data != nullptr && reply.dataLen > 0) {
            handshake.answer.assign(reply.data, reply.data + reply.dataLen);
        }
        const std::string goodbye = BrevaneSDK::DisconnectBody("veltrosa-doctor", pid);
        client->PostIPCMessage(
            BrevaneSDK::MakePost(client->ModuleId(), BrevaneSDK::MSG_BREVANE_DISCONNECT_SERVER_MSG, goodbye));
    }
    handshake.result = ResultOf(handshake);
    return handshake;
}

void CheckService(Report& report)
{
    const Endpoint& service = report.service;
    switch (service.state) {
    case Endpoint::State::Listening:
        break;
    case Endpoint::State::Absent:
        report.problems.push_back("no service listens as module 0x860000 at " + service.name +
                                  ": Brevane_Register returns BREVANE_ERR_IPC (\"Service not Started.\")");
        return;
    case Endpoint::State::OtherUser:
        report.problems.push_back(
            "the process listening as module 0x860000 runs as another user: the library "
            "does not talk to it");
        return;
    case Endpoint::State::Busy:
        report.problems.push_back("the service at " + service.name + " takes no connection (stopped or overloaded)");
        return;
    case Endpoint::State::Failed:
        report.problems.push_back("cannot connect to " + service.name);
        return;
    }
    const Handshake& handshake = report.handshake;
    if (!handshake.tried) {
        if (!handshake.problem.empty()) {
            report.problems.push_back("no connect request sent: " + handshake.problem);
        }
        return;
    }
    if (!handshake.answered) {
        report.problems.push_back(
            "the service did not answer a connect request within 1000 ms: Brevane_Register "
            "returns BREVANE_ERR_IPC");
    } else if (handshake.result != "BREVANE_OK") {
        report.problems.push_back("the service refuses connect requests: Brevane_Register returns BREVANE_ERR_REFUSED");
    }
}

void CheckModules(Report& report)
{
    const BrevaneSDK::PoolView& pool = report.pool;
    for (int slot = 0; slot < BrevaneSDK::kPoolSlots; ++slot) {
        const std::int32_t moduleId = BrevaneSDK::ModuleIdForSlot(slot);
        Module module;
        module.slot = slot;
        module.moduleId = moduleId;
        module.bitSet = (pool.word & BrevaneSDK::SlotBit(slot)) != 0;
        module.held = (pool.held & BrevaneSDK::SlotBit(slot)) != 0;
        module.holderPid = pool.holder[slot];
        module.endpoint = Probe(moduleId);
        if (!module.bitSet && !module.held && module.endpoint.state == Endpoint::State::Absent) {
            continue;
        }
        if (module.holderPid == 0 && module.held && module.endpoint.state == Endpoint::State::Listening) {
            module.holderPid = module.endpoint.pid;  // who listens on a slot's ID is who holds it
        }
        if (module.holderPid != 0) {
            module.holderProcess = ProcessName(module.holderPid);
        }
        if (module.endpoint.state == Endpoint::State::OtherUser) {
            report.problems.push_back("module " + Hex(moduleId) +
                                      " listens as another user: the library passes over "
                                      "its slot");
        }
        report.modules.push_back(std::move(module));
    }
    if (pool.readable && pool.held == (~std::uint64_t{0})) {
        report.problems.push_back("all 64 module slots are held: Brevane_Init returns BREVANE_ERR_NO_MODULE");
    }
}

void CheckOtherEndpoints(Report& report, std::int32_t ownModule)
{
    std::set<std::int32_t> known = {kServiceModuleId};
    for (int slot = 0; slot < BrevaneSDK::kPoolSlots; ++slot) {
        known.insert(BrevaneSDK::ModuleIdForSlot(slot));
    }
    for (std::int32_t moduleId : ListedEndpoints()) {
        if (known.count(moduleId) != 0 || moduleId == ownModule) {
            continue;
        }
        Endpoint endpoint = Probe(moduleId);
        if (endpoint.state != Endpoint::State::Absent) {
            report.otherEndpoints.push_back(std::move(endpoint));
        }
    }
}

}  // namespace

Report Diagnose(const Options& options)
{
    Report report;
    report.directory = InspectRuntimeDirectory();
    if (!report.directory.usable) {
        report.problems.push_back("no usable runtime directory: " + report.directory.path + " " +
                                  report.directory.problem +
                                  ": Brevane_Init returns BREVANE_ERR_NO_MODULE and the "
                                  "service cannot listen");
        return report;  // no pool and no endpoint can be there
    }
    report.checked = true;
    report.pool = BrevaneSDK::InspectPool(options.library);
    if (!report.pool.readable) {
        report.problems.push_back("cannot read the module pool" +
                                  (report.pool.where.empty() ? std::string() : " at " + report.pool.where) + ": " +
                                  report.pool.problem);
    }
    report.service = Probe(kServiceModuleId);
    CheckModules(report);
    CheckOtherEndpoints(report, 0);
    if (options.handshake && report.service.state == Endpoint::State::Listening) {
        report.handshake = ConnectToService();
    }
    CheckService(report);
    return report;
}

}  // namespace Doctor
