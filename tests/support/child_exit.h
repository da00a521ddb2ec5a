// How a forked test child ends: _exit, so that it runs none of the parent's
// atexit handlers or static destructors. _exit also skips gcov's dump of the
// coverage counters, so in a coverage build (scripts/coverage.sh) the child
// writes them first; otherwise the code that only children run would count as
// never reached.
#ifndef VELTROSA_TESTS_SUPPORT_CHILD_EXIT_H
#define VELTROSA_TESTS_SUPPORT_CHILD_EXIT_H

#include <unistd.h>

#if defined(VELTROSA_COVERAGE_DUMP)
extern "C" void __gcov_dump(void);  // NOLINT(bugprone-reserved-identifier): libgcov's name
#endif

namespace testsupport {

[[noreturn]] inline void ExitChild(int status)
{
#if defined(VELTROSA_COVERAGE_DUMP)
    __gcov_dump();
#endif
    ::_exit(status);
}

}  // namespace testsupport

#endif  // VELTROSA_TESTS_SUPPORT_CHILD_EXIT_H
