// How a forked test child ends: _exit, so that it runs none of the parent's
// atexit handlers or static destructors. _exit also skips gcov's dump of the
// coverage counters, so in a coverage build (scripts/coverage.sh) the child
// writes them first; otherwise the code that only children run would count as
// never reached.
//
// Every instrumented object of the process (the test executable and each
// shared library, libVeltrosaSDK.so and libIPCMessage.so when they are
// loaded) holds its own copy of gcov's runtime with its own counters, and the
// libraries export none of it (their version scripts and visibility keep it
// local). __gcov_dump would write only the executable's, so each object's own
// __gcov_dump_one is found in its symbol table and called with its own root.
#ifndef VELTROSA_TESTS_SUPPORT_CHILD_EXIT_H
#define VELTROSA_TESTS_SUPPORT_CHILD_EXIT_H

#include <unistd.h>

#if defined(VELTROSA_COVERAGE_DUMP)
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#endif

namespace TestSupport {

#if defined(VELTROSA_COVERAGE_DUMP)
namespace coverage {

// Calls __gcov_dump_one(&__gcov_root) of the object loaded at `bias` from `path`.
inline void DumpObject(const char* path, ElfW(Addr) bias)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    void* image = ::fstat(fd, &info) == 0 ? ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                          : MAP_FAILED;
    ::close(fd);
    if (image == MAP_FAILED) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(image);
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
    ElfW(Addr) dumpOne = 0;
    ElfW(Addr) root = 0;
    for (int s = 0; s < header->e_shnum; ++s) {
        if (sections[s].sh_type != SHT_SYMTAB) {
            continue;
        }
        const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(bytes + sections[s].sh_offset);
        const char* names = reinterpret_cast<const char*>(bytes + sections[sections[s].sh_link].sh_offset);
        const size_t count = sections[s].sh_size / sizeof(ElfW(Sym));
        for (size_t i = 0; i < count; ++i) {
            const char* name = names + symbols[i].st_name;
            if (std::strcmp(name, "__gcov_dump_one") == 0) {
                dumpOne = symbols[i].st_value;
            } else if (std::strcmp(name, "__gcov_root") == 0) {
                root = symbols[i].st_value;
            }
        }
    }
    ::munmap(image, static_cast<size_t>(info.st_size));
    if (dumpOne != 0 && root != 0) {
        reinterpret_cast<void (*)(void*)>(bias + dumpOne)(reinterpret_cast<void*>(bias + root));
    }
}

inline int DumpEach(struct dl_phdr_info* object, size_t, void*)
{
    const char* path = object->dlpi_name;
    if (path == nullptr || path[0] == '\0') {
        path = "/proc/self/exe";  // the executable itself
    }
    DumpObject(path, object->dlpi_addr);
    return 0;
}

}  // namespace coverage
#endif

[[noreturn]] inline void ExitChild(int status)
{
#if defined(VELTROSA_COVERAGE_DUMP)
    ::dl_iterate_phdr(&coverage::DumpEach, nullptr);
#endif
    ::_exit(status);
}

}  // namespace TestSupport

#endif  // VELTROSA_TESTS_SUPPORT_CHILD_EXIT_H
