// The platform seam for the life of the process around the library: a child
// forked without exec (POSIX), and the unload of the DLL (Windows). Each
// shared object that holds the library's code has one copy of it
// (process_life_posix.cpp, process_life_win32.cpp), with hidden names: on
// POSIX libIPCMessage.so and libVeltrosaSDK.so (the pool word's descriptors
// and the SDK object) each have their own; on Windows the DLL has the IPC
// library's, linked into it.
//
// A child forked without exec inherits copies of the library's objects, but
// none of the threads that used them: a parent thread may have been inside any
// of them, holding any lock. One fork handler per shared object therefore
// settles everything inherited before the child runs on, on the thread that
// forked, in a fixed order:
//   1. every descriptor opened through the table below is closed. Otherwise a
//      child that lives on (a worker forked by the host) would keep its
//      parent's locks, so that a module ID could not be listened on again and
//      a pool slot stayed held after its holder died, and keep connections
//      open, so that peers would never see them close;
//   2. then the steps the layers registered, in the order of ChildStep. They
//      abandon what was inherited: the objects are leaked as they are (never
//      destroyed, joined or detached: glibc hands the parent's thread ids to
//      the child's new threads), and the few process-wide locks and lists the
//      child goes on using are made anew (MakeAnew).
// Objects that are in no list tell by ForkGeneration (or Descriptor::Inherited)
// that they were inherited, when they are next used.
#pragma once

#include <cerrno>
#include <new>
#include <type_traits>
#include <utility>

namespace ProcessLife {

// ---------------------------------------------------------------- fork

// The steps of the fork handler after the descriptors, in this order.
enum class ChildStep {
    AbandonClients,  // the IPC clients (client_core.cpp)
    AbandonThreads,  // the IPC delivery threads (delivery_thread_posix.cpp)
    AbandonSdk,      // the SDK object (VeltrosaSdkImpl.cpp)
    Count
};

// Makes fn the given step, to run once in the child after each later fork of
// this process, and registers the fork handler of this shared object if it is
// not yet. Called before anything is made that the step abandons. False when
// the handler cannot be registered (no memory); a later call tries again. True
// where processes do not fork.
bool RunInForkedChild(ChildStep step, void (*fn)() noexcept) noexcept;

// How many forks this process came out of as the child since this shared
// object registered its fork handler: an object made before a fork tells by it
// that it was inherited, and that its descriptors are closed already. 0 where
// processes do not fork.
unsigned ForkGeneration() noexcept;

// Makes object anew in place, over whatever a thread that is gone left it in
// (a lock held, a list half changed), without destroying the old one, whose
// destructor could wait for such a thread or free what a copy still points to.
// Only where the calling thread is the last of those that used it: a step of
// the fork handler, or a teardown after OtherThreadsEnded.
template <typename T>
void MakeAnew(T& object) noexcept
{
    static_assert(std::is_nothrow_default_constructible<T>::value, "made anew without a way to fail");
    ::new (static_cast<void*>(&object)) T();
}

// ---------------------------------------------------------------- unload

// How the DLL is being unloaded, as its entry point said (Windows; on POSIX
// always None).
enum class Unload {
    None,
    FreeLibrary,  // the loader lock is held: no thread can finish exiting
    ProcessExit,  // the system has already ended every other thread
};
Unload ModuleUnload() noexcept;

// True while the process exits after the system has already ended every other
// thread (Windows: the DLL's teardown at process exit). Such a thread may have
// died holding a lock, so teardown then takes none it cannot get at once.
// Always false on POSIX, where exit() runs with the other threads alive.
inline bool OtherThreadsEnded() noexcept
{
    return ModuleUnload() == Unload::ProcessExit;
}

#if defined(_WIN32)
// Called by the DLL's entry point at DLL_PROCESS_DETACH, before the static
// destructors and atexit functions that tear clients down run. processExit:
// true at process exit, false at FreeLibrary.
void NoteModuleUnload(bool processExit) noexcept;
#else

// ---------------------------------------------------------------- descriptors

// Every descriptor that the library opens is entered in the table of its
// shared object, so that step 1 of the fork handler closes it. No descriptor
// reaches a child before it is entered: each one is made and entered under the
// table's lock, which the fork handler takes before the fork (its prepare step)
// and gives back on both sides of it. A fork thus falls before the descriptor
// exists or after it is entered, never between. Only the call that makes the
// descriptor runs under the lock (socket, accept4, open, eventfd: none of them
// waits for a peer); whatever may wait, such as a connect, comes after it.
// POSIX only: a Windows child inherits no handle that was not made inheritable.

namespace DescriptorTable {
// The pieces of OpenTracked. lock() registers the fork handler on first use
// and is false when it cannot be had (no memory); Enter() is called with the
// lock held and is false when the table is full.
bool Lock() noexcept;
void Unlock() noexcept;
bool Enter(int fd) noexcept;
void Discard(int fd) noexcept;  // closes a descriptor that was never entered
}  // namespace DescriptorTable

// Makes a descriptor with create(), one system call that returns a new
// descriptor with close-on-exec set or -1 with errno, and enters it, all under
// the table's lock. Returns the descriptor, or -1 with errno. A descriptor the
// table cannot take is closed again (EMFILE): it would stay open in a child.
// generation, when given, receives the fork generation it was entered in.
template <typename Create>
int OpenTracked(Create&& create, unsigned* generation = nullptr) noexcept
{
    if (!DescriptorTable::Lock()) {
        errno = ENOMEM;
        return -1;
    }
    int fd = create();
    int code = errno;
    if (fd >= 0 && !DescriptorTable::Enter(fd)) {
        DescriptorTable::Discard(fd);
        fd = -1;
        code = EMFILE;
    }
    if (generation != nullptr) {
        *generation = ForkGeneration();  // a fork waits for the lock held here
    }
    DescriptorTable::Unlock();
    errno = code;
    return fd;
}

// Forgets a descriptor of OpenTracked and closes it, as one step for a fork;
// sets fd to -1. Nothing for -1.
void CloseTracked(int& fd) noexcept;

// A descriptor of the table, owned: closed through the table when the object
// goes, moved but never copied. One inherited across a fork was closed by the
// fork, and its number may name another file by now: it is only forgotten.
class Descriptor {
public:
    Descriptor() noexcept = default;
    ~Descriptor() { Close(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)), generation_(other.generation_) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
            generation_ = other.generation_;
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // As OpenTracked; empty, with errno, when no descriptor was made.
    template <typename Create>
    static Descriptor Open(Create&& create) noexcept
    {
        Descriptor made;
        made.fd_ = OpenTracked(std::forward<Create>(create), &made.generation_);
        return made;
    }

    int Get() const noexcept { return fd_; }
    // Lets the descriptor go, still in the table, to an owner that takes it
    // over with Adopt (a raw number between two owners, no close between).
    int Release() noexcept { return std::exchange(fd_, -1); }
    static Descriptor Adopt(int fd) noexcept
    {
        Descriptor taken;
        taken.fd_ = fd;
        taken.generation_ = ForkGeneration();
        return taken;
    }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Made before a fork this process came out of as the child.
    bool Inherited() const noexcept { return fd_ >= 0 && generation_ != ForkGeneration(); }

    // Closes it (forgets it, if inherited); empty afterwards.
    void Close() noexcept
    {
        if (Inherited()) {
            fd_ = -1;
        }
        CloseTracked(fd_);
    }

private:
    int fd_ = -1;
    unsigned generation_ = 0;
};

#endif

}  // namespace ProcessLife
