// A link-time fake of IPCMessageClient for the SDK's unit tests: it records
// every client, item and body, answers requests from a script, and delivers
// inbound items to the handlers the SDK bound.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "IPCMessage.h"

namespace FakeIPC {

// Who wrote the zero byte that ends a post's body.
enum class TerminatedBy { Caller, Library };

// An item as the SDK handed it over, with a copy of the body as it goes on the
// wire (dataLen bytes).
struct SentItem {
    TagIPCMessageItem item;
    std::string body;
    TerminatedBy terminatedBy = TerminatedBy::Caller;  // posts only
    const char* readFrom = nullptr;                    // posts only: where the bytes were read
    unsigned int waitLimit = 0;  // requests only
};

// Fills reply and returns what SendIPCMessage returns.
using Replier = std::function<bool(const TagIPCMessageItem& request, TagIPCMessageItem& reply)>;

struct State {
    std::vector<int> constructedFor;  // module IDs passed to the constructor
    int destroyed = 0;
    int closedBy = 0;  // CloseBy calls: the SDK took a client out
    std::vector<SentItem> posts;
    std::vector<SentItem> requests;
    bool postResult = true;
    bool constructorThrows = false;
    bool startThrows = false;
    // What each client had bound when Start was called on it, one entry per call.
    std::vector<std::vector<int>> boundAtStart;
    std::vector<int> endpointsInUse;  // module IDs a live process outside the pool listens on
    Replier replier;
    IPCMessageClient* live = nullptr;  // the newest client not yet destroyed
    bool liveStarted = false;          // Start was called on it: deliveries reach it
    int delivering = 0;                // deliveries running on the live client
    const char* lastHandedData = nullptr;  // the data of the last item handed to a handler
};

// Everything the fake recorded; lock Mutex() around any access.
State& Recorded();
std::mutex& Mutex();
void Reset();

// Script helpers.
Replier AnswerBytes(const std::string& bytes);  // true, data from new[]
Replier AnswerNullData();                        // true, data left null
Replier NoAnswer();                              // false

std::vector<SentItem> Posts();
std::vector<SentItem> Requests();
IPCMessageClient* LiveClient();

// Delivers item to the live client, if any, the way the real library does:
// only once it was started, a client's destructor waits for deliveries on
// other threads to finish, and may run from inside one. False when no started
// client or no handler took it.
bool DeliverToLive(TagIPCMessageItem& item);

}  // namespace FakeIPC

namespace VeltrosaIPC {

// Reads the handler table of a client, as the real library's core does.
class ClientCore {
public:
    static std::vector<int> BoundIds(IPCMessageClient& client);
    // Calls the handler bound to item.msgId with the table unlocked; false when none.
    static bool Deliver(IPCMessageClient& client, TagIPCMessageItem& item);
};

}  // namespace VeltrosaIPC
