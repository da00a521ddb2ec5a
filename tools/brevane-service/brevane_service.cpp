/*
 * Ties the message client of the service module to the item log, the connect answers and the
 * command runner. Handlers may run as soon as the constructor starts the client, but LogItem holds
 * them until AnnounceReady has printed the ready line, and AnswerCommand holds command requests
 * until the start-up notices are posted. Both gates share one mutex and condition variable with
 * the count of running commands, which the destructor waits to see at zero. Connect requests take
 * the current answer under a second mutex and record the outcome in a map under a third, which
 * Modules combines with live probes.
 */
#include "brevane_service.h"

#include "IPCMessage.h"
#include "service_catalogue.h"
#include "transport.h"

#include <chrono>

namespace BrevaneService {

// The mode starts as Byte, so answerBytes_ has to start with exactly one element. The braces give
// a vector that holds the byte; parentheses would give a vector of that many zero bytes.
BrevaneService::BrevaneService(JsonLineWriter& out, bool quiet, std::uint8_t answer)
    : out_(out), quiet_(quiet), answerBytes_{answer}
{
    client_ = std::make_unique<IPCMessageClient>(kServiceModuleId, false, false);
    // Every host of the 64-slot pool connects, and tools besides; posts of
    // several hosts may be large at once.
    client_->SetInboundLimits(512, 256u * 1024 * 1024);
    auto log = [this](TagIPCMessageItem& item) { LogItem(item); };
    client_->SetFallbackHandler(log);
    client_->RegisterHandler(MSG_BREVANE_CONNECT_SERVER_MSG, log);  // a post of it: logged only
    // LogItem comes first, so a disconnect that arrives early waits for the ready line before it
    // touches registered_.
    client_->RegisterHandler(MSG_BREVANE_DISCONNECT_SERVER_MSG, [this](TagIPCMessageItem& item) {
        LogItem(item);
        NoteDisconnect(item);
    });
    client_->RegisterHandler(MSG_BREVANE_SEND_MSG, log);
    client_->RegisterRequestHandler(MSG_BREVANE_CONNECT_SERVER_MSG,
                                    [this](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
                                        // Waits at the gate as well, so no connect request is
                                        // answered before the ready line is out.
                                        LogItem(request);
                                        return AnswerConnect(request, reply);
                                    });
    client_->RegisterRequestHandler(kServiceCommandMsgId, [this](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        return AnswerCommand(request, reply);
    });
    // Only with every handler bound: what hosts posted since the endpoint
    // appeared is delivered now, none of it to an empty table.
    client_->Start();
}

BrevaneService::~BrevaneService()
{
    {
        std::lock_guard<std::mutex> lock(gateMutex_);
        // Set before the gates open: a command request woken by OpenCommands must find it true and
        // leave instead of starting to run.
        closing_ = true;
    }
    OpenGate();  // a handler still waiting must finish for delivery to stop
    OpenCommands();
    {
        // A command may still use the client.
        std::unique_lock<std::mutex> lock(gateMutex_);
        // The count cannot rise any more: closing_ was set under this mutex, so a request that
        // comes in now leaves AnswerCommand before it is counted.
        gateOpened_.wait(lock, [this] { return commandsRunning_ == 0; });
    }
    client_.reset();
}

void BrevaneService::AnnounceReady()
{
    out_.Write(ReadyLine());
    OpenGate();
    // A restarted service tells the clients that are already up to connect again.
    NotifyAll();
    // Comes after NotifyAll so that posts made by a command cannot go out in between the start-up
    // notices.
    OpenCommands();
}

void BrevaneService::OpenCommands()
{
    {
        std::lock_guard<std::mutex> lock(gateMutex_);
        commandsOpen_ = true;
    }
    // LogItem, AnswerCommand and the destructor wait on this one condition variable for different
    // conditions, so a single wake-up could go to a waiter that cannot proceed yet.
    gateOpened_.notify_all();
}

void BrevaneService::OpenGate()
{
    {
        std::lock_guard<std::mutex> lock(gateMutex_);
        gateOpen_ = true;
    }
    gateOpened_.notify_all();
}

bool BrevaneService::SendText(std::int32_t moduleId, const std::vector<std::uint8_t>& bytes)
{
    // For module 0x960000 the message ID is 0x960001. The sum cannot overflow for an ID that
    // ParseModuleId accepted.
    return Post(moduleId, moduleId + kServerInfoOffset, bytes);
}

bool BrevaneService::Notify(std::int32_t moduleId)
{
    return Post(moduleId, moduleId + kServerConnectOffset, {});
}

// Tries each slot and counts the posts that succeed, so a slot without a listener costs one failed
// post and is no error. A registered module outside the slot range gets no notice here, although
// Modules lists it.
int BrevaneService::NotifyAll()
{
    int reached = 0;
    for (int slot = 0; slot < kClientSlots; ++slot) {
        if (Notify(ClientModuleId(slot))) {
            ++reached;
        }
    }
    return reached;
}

void BrevaneService::AnswerWith(std::uint8_t answer)
{
    // Mode and bytes change under one lock, so AnswerConnect cannot pair a new mode with old
    // bytes.
    std::lock_guard<std::mutex> lock(answerMutex_);
    mode_ = AnswerMode::Byte;
    answerBytes_.assign(1, answer);
}

void BrevaneService::AnswerNone()
{
    std::lock_guard<std::mutex> lock(answerMutex_);
    mode_ = AnswerMode::None;
    answerBytes_.clear();
}

void BrevaneService::ReplyWith(std::vector<std::uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(answerMutex_);
    // Empty bytes are still an answer here: the requester gets a reply without a body, whereas
    // AnswerNone sends no reply at all.
    mode_ = AnswerMode::Bytes;
    answerBytes_ = std::move(bytes);
}

namespace {

// "<name> <pid> <version>\n" and its zero byte, as the SDK's connect body has
// them; the name may hold spaces, the last two words may not.
void ReadConnectBody(const TagIPCMessageItem& request, ModuleEntry& entry)
{
    std::string body;
    if (request.data != nullptr && request.dataLen > 0) {
        body.assign(request.data, static_cast<std::size_t>(request.dataLen));
    }
    while (!body.empty() && (body.back() == '\0' || body.back() == '\n')) {
        body.pop_back();
    }
    // Split from the back because of the spaces in the name: "My Host 412 1.2" gives version
    // "1.2", pid "412" and name "My Host". A single word is all name; of two words the second is
    // taken as the version and pid is left as it was.
    const std::size_t versionAt = body.rfind(' ');
    if (versionAt == std::string::npos) {
        entry.name = body;
        return;
    }
    entry.version = body.substr(versionAt + 1);
    body.resize(versionAt);
    const std::size_t pidAt = body.rfind(' ');
    if (pidAt == std::string::npos) {
        entry.name = body;
        return;
    }
    entry.pid = body.substr(pidAt + 1);
    entry.name = body.substr(0, pidAt);
}

// How long list waits for one endpoint to take a connection.
constexpr std::chrono::milliseconds kProbeWait{200};

bool EndpointListens(std::int32_t moduleId)
{
    // Required by the call but not read: whatever the reason, no connection within the wait counts
    // as not listening.
    VeltrosaIPC::ConnectError error = VeltrosaIPC::ConnectError::Failed;
    return VeltrosaIPC::ConnectEndpoint(moduleId, VeltrosaIPC::Clock::now() + kProbeWait, error) != nullptr;
}

}  // namespace

// Keeps registered_ in step with what the module is told. The byte 1 registers it; the byte 0, an
// empty body, two bytes or no answer remove an earlier registration.
void BrevaneService::NoteAnswer(const TagIPCMessageItem& request, const std::vector<std::uint8_t>& answer)
{
    // Accepted as the SDK reads an answer: one byte, not 0.
    const bool accepted = answer.size() == 1 && answer[0] != 0;
    std::lock_guard<std::mutex> lock(registeredMutex_);
    if (!accepted) {
        registered_.erase(request.srcModuleId);
        return;
    }
    ModuleEntry entry;
    entry.moduleId = request.srcModuleId;
    entry.registered = true;
    ReadConnectBody(request, entry);
    registered_[request.srcModuleId] = std::move(entry);
}

void BrevaneService::NoteDisconnect(const TagIPCMessageItem& item)
{
    std::lock_guard<std::mutex> lock(registeredMutex_);
    registered_.erase(item.srcModuleId);
}

std::vector<ModuleEntry> BrevaneService::Modules()
{
    std::map<std::int32_t, ModuleEntry> found;
    {
        std::lock_guard<std::mutex> lock(registeredMutex_);
        // Copied so that the probes below run without the lock. Each may take up to 200 ms, about
        // 13 s over 64 silent slots, and NoteAnswer would block connect requests for that long.
        found = registered_;
    }
    for (int slot = 0; slot < kClientSlots; ++slot) {
        const std::int32_t moduleId = ClientModuleId(slot);
        if (EndpointListens(moduleId)) {
            // Creates the entry when the endpoint listens but never registered, so such a module
            // is listed without a name.
            ModuleEntry& entry = found[moduleId];
            entry.moduleId = moduleId;
            entry.connected = true;
        }
    }
    for (auto& [moduleId, entry] : found) {
        // The slots have been probed above, so a registered slot that did not listen is not tried
        // a second time.
        if (!entry.connected && (moduleId < ClientModuleId(0) || moduleId > ClientModuleId(kClientSlots - 1))) {
            entry.connected = EndpointListens(moduleId);
        }
    }
    std::vector<ModuleEntry> list;
    list.reserve(found.size());
    for (auto& [moduleId, entry] : found) {
        list.push_back(std::move(entry));
    }
    return list;
}

void BrevaneService::AcceptCommands(CommandRunner run)
{
    // Written without a lock, which holds only while the command gate is closed: AnswerCommand
    // reads it after seeing commandsOpen_ under gateMutex_.
    runCommand_ = std::move(run);
}

bool BrevaneService::AnswerCommand(TagIPCMessageItem& request, TagIPCMessageItem& reply)
{
    {
        std::unique_lock<std::mutex> lock(gateMutex_);
        gateOpened_.wait(lock, [this] { return commandsOpen_; });
        if (closing_ || !runCommand_) {
            return false;
        }
        // Counted under the same lock as the test of closing_, so either the destructor sees this
        // command and waits, or the command sees closing_ and leaves.
        ++commandsRunning_;
    }
    // Lowers the count on every way out, also when runCommand_ throws; a count left above zero
    // would make the destructor wait forever.
    struct Done {
        BrevaneService& service;
        ~Done()
        {
            {
                std::lock_guard<std::mutex> lock(service.gateMutex_);
                --service.commandsRunning_;
            }
            service.gateOpened_.notify_all();
        }
    } done{*this};
    // Copied by the library once this returns.
    thread_local std::string answer;
    std::string_view line;
    // A request without a body is run as an empty line.
    if (request.data != nullptr && request.dataLen > 0) {
        line = std::string_view(request.data, static_cast<std::size_t>(request.dataLen));
    }
    answer = runCommand_(line);
    reply.dstModuleId = request.srcModuleId;
    reply.srcModuleId = kServiceModuleId;
    reply.msgId = request.msgId;
    reply.syncMsgId = request.syncMsgId;
    reply.dataLen = static_cast<std::int32_t>(answer.size());
    reply.data = answer.data();
    reply.itemFlag = 1;
    return true;
}

bool BrevaneService::Post(std::int32_t dstModuleId, std::int32_t msgId, const std::vector<std::uint8_t>& bytes)
{
    TagIPCMessageItem item;
    item.dstModuleId = dstModuleId;
    item.srcModuleId = kServiceModuleId;
    item.msgId = msgId;
    item.dataLen = static_cast<std::int32_t>(bytes.size());
    // The library only reads the body during the call.
    item.data = bytes.empty() ? nullptr : reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()));
    item.itemFlag = 1;
    return client_->PostIPCMessage(item);
}

