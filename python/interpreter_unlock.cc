#include "interpreter_unlock.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vesk::py {

namespace {

std::atomic<bool> exiting{false};
// Threads between the check of `exiting` and holding the interpreter lock again.
std::atomic<int> returning{0};

[[noreturn]] void park() {
  for (;;) pause();
}

// The exit handler: runs with the interpreter lock held, before the interpreter shuts down.
void stop_returning_threads() {
  exiting = true;
  PyThreadState* state = PyEval_SaveThread();  // lets the threads already asking through
  while (returning.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(state);
}

}  // namespace

InterpreterUnlock::~InterpreterUnlock() {
  returning.fetch_add(1);
  if (exiting.load()) {
    returning.fetch_sub(1);
    park();
  }
  PyEval_RestoreThread(state_);
  returning.fetch_sub(1);
}

void park_returning_threads_at_exit() {
  nanobind::module_::import_("atexit").attr("register")(
      nanobind::cpp_function(&stop_returning_threads));
}

}  // namespace vesk::py
