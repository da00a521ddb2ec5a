#include "process_life.h"

#include <atomic>
#include <cstddef>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

namespace ProcessLife {
namespace {

// The entered descriptors, packed at the front: a close moves the last one
// into its place. Fixed, so that nothing is allocated under the lock, and
// searched from the front: a process holds a few dozen of ours, not thousands.
constexpr std::size_t kCapacity = 4096;

struct Table {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int descriptors[kCapacity] = {};
    std::size_t count = 0;
};

Table table;
std::atomic<unsigned> forksSeen{0};

// Constant-initialised: a step may be registered before any constructor ran.
std::atomic<void (*)() noexcept> steps[static_cast<std::size_t>(ChildStep::Count)] = {};

// Registration, tried again after a failure.
std::atomic<bool> registered{false};
std::mutex registering;

void BeforeFork() noexcept
{
    (void)::pthread_mutex_lock(&table.mutex);
}

void AfterForkInParent() noexcept
{
    (void)::pthread_mutex_unlock(&table.mutex);
}

void AfterForkInChild() noexcept
{
    // The forking thread holds the table's lock here, so the table is as it
    // was at the fork, with every descriptor entered that the child has.
    for (std::size_t i = 0; i < table.count; ++i) {
        ::close(table.descriptors[i]);
    }
    table.count = 0;
    forksSeen.fetch_add(1, std::memory_order_relaxed);
    (void)::pthread_mutex_unlock(&table.mutex);

    // A parent thread may have been registering: this handler runs, so that
    // registration is done.
    MakeAnew(registering);
    registered.store(true, std::memory_order_relaxed);

    for (auto& step : steps) {
        if (void (*fn)() noexcept = step.load(std::memory_order_acquire)) {
            fn();
        }
    }
}

// Never called with the table's lock held: pthread_atfork waits for a fork
// that is running its prepare steps, and ours waits for the lock.
bool HandlerRegistered() noexcept
{
    if (registered.load(std::memory_order_acquire)) {
        return true;
    }
    const std::lock_guard<std::mutex> lock(registering);
    // glibc ties the handler to this shared object and drops it at dlclose.
    if (!registered.load(std::memory_order_relaxed) &&
        ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0) {
        registered.store(true, std::memory_order_release);
    }
    return registered.load(std::memory_order_relaxed);
}

}  // namespace

bool RunInForkedChild(ChildStep step, void (*fn)() noexcept) noexcept
{
    steps[static_cast<std::size_t>(step)].store(fn, std::memory_order_release);
    return HandlerRegistered();
}

unsigned ForkGeneration() noexcept
{
    return forksSeen.load(std::memory_order_relaxed);
}

Unload ModuleUnload() noexcept
{
    return Unload::None;  // a shared object has no say in how it unloads
}

namespace DescriptorTable {

bool Lock() noexcept
{
    if (!HandlerRegistered()) {
        return false;
    }
    (void)::pthread_mutex_lock(&table.mutex);
    return true;
}

void Unlock() noexcept
{
    (void)::pthread_mutex_unlock(&table.mutex);
}

bool Enter(int fd) noexcept
{
    if (table.count == kCapacity) {
        return false;
    }
    table.descriptors[table.count++] = fd;
    return true;
}

void Discard(int fd) noexcept
{
    ::close(fd);
}

}  // namespace DescriptorTable

void CloseTracked(int& fd) noexcept
{
    if (fd < 0) {
        return;
    }
    const bool locked = DescriptorTable::Lock();
    if (locked) {
        for (std::size_t i = 0; i < table.count; ++i) {
            if (table.descriptors[i] == fd) {
                table.descriptors[i] = table.descriptors[--table.count];
                break;
            }
        }
    }
    // Closed under the lock too: forgotten but open, it would reach a child
    // forked now untracked; closed but not forgotten, such a child would
    // close whatever took its number meanwhile.
    ::close(fd);
    if (locked) {
        DescriptorTable::Unlock();
    }
    fd = -1;
}

}  // namespace ProcessLife