void BrevaneService::LogItem(const TagIPCMessageItem& item)
{
    {
        // The wait does not depend on quiet_: a quiet service also holds its connect answers back
        // until the ready line.
        std::unique_lock<std::mutex> lock(gateMutex_);
        gateOpened_.wait(lock, [this] { return gateOpen_; });
    }
    if (!quiet_) {
        out_.Write(ItemLine(ReceivedMessageName(item.msgId), item));
    }
}

bool BrevaneService::AnswerConnect(TagIPCMessageItem& request, TagIPCMessageItem& reply)
{
    // The handler runs on the delivery thread; the commands change the mode on
    // the main thread. The reply's body is copied by the library once this returns.
    thread_local std::vector<std::uint8_t> body;
    {
        std::unique_lock<std::mutex> lock(answerMutex_);
        if (mode_ == AnswerMode::None) {
            // Released before NoteAnswer takes registeredMutex_, so the two mutexes are never held
            // together and need no lock order.
            lock.unlock();
            NoteAnswer(request, {});
            return false;
        }
        body = answerBytes_;
    }
    // Recorded before the reply leaves, so a disconnect sent in response to the answer cannot be
    // overtaken by a late registration.
    NoteAnswer(request, body);
    reply.dstModuleId = request.srcModuleId;
    reply.srcModuleId = kServiceModuleId;
    reply.msgId = request.msgId;
    reply.syncMsgId = request.syncMsgId;
    reply.dataLen = static_cast<std::int32_t>(body.size());
    reply.data = body.empty() ? nullptr : reinterpret_cast<char*>(body.data());
    reply.itemFlag = 1;
    return true;
}

}  // namespace BrevaneService
