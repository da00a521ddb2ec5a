// The doctor's two outputs: text for a person, one JSON object for a script.
#include "diagnosis.h"

#include "json_lines.h"

#include <cstdio>
#include <string>

namespace Doctor {
namespace {

using BrevaneService::JsonString;

std::string Hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string ModuleIds(std::int32_t moduleId)
{
    return Hex(static_cast<std::uint32_t>(moduleId)) + " = " + std::to_string(moduleId);
}

const char* StateName(Endpoint::State state)
{
    switch (state) {
    case Endpoint::State::Listening:
        return "listening";
    case Endpoint::State::Absent:
        return "absent";
    case Endpoint::State::OtherUser:
        return "other-user";
    case Endpoint::State::Busy:
        return "busy";
    case Endpoint::State::Failed:
        return "failed";
    }
    return "failed";
}

std::string Process(std::uint32_t pid, const std::string& name)
{
    if (pid == 0) {
        return "a process the system does not name";
    }
    return "process " + std::to_string(pid) + (name.empty() ? std::string() : " (" + name + ")");
}

std::string Describe(const Endpoint& endpoint)
{
    switch (endpoint.state) {
    case Endpoint::State::Listening:
        return "listening, " + Process(endpoint.pid, endpoint.process);
    case Endpoint::State::Absent:
        return "nobody listens";
    case Endpoint::State::OtherUser:
        return "a process of another user listens";
    case Endpoint::State::Busy:
        return "takes no connection";
    case Endpoint::State::Failed:
        return "cannot be reached";
    }
    return "";
}

std::string AnswerHex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

std::string SlotList(std::uint64_t bits)
{
    std::string text;
    for (int slot = 0; slot < BrevaneSDK::kPoolSlots; ++slot) {
        if ((bits & BrevaneSDK::SlotBit(slot)) != 0) {
            text += (text.empty() ? "" : " ") + std::to_string(slot);
        }
    }
    return text.empty() ? "none" : text;
}

std::string EndpointJson(const Endpoint& endpoint)
{
    std::string out = "{\"moduleId\":" + JsonString(Hex(static_cast<std::uint32_t>(endpoint.moduleId)));
    out += ",\"decimal\":" + std::to_string(endpoint.moduleId);
    out += ",\"endpoint\":" + JsonString(endpoint.name);
    out += ",\"state\":" + JsonString(StateName(endpoint.state));
    if (endpoint.state == Endpoint::State::Listening) {
        out += ",\"pid\":" + std::to_string(endpoint.pid);
        out += ",\"process\":" + JsonString(endpoint.process);
    }
    return out + "}";
}

}  // namespace

std::string RenderText(const Report& report)
{
    std::string out;
    const RuntimeDirectory& dir = report.directory;
    out += "XDG_RUNTIME_DIR: " + (dir.variableSet ? "\"" + dir.variable + "\"" : std::string("not set")) + "\n";
    out += "Runtime directory: " + dir.path + (dir.usable ? ": usable" : ": " + dir.problem) + "\n";
    for (const std::string& note : dir.notes) {
        out += "  " + note + "\n";
    }

    if (!report.checked) {
        out += "Endpoints and module pool: not checked without a runtime directory\n";
        out += "Problems:\n";
        for (const std::string& problem : report.problems) {
            out += "  - " + problem + "\n";
        }
        return out;
    }
    out += "Service, module " + ModuleIds(kServiceModuleId) + ": " + Describe(report.service) + "\n";
    out += "  endpoint " + report.service.name + "\n";
    const Handshake& handshake = report.handshake;
    if (handshake.tried) {
        char took[32];
        std::snprintf(took, sizeof took, "%.1f ms", handshake.milliseconds);
        if (handshake.answered) {
            out += "  connect request answered in " + std::string(took) + " with " +
                   std::to_string(handshake.answer.size()) + " byte(s) " + AnswerHex(handshake.answer) +
                   ": Brevane_Register would return " + handshake.result + "\n";
        } else {
            out += "  connect request not answered (waited " + std::string(took) + "): Brevane_Register would return " +
                   handshake.result + "\n";
        }
    }

    const BrevaneSDK::PoolView& pool = report.pool;
    out += "Module pool: " + pool.where;
    if (!pool.readable) {
        out += ": " + pool.problem + "\n";
    } else if (!pool.exists) {
        out += ": no process has it now, every slot is free\n";
    } else {
        out += "\n  word " + Hex(pool.word) + " = " + std::to_string(pool.word) +
               ", bits set for slots: " + SlotList(pool.word) +
               "; slots held by live processes: " + SlotList(pool.held) + "\n";
    }
    out += "Host modules (slot, module ID hex = decimal):\n";
    if (report.modules.empty()) {
        out += "  none: no slot is held and no host endpoint listens\n";
    }
    for (const Module& module : report.modules) {
        out += "  slot " + std::to_string(module.slot) + ", " + ModuleIds(module.moduleId) + ": ";
        if (module.held) {
            out += "held by " + Process(module.holderPid, module.holderProcess);
        } else if (module.bitSet) {
            out += "bit left set by a process that ended (free for the next Brevane_Init)";
        } else {
            out += "slot free";
        }
        out += "; endpoint: " + Describe(module.endpoint) + "\n";
    }
    if (!report.otherEndpoints.empty()) {
        out += "Other endpoints:\n";
        for (const Endpoint& endpoint : report.otherEndpoints) {
            out += "  " + ModuleIds(endpoint.moduleId) + ": " + Describe(endpoint) + "\n";
        }
    }
    if (report.problems.empty()) {
        out += "No problem found.\n";
    } else {
        out += "Problems:\n";
        for (const std::string& problem : report.problems) {
            out += "  - " + problem + "\n";
        }
    }
    return out;
}

std::string RenderJson(const Report& report)
{
    const RuntimeDirectory& dir = report.directory;
    std::string out = "{\"version\":" + JsonString(VELTROSA_VERSION);
    out += ",\"ok\":" + std::string(report.problems.empty() ? "true" : "false");
    out += ",\"runtimeDirectory\":{\"xdgRuntimeDir\":" + (dir.variableSet ? JsonString(dir.variable) : "null");
    out += ",\"path\":" + JsonString(dir.path);
    out += ",\"usable\":" + std::string(dir.usable ? "true" : "false");
    out += ",\"problem\":" + (dir.usable ? std::string("null") : JsonString(dir.problem));
    out += ",\"notes\":[";
    for (std::size_t i = 0; i < dir.notes.size(); ++i) {
        out += (i == 0 ? "" : ",") + JsonString(dir.notes[i]);
    }
    out += "]}";
    out += ",\"checked\":" + std::string(report.checked ? "true" : "false");
    if (!report.checked) {
        out += ",\"service\":null,\"pool\":null,\"modules\":[],\"otherEndpoints\":[],\"problems\":[";
        for (std::size_t i = 0; i < report.problems.size(); ++i) {
            out += (i == 0 ? "" : ",") + JsonString(report.problems[i]);
        }
        return out + "]}\n";
    }

    out += ",\"service\":" + EndpointJson(report.service);
    out.pop_back();
    const Handshake& handshake = report.handshake;
    out += ",\"handshake\":";
    if (!handshake.tried) {
        out += "null";
    } else {
        char took[32];
        std::snprintf(took, sizeof took, "%.3f", handshake.milliseconds);
        out += "{\"answered\":" + std::string(handshake.answered ? "true" : "false");
        out += ",\"answer\":" + (handshake.answered ? JsonString(AnswerHex(handshake.answer)) : "null");
        out += ",\"result\":" + JsonString(handshake.result);
        out += ",\"milliseconds\":" + std::string(took) + "}";
    }
    out += "}";

    const BrevaneSDK::PoolView& pool = report.pool;
    out += ",\"pool\":{\"where\":" + JsonString(pool.where);
    out += ",\"readable\":" + std::string(pool.readable ? "true" : "false");
    out += ",\"exists\":" + std::string(pool.exists ? "true" : "false");
    out += ",\"word\":" + JsonString(Hex(pool.word));
    out += ",\"wordDecimal\":" + std::to_string(pool.word);
    out += ",\"held\":" + JsonString(Hex(pool.held));
    out += ",\"problem\":" + (pool.readable ? std::string("null") : JsonString(pool.problem)) + "}";

    out += ",\"modules\":[";
    for (std::size_t i = 0; i < report.modules.size(); ++i) {
        const Module& module = report.modules[i];
        out += i == 0 ? "" : ",";
        out += "{\"slot\":" + std::to_string(module.slot);
        out += ",\"moduleId\":" + JsonString(Hex(static_cast<std::uint32_t>(module.moduleId)));
        out += ",\"decimal\":" + std::to_string(module.moduleId);
        out += ",\"bitSet\":" + std::string(module.bitSet ? "true" : "false");
        out += ",\"held\":" + std::string(module.held ? "true" : "false");
        out += ",\"holderPid\":" + (module.holderPid != 0 ? std::to_string(module.holderPid) : std::string("null"));
        out += ",\"holder\":" + (module.holderPid != 0 ? JsonString(module.holderProcess) : std::string("null"));
        out += ",\"endpoint\":" + EndpointJson(module.endpoint) + "}";
    }
    out += "],\"otherEndpoints\":[";
    for (std::size_t i = 0; i < report.otherEndpoints.size(); ++i) {
        out += (i == 0 ? "" : ",") + EndpointJson(report.otherEndpoints[i]);
    }
    out += "],\"problems\":[";
    for (std::size_t i = 0; i < report.problems.size(); ++i) {
        out += (i == 0 ? "" : ",") + JsonString(report.problems[i]);
    }
    out += "]}\n";
    return out;
}

}  // namespace Doctor
