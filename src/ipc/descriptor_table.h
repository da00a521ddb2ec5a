// Every descriptor that the library opens, entered in one table of its shared
// object (the IPC library's for its endpoints and connections, the SDK's for
// the pool word), and closed in a child forked without exec at the fork
// itself. Otherwise a child that lives on (a worker forked by the host) would
// keep its parent's locks, so that a module ID could not be listened on again
// and a pool slot stayed held after its holder died, and keep connections
// open, so that peers would never see them close. The objects that held them
// are abandoned in the child and never close them again.
//
// No descriptor reaches a child before it is entered: each one is made and
// entered under the table's lock, which the fork handler takes before the
// fork (its prepare step) and gives back on both sides of it. A fork thus
// falls before the descriptor exists or after it is entered, never between.
// Only the call that makes the descriptor runs under the lock (socket,
// accept4, open, eventfd: none of them waits for a peer); whatever may wait,
// such as a connect, comes after it. POSIX only: a Windows child inherits no
// handle that was not made inheritable.
#pragma once

#include <cerrno>

namespace ipcmsg {

namespace descriptor_table {
// The pieces of openTracked. lock() installs the fork handler on first use and
// is false when it cannot be had (no memory); enter() is called with the lock
// held and is false when the table is full.
bool lock() noexcept;
void unlock() noexcept;
bool enter(int fd) noexcept;
void discard(int fd) noexcept;  // closes a descriptor that was never entered
}  // namespace descriptor_table

// Makes a descriptor with create(), one system call that returns a new
// descriptor with close-on-exec set or -1 with errno, and enters it, all under
// the table's lock. Returns the descriptor, or -1 with errno. A descriptor the
// table cannot take is closed again (EMFILE): it would stay open in a child.
template <typename Create>
int openTracked(Create&& create) noexcept
{
    if (!descriptor_table::lock()) {
        errno = ENOMEM;
        return -1;
    }
    int fd = create();
    int code = errno;
    if (fd >= 0 && !descriptor_table::enter(fd)) {
        descriptor_table::discard(fd);
        fd = -1;
        code = EMFILE;
    }
    descriptor_table::unlock();
    errno = code;
    return fd;
}

// Forgets a descriptor of openTracked and closes it, as one step for a fork;
// sets fd to -1. Nothing for -1.
void closeTracked(int& fd) noexcept;

// How many forks this process came out of as the child since the table was
// first used: an object made before a fork tells by it that it was inherited,
// and that its descriptor is closed already.
unsigned forkGeneration() noexcept;

}  // namespace ipcmsg
