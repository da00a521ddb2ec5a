/*
 * Starts, synchronises and cleans up the processes of a run. Child and HostGroup fork copies of
 * the caller, while ServiceProcess and DbusDaemon spawn other programs and wait in their
 * constructors until those answer. Pipes do the signalling: a Gate releases its waiters by end of
 * file, and a ReadyPipe counts one byte per host. Destructors end and reap what is still running,
 * so an object must live as long as its process is needed.
 */
#include "processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

// Reads errno, so it must be called right after the failed call.
void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Follows the link to the running program, so the result does not depend on the working directory.
std::string binDirectory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

Child::Child(const std::function<int()>& body)
{
    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork");
    }
    // The child never returns into the caller's code: body's result becomes the exit status, and
    // an exception leaves it at 1. As _exit flushes nothing, the streams are flushed first.
    if (pid_ == 0) {
        int status = 1;
        try {
            status = body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "peer: %s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
}

Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

bool Child::join()
{
    int status = 0;
    const bool exited = ::waitpid(pid_, &status, 0) == pid_;
    // The pid may be reused once reaped; -1 keeps the destructor from killing whoever has it next.
    pid_ = -1;
    return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Gate::Gate()
{
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
        fail("pipe");
    }
}

Gate::~Gate()
{
    for (int fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// No byte is ever written. Closing the last write end gives every waiter end of file at once, so
// the gate can't be shut again.
void Gate::open()
{
    ::close(fds_[1]);
    fds_[1] = -1;
}

// A process must drop its own write end first, or its read would never see end of file. The same
// holds for any other process with a copy.
void Gate::wait()
{
    open();  // this process's copy of the write end
    char byte;
    while (::read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

ReadyPipe::ReadyPipe()
{
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
        fail("pipe");
    }
}

ReadyPipe::~ReadyPipe()
{
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void ReadyPipe::signal()
{
    (void)!::write(fds_[1], "r", 1);
}

bool ReadyPipe::await(int count)
{
    char bytes[256];
    while (count > 0) {
        // Never asks for more than is still missing. For 64 hosts, one read may return 10 bytes
        // and the next the other 54.
        const ssize_t n = ::read(fds_[0], bytes, std::min<std::size_t>(sizeof bytes, static_cast<std::size_t>(count)));
        if (n <= 0) {
            return false;
        }
        count -= static_cast<int>(n);
    }
    return true;
}

SharedDoubles::SharedDoubles(std::size_t count) : count_(count)
{
    // A shared anonymous mapping stays common to parent and children after a fork, so it must be
    // made before the hosts that write to it. The size is at least one element because mmap
    // refuses a length of zero.
    void* memory = ::mmap(nullptr, std::max<std::size_t>(count, 1) * sizeof(double), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        fail("mmap");
    }
    data_ = static_cast<double*>(memory);
    std::fill(data_, data_ + count_, -1.0);  // a sample never written reads as missing
}

SharedDoubles::~SharedDoubles()
{
    ::munmap(data_, std::max<std::size_t>(count_, 1) * sizeof(double));
}

TempDir::TempDir() : owner_(::getpid())
{
    // On tmpfs, as a session's XDG_RUNTIME_DIR (/run/user/UID) is. Here / is
    // ext4 without a journal, where each new inode (every bind of a socket
    // path) first skips the inodes deleted in its group over the last ~30 s:
    // the cycles' binds then cost whatever earlier runs deleted, up to 1 ms.
    char shm[] = "/dev/shm/veltrosa-bench-XXXXXX";
    char tmp[] = "/tmp/veltrosa-bench-XXXXXX";
    char* made = ::mkdtemp(shm);
    if (made == nullptr) {
        made = ::mkdtemp(tmp);
    }
    if (made == nullptr) {
        fail("mkdtemp");
    }
    path_ = made;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

TempDir::~TempDir()
{
    // Forked children carry a copy of this object; only the process that made the directory may
    // remove it.
    if (::getpid() == owner_) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

namespace {

// Starts a program from PATH or by its path, with the given descriptors as stdin and stdout; a
// negative stdinFd leaves stdin as inherited. The dup2 copies lose the close-on-exec flag, so they
// survive while the originals are closed.
pid_t spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd, bool quietErrors = false)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quietErrors) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawnp returns its error code instead of setting errno, which fail() reads.
        errno = spawned;
        fail("spawn " + args[0]);
    }
    return pid;
}

bool readLine(std::FILE* from, const char* needle)
{
    char line[512];
    return std::fgets(line, sizeof line, from) != nullptr && std::strstr(line, needle) != nullptr;
}

}  // namespace

ServiceProcess::ServiceProcess()
{
    int input[2];
    int output[2];
    // Without O_CLOEXEC the service would inherit the write end of its own input and never see the
    // end of it.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    pid_ = spawn({binDirectory() + "/brevane-service", "--quiet"}, input[0], output[1]);
    ::close(input[0]);
    ::close(output[1]);
    toService_ = input[1];
    fromService_ = ::fdopen(output[0], "r");
    // Its first line says it listens; the answer to ping, that its start-up notices are out.
    if (!readLine(fromService_, "\"ready\"") || ::write(toService_, "ping\n", 5) != 5 ||
        !readLine(fromService_, "\"done\"")) {
        throw std::runtime_error("brevane-service did not start");
    }
}

ServiceProcess::~ServiceProcess()
{
    ::close(toService_);  // end of input stops it
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Closed only after the wait, so the service can still write while it shuts down.
    std::fclose(fromService_);
}

DbusDaemon::DbusDaemon(const std::string& dir)
{
    // The config and the socket both lie in dir, which must already exist and outlast the daemon.
    const std::string config = dir + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << dir
                          << "/bus</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
                             "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
                             "  <limit name=\"max_message_size\">67108864</limit>\n"
                             "  <limit name=\"max_completed_connections\">4096</limit>\n"
                             "  <limit name=\"max_incomplete_connections\">4096</limit>\n"
                             "  <limit name=\"max_connections_per_user\">4096</limit>\n"
                             "  <limit name=\"max_pending_service_starts\">4096</limit>\n"
                             "  <limit name=\"max_replies_per_connection\">100000</limit>\n"
                             "</busconfig>\n";
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    // Its one complaint as an unprivileged-looking daemon (the fd limit) is noise here.
    pid_ = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"}, -1,
                 output[1], true);
    ::close(output[1]);
    std::FILE* from = ::fdopen(output[0], "r");
    char line[512];
    // Blocks until the daemon prints its address; end of file here means it exited first.
    if (std::fgets(line, sizeof line, from) == nullptr) {
        std::fclose(from);
        throw std::runtime_error("dbus-daemon did not start");
    }
    std::fclose(from);
    address_ = line;
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
        address_.pop_back();
    }
}

DbusDaemon::~DbusDaemon()
{
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
}

HostGroup::HostGroup(int hosts, const std::function<int(HostGroup& group, int index)>& body)
    : hosts_(hosts), setup_(new Gate), go_(new Gate), ready_(new ReadyPipe)
{
    for (int index = 0; index < hosts; ++index) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            fail("fork");
        }
        if (pid == 0) {
            int status = 1;
            try {
                // Holds each host until start(), so no body runs while others are still being
                // forked.
                setup_->wait();
                status = body(*this, index);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "host %d: %s\n", index, error.what());
            }
            // std::exit does not unwind the stack, so an automatic HostGroup is not destroyed in
            // the host, where its copy of pids_ would have it kill the hosts forked earlier.
            std::fflush(nullptr);
            std::exit(status);  // the library's teardown at unload runs, as in a host
        }
        pids_.push_back(pid);
    }
}

HostGroup::~HostGroup()
{
    for (pid_t pid : pids_) {
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
    }
}

// Lets the bodies run, waits until every host has called ready(), then opens the second gate, so
// that the timed parts begin together.
bool HostGroup::start()
{
    setup_->open();
    if (!ready_->await(hosts_)) {
        return false;
    }
    go_->open();
    return true;
}

bool HostGroup::join()
{
    bool allPassed = true;
    for (pid_t pid : pids_) {
        int status = 0;
        // waitpid stands first in the condition, so every host is reaped even after one has
        // failed.
        allPassed = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && allPassed;
    }
    // Leaves the destructor nothing to kill, as these pids are free for reuse.
    pids_.clear();
    return allPassed;
}

}  // namespace bench
