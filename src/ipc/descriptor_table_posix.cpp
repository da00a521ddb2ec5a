#include "descriptor_table.h"

#include <atomic>
#include <cstddef>

#include <pthread.h>
#include <unistd.h>

namespace ipcmsg {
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

void lockForFork() noexcept
{
    (void)::pthread_mutex_lock(&table.mutex);
}

void unlockInParent() noexcept
{
    (void)::pthread_mutex_unlock(&table.mutex);
}

// The forking thread holds the lock here, so the table is as it was at the
// fork, with every descriptor entered that the child has.
void closeInChild() noexcept
{
    for (std::size_t i = 0; i < table.count; ++i) {
        ::close(table.descriptors[i]);
    }
    table.count = 0;
    forksSeen.fetch_add(1, std::memory_order_relaxed);
    (void)::pthread_mutex_unlock(&table.mutex);
}

// Never called with the lock held: pthread_atfork waits for a fork that is
// running its prepare steps, and ours waits for the lock.
bool forkHandlerInstalled() noexcept
{
    // glibc ties the handlers to this shared object and drops them at dlclose.
    static const bool installed = ::pthread_atfork(&lockForFork, &unlockInParent, &closeInChild) == 0;
    return installed;
}

}  // namespace

namespace descriptor_table {

bool lock() noexcept
{
    if (!forkHandlerInstalled()) {
        return false;
    }
    (void)::pthread_mutex_lock(&table.mutex);
    return true;
}

void unlock() noexcept
{
    (void)::pthread_mutex_unlock(&table.mutex);
}

bool enter(int fd) noexcept
{
    if (table.count == kCapacity) {
        return false;
    }
    table.descriptors[table.count++] = fd;
    return true;
}

void discard(int fd) noexcept
{
    ::close(fd);
}

}  // namespace descriptor_table

void closeTracked(int& fd) noexcept
{
    if (fd < 0) {
        return;
    }
    const bool locked = descriptor_table::lock();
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
        descriptor_table::unlock();
    }
    fd = -1;
}

unsigned forkGeneration() noexcept
{
    return forksSeen.load(std::memory_order_relaxed);
}

}  // namespace ipcmsg
