// Fork safety of open databases.
//
// A process that forks while another thread is inside a write would hand the child a store lock
// held by a thread that does not exist there, and a store halfway through that write: the
// child's first call would block forever. So a fork waits until every open database is idle:
// the prepare handler takes every store lock exclusively and lets each store finish its
// background merge; afterwards the parent releases the locks and the child, the only thread
// left, makes them anew. The child therefore gets every database as it was between two writes.
// An in-memory database is the child's own and fully usable. A persistent one is read-only in
// the child: its files still belong to the parent, which goes on writing them, so every call of
// the child that would write them (a write, flush, close, compact, optimize, merge_from, a new
// or deleted collection) raises RuntimeError, and text searches skip their flush.
//
// The forking thread holds the interpreter lock while it waits. That cannot deadlock: no thread
// asks for the interpreter lock while it holds a store lock (database.h), and the locks are
// taken in address order, the order any code taking two store locks uses.
#pragma once

namespace vesk::py {

struct VectorDatabaseInner;

// Installs the process's fork handlers; called once, when the module is initialised.
void install_fork_handlers();
// Every live VectorDatabaseInner is registered from construction to destruction.
void register_database(VectorDatabaseInner* inner);
void unregister_database(VectorDatabaseInner* inner);

}  // namespace vesk::py
