// A process's proportional set size: its private pages and its share of each
// page it maps with others, so that a region two processes map counts once
// over both of them.
#pragma once

namespace bench {

// This process's PSS in MiB from /proc/self/smaps_rollup, less its share of
// file-backed pages (Pss_File, where the kernel gives it): the code of a
// library that first runs is the process's, not a connection's; heap, stacks
// and shared memory stay in. Negative when it cannot be read. Allocates
// nothing, so that reading it moves it no further than a stack page.
double ownPssMiB();

}  // namespace bench
