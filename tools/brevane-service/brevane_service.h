// The reference Brevane service: listens as the service module, logs every
// item it receives, answers connect requests as told and posts texts and
// connect notices to client modules.
#pragma once

#include "json_lines.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class IPCMessageClient;
struct TagIPCMessageItem;

namespace BrevaneService {

class BrevaneService {
public:
    // Listens as the service module. Throws std::system_error when it cannot,
    // e.g. because another service already runs.
    BrevaneService(JsonLineWriter& out, bool quiet, std::uint8_t answer);
    ~BrevaneService();  // stops delivery; no item line is printed after it returns
    BrevaneService(const BrevaneService&) = delete;
    BrevaneService& operator=(const BrevaneService&) = delete;

    // Prints the ready line, then lets the item lines through (an item that
    // came in before waits for it), then posts the start-up notices.
    void AnnounceReady();

    // MSG_BREVANE_SERVER_INFO_MSG to moduleId + 1 with these bytes. False when
    // no client listens there or the post fails.
    bool SendText(std::int32_t moduleId, const std::vector<std::uint8_t>& bytes);
    // MSG_BREVANE_SERVER_CONNECT_MSG to moduleId + 2.
    bool Notify(std::int32_t moduleId);
    // The connect notice to every client module that listens; how many it reached.
    int NotifyAll();

    // How the following connect requests are answered.
    void AnswerWith(std::uint8_t answer);
    void AnswerNone();
    void ReplyWith(std::vector<std::uint8_t> bytes);

    // Every client module whose endpoint takes a connection now, and every
    // module registered (an accepted handshake, no disconnect since), in the
    // order of their IDs.
    std::vector<ModuleEntry> Modules();

    // Answers the command requests of brevane-service --command with what
    // run returns for the line, called on the delivery thread. Set it before
    // AnnounceReady: a request waits until that has posted its notices, as
    // the commands of standard input do.
    using CommandRunner = std::function<std::string(std::string_view line)>;
    void AcceptCommands(CommandRunner run);

private:
    enum class AnswerMode { Byte, None, Bytes };

    bool Post(std::int32_t dstModuleId, std::int32_t msgId, const std::vector<std::uint8_t>& bytes);
    void LogItem(const TagIPCMessageItem& item);
    bool AnswerConnect(TagIPCMessageItem& request, TagIPCMessageItem& reply);
    void NoteAnswer(const TagIPCMessageItem& request, const std::vector<std::uint8_t>& answer);
    void NoteDisconnect(const TagIPCMessageItem& item);

    void OpenGate();
    void OpenCommands();
    bool AnswerCommand(TagIPCMessageItem& request, TagIPCMessageItem& reply);

    JsonLineWriter& out_;
    const bool quiet_;
    std::mutex gateMutex_;  // holds item lines back until the ready line is out
    std::condition_variable gateOpened_;
    bool gateOpen_ = false;
    bool commandsOpen_ = false;  // the start-up notices are out; under gateMutex_
    bool closing_ = false;       // the destructor runs: commands go unanswered; under gateMutex_
    int commandsRunning_ = 0;    // the destructor waits for them; under gateMutex_
    CommandRunner runCommand_;   // set before AnnounceReady
    std::mutex answerMutex_;
    AnswerMode mode_ = AnswerMode::Byte;
    std::vector<std::uint8_t> answerBytes_;  // one byte in Byte mode
    std::mutex registeredMutex_;
    std::map<std::int32_t, ModuleEntry> registered_;
    std::unique_ptr<IPCMessageClient> client_;  // last: its handlers use the fields above
};

}  // namespace BrevaneService
