// A child forked without exec inherits copies of the library's objects, but
// none of the threads that used them: a parent thread may have been inside any
// of them, holding any lock. One fork handler therefore abandons everything
// inherited at the fork, before the child runs on: the objects are leaked as
// they are (never destroyed, joined or detached: glibc hands the parent's
// thread ids to the child's new threads), and the few process-wide locks and
// lists the child goes on using are made anew. The descriptors are closed by
// the descriptor table's own handler (descriptor_table.h). Nothing else in the
// library needs to know whether it runs in such a child.
#pragma once

namespace ipcmsg {

// Registers the handler; the first call does, later ones cost a load. Called
// before anything is created that a child could inherit.
void installForkHandler() noexcept;

// The handler's steps, in this order, in the child only (POSIX):
void abandonInheritedClients() noexcept;  // client_core.cpp
void abandonInheritedThreads() noexcept;  // delivery_thread_posix.cpp

}  // namespace ipcmsg
