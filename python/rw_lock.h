// RwLock: the reader-writer lock around a database's store.
//
// Writer-preferring: once a writer waits, new readers queue behind it, so a stream of
// overlapping searches cannot starve writes (the default shared mutex lets readers overtake).
// Satisfies the SharedMutex requirements, for std::shared_lock and std::unique_lock.
#pragma once

#include <pthread.h>

namespace vesk::py {

class RwLock {
 public:
  RwLock() { init(); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  ~RwLock() { pthread_rwlock_destroy(&lock_); }

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

  // Makes the lock anew, unlocked, whatever its state. Only for the single thread of a forked
  // child, whose copy may be held by threads that do not exist there.
  void reset_in_child() { init(); }

 private:
  void init() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }

  pthread_rwlock_t lock_;
};

}  // namespace vesk::py
