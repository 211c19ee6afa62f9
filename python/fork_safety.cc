#include "fork_safety.h"

#include <pthread.h>

#include <functional>
#include <mutex>
#include <set>

#include "database.h"
#include "errors.h"

namespace vesk::py {

namespace {

struct Registry {
  std::mutex mutex;
  // Ordered by address: the order in which the prepare handler locks them.
  std::set<VectorDatabaseInner*, std::less<>> databases;
};

// Never destroyed: a database may be dropped, and a fork may happen, during interpreter exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

void before_fork() {
  Registry& r = registry();
  r.mutex.lock();
  for (VectorDatabaseInner* inner : r.databases) {
    inner->lock.lock();
    inner->store.finish_background_merge();
  }
}

void after_fork_in_parent() {
  Registry& r = registry();
  for (VectorDatabaseInner* inner : r.databases) inner->lock.unlock();
  r.mutex.unlock();
}

// The locks record the parent's threads as owners; the child's only thread makes them anew.
// The files go on belonging to the parent.
void after_fork_in_child() {
  Registry& r = registry();
  for (VectorDatabaseInner* inner : r.databases) {
    inner->lock.reset_in_child();
    inner->store.leave_files_to_parent();
  }
  new (&r.mutex) std::mutex();
}

}  // namespace

void install_fork_handlers() {
  pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}

void register_database(VectorDatabaseInner* inner) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  r.databases.insert(inner);
}

void unregister_database(VectorDatabaseInner* inner) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  r.databases.erase(inner);
}

void VectorDatabase::refuse_in_forked_child() const {
  unwrap(inner->store.check_files_writable());
}

VectorDatabaseInner::VectorDatabaseInner(VectorStore store) : store(std::move(store)) {
  register_database(this);
}

VectorDatabaseInner::~VectorDatabaseInner() { unregister_database(this); }

}  // namespace vesk::py
