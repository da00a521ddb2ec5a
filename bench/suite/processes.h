// Processes of one measurement: forked peers, start gates for many hosts,
// shared result memory, the reference service and a private dbus-daemon.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

// A forked process running body; killed and reaped when this goes away.
class Child {
public:
    explicit Child(const std::function<int()>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Waits for the exit; true for status 0.
    bool join();

private:
    pid_t pid_ = -1;
};

// Many processes block in wait() until open() (a pipe whose writers all close).
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void open();
    void wait();  // in a child

private:
    int fds_[2];
};

// Children say they are ready; the parent waits for a number of them.
class ReadyPipe {
public:
    ReadyPipe();
    ~ReadyPipe();
    ReadyPipe(const ReadyPipe&) = delete;
    ReadyPipe& operator=(const ReadyPipe&) = delete;
    void signal();         // in a child
    bool await(int count);  // in the parent

private:
    int fds_[2];
};

// Doubles shared by the parent and every child forked after this.
class SharedDoubles {
public:
    explicit SharedDoubles(std::size_t count);
    ~SharedDoubles();
    SharedDoubles(const SharedDoubles&) = delete;
    SharedDoubles& operator=(const SharedDoubles&) = delete;
    double* data() { return data_; }
    std::vector<double> copy() const { return std::vector<double>(data_, data_ + count_); }

private:
    double* data_;
    std::size_t count_;
};

// A private directory, made the runtime directory of the endpoints, removed
// by the process that made it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    pid_t owner_;
};

// brevane-service --quiet from the bench's own directory, started up.
class ServiceProcess {
public:
    ServiceProcess();
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

private:
    pid_t pid_ = -1;
    int toService_ = -1;
    std::FILE* fromService_ = nullptr;
};

// A dbus-daemon with its own configuration and socket in dir.
class DbusDaemon {
public:
    explicit DbusDaemon(const std::string& dir);
    ~DbusDaemon();
    DbusDaemon(const DbusDaemon&) = delete;
    DbusDaemon& operator=(const DbusDaemon&) = delete;
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Forks `hosts` processes that each run body(group, index) once the setup gate
// opens; body calls group.ready() and group.waitGo() itself.
class HostGroup {
public:
    HostGroup(int hosts, const std::function<int(HostGroup& group, int index)>& body);
    ~HostGroup();
    HostGroup(const HostGroup&) = delete;
    HostGroup& operator=(const HostGroup&) = delete;

    // In a host.
    void ready() { ready_->signal(); }
    void waitGo() { go_->wait(); }

    // In the parent: let them set up, wait until all are ready, start them.
    bool start();
    // True when every host exited with 0.
    bool join();

private:
    int hosts_;
    std::unique_ptr<Gate> setup_;
    std::unique_ptr<Gate> go_;
    std::unique_ptr<ReadyPipe> ready_;
    std::vector<pid_t> pids_;
};

std::string binDirectory();
void fail(const std::string& what);  // throws std::runtime_error with errno text

}  // namespace bench
