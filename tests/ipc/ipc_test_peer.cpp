// A peer process for the IPC tests: one IPCMessageClient on the module ID given
// as its argument, driven line by line through standard input and output.
//
// Output lines:
//   ready                          listening
//   error <text>                   the client could not be created (exit code 2)
//   item <post|request> <dst> <src> <msgId> <syncMsgId> <reserved> <tickCount> <dataLen> <itemFlag> <hex|->
//                                  one per item received (decimal fields; bodies
//                                  above 4096 bytes as "#" and an FNV-1a digest)
//   posted <0|1>                   result of a post command
//   mode                           a mode command was taken
// Commands:
//   mode echo|silent|delay <ms>    how requests for <module>+1 are answered: with
//                                  the request's own fields (src and dst swapped)
//                                  and bytes; not at all; or echoed after a sleep
//   post <dst> <src> <msgId> <syncMsgId> <reserved> <tickCount> <itemFlag> <hex|->
//   ask <dst> <src> <msgId> <hex|->  a request, waiting 5000 ms: "answered <hex|->",
//                                  or "answered none" without an answer
//   rings <0|1>                    whether the client offers and accepts rings (from its
//                                  next connection on): "rings"
//   quit
#include "IPCMessage.h"
#include "hex_text.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex outputMutex;
constexpr std::int32_t kLongestHex = 4096;

void Emit(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string ToHex(const char* data, std::int32_t length)
{
    if (length <= 0) {
        return "-";
    }
    if (length > kLongestHex) {
        // A line of megabytes would fill the pipe nobody reads: a digest instead.
        std::uint64_t hash = 14695981039346656037ull;
        for (std::int32_t i = 0; i < length; ++i) {
            hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
        }
        char digest[24];
        std::snprintf(digest, sizeof digest, "#%016llx", static_cast<unsigned long long>(hash));
        return digest;
    }
    return TestSupport::ToHex(data, static_cast<std::size_t>(length));
}

std::vector<char> FromHex(const std::string& hex)
{
    if (hex == "-") {
        return {};
    }
    const std::string bytes = TestSupport::FromHex(hex);
    return std::vector<char>(bytes.begin(), bytes.end());
}

std::string Describe(const char* kind, const TagIPCMessageItem& item)
{
    std::ostringstream line;
    line << "item " << kind << ' ' << item.dstModuleId << ' ' << item.srcModuleId << ' ' << item.msgId << ' '
         << item.syncMsgId << ' ' << item.reserved << ' ' << item.tickCount << ' ' << item.dataLen << ' '
         << static_cast<int>(item.itemFlag) << ' ' << ToHex(item.data, item.dataLen);
    return line.str();
}

enum class Mode { Echo, Silent, Delay };
std::atomic<Mode> mode{Mode::Echo};
std::atomic<int> delayMs{0};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE_ID\n", argv[0]);
        return 2;
    }
    const int moduleId = static_cast<int>(std::stol(argv[1], nullptr, 0));
    std::unique_ptr<IPCMessageClient> client;
    try {
        client = std::make_unique<IPCMessageClient>(moduleId, false, false);
    } catch (const std::exception& error) {
        Emit(std::string("error ") + error.what());
        return 2;
    }

    client->SetFallbackHandler([](TagIPCMessageItem& item) { Emit(Describe("post", item)); });
    // Requests for other message IDs reach the fallback and stay unanswered.
    client->RegisterRequestHandler(moduleId + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        Emit(Describe("request", request));
        const Mode now = mode.load();
        if (now == Mode::Silent) {
            return false;
        }
        if (now == Mode::Delay) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        }
        reply = request;  // data points into the request, valid until the answer is written
        reply.dstModuleId = request.srcModuleId;
        reply.srcModuleId = request.dstModuleId;
        return true;
    });
    try {
        client->Start();
    } catch (const std::exception& error) {
        Emit(std::string("error ") + error.what());
        return 2;
    }
    Emit("ready");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") {
            break;
        }
        if (command == "mode") {
            std::string which;
            in >> which;
            if (which == "silent") {
                mode = Mode::Silent;
            } else if (which == "delay") {
                int ms = 0;
                in >> ms;
                delayMs = ms;
                mode = Mode::Delay;
            } else {
                mode = Mode::Echo;
            }
            Emit("mode");
        } else if (command == "rings") {
            int on = 0;
            in >> on;
            client->OfferRings(on != 0);
            Emit("rings");
        } else if (command == "live") {
            const IPCMessageClient::RingCount rings = client->LiveRings();
            Emit("live " + std::to_string(rings.outbound) + " " + std::to_string(rings.inbound));
        } else if (command == "burst") {
            // burst <dst> <src> <msgId> <first> <count> <size>...: count posts
            // from this thread, each body its index (from first) in decimal,
            // then 'x' up to the next size of the list, in turn.
            long long dst, src, msgId, first, count;
            in >> dst >> src >> msgId >> first >> count;
            std::vector<std::size_t> sizes;
            for (long long size; in >> size;) {
                sizes.push_back(static_cast<std::size_t>(size));
            }
            if (sizes.empty()) {
                sizes.push_back(0);
            }
            long long posted = 0;
            std::string body;
            for (long long i = 0; i < count; ++i) {
                body = std::to_string(first + i);
                const std::size_t size = sizes[static_cast<std::size_t>(i) % sizes.size()];
                if (body.size() < size) {
                    body.append(size - body.size(), 'x');
                }
                TagIPCMessageItem item;
                item.dstModuleId = static_cast<std::int32_t>(dst);
                item.srcModuleId = static_cast<std::int32_t>(src);
                item.msgId = static_cast<std::int32_t>(msgId);
                item.dataLen = static_cast<std::int32_t>(body.size());
                item.data = body.data();
                posted += client->PostIPCMessage(item) ? 1 : 0;
            }
            Emit("burst " + std::to_string(posted));
        } else if (command == "post") {
            long long dst, src, msgId, sync, reserved, tick, flag;
            std::string hex;
            in >> dst >> src >> msgId >> sync >> reserved >> tick >> flag >> hex;
            std::vector<char> body = FromHex(hex);
            TagIPCMessageItem item;
            item.dstModuleId = static_cast<std::int32_t>(dst);
            item.srcModuleId = static_cast<std::int32_t>(src);
            item.msgId = static_cast<std::int32_t>(msgId);
            item.syncMsgId = static_cast<std::int32_t>(sync);
            item.reserved = static_cast<std::int32_t>(reserved);
            item.tickCount = static_cast<std::uint32_t>(tick);
            item.itemFlag = static_cast<std::uint8_t>(flag);
            item.dataLen = static_cast<std::int32_t>(body.size());
            item.data = body.empty() ? nullptr : body.data();
            Emit(client->PostIPCMessage(item) ? "posted 1" : "posted 0");
        } else if (command == "ask") {
            long long dst, src, msgId;
            std::string hex;
            in >> dst >> src >> msgId >> hex;
            std::vector<char> body = FromHex(hex);
            TagIPCMessageItem request;
            request.dstModuleId = static_cast<std::int32_t>(dst);
            request.srcModuleId = static_cast<std::int32_t>(src);
            request.msgId = static_cast<std::int32_t>(msgId);
            request.dataLen = static_cast<std::int32_t>(body.size());
            request.data = body.empty() ? nullptr : body.data();
            TagIPCMessageItem reply;
            if (client->SendIPCMessage(request, reply, 5000)) {
                Emit("answered " + ToHex(reply.data, reply.dataLen));
                delete[] reply.data;
            } else {
                Emit("answered none");
            }
        }
    }
    client.reset();
    return 0;
}
