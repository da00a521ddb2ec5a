// Test helper: collects the items a client's handler receives, with their bytes.
#pragma once

#include "IPCMessage.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace IPCTest {

struct Received {
    TagIPCMessageItem fields;  // data as the handler saw it (null or not)
    std::string bytes;
    int afterBody = -1;  // the byte the library puts after a body; -1 without one
};

class Inbox {
public:
    IPCMessageClient::Handler Handler()
    {
        return [this](TagIPCMessageItem& item) { Push(item); };
    }

    void Push(const TagIPCMessageItem& item)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Received received{item, item.dataLen > 0 ? std::string(item.data, static_cast<std::size_t>(item.dataLen)) : "",
                          item.dataLen > 0 ? static_cast<unsigned char>(item.data[item.dataLen]) : -1};
        items_.push_back(received);
        ++count_;
        arrived_.notify_all();
    }

    std::optional<Received> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [this] { return !items_.empty(); })) {
            return std::nullopt;
        }
        Received first = items_.front();
        items_.pop_front();
        return first;
    }

    int Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Received> items_;
    int count_ = 0;
};

}  // namespace IPCTest
