// Objects that own threads and connections must not act in a child forked from
// the process that created them: the threads do not exist there, and the
// connections are shared with the parent, whose frames would interleave with
// the child's.
#pragma once

namespace ipcmsg {

// A number that changes in a forked child and stays constant otherwise (always
// 0 where processes cannot fork). Record it at creation; compare before acting.
unsigned forkGeneration() noexcept;

}  // namespace ipcmsg
