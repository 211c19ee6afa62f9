// InterpreterUnlock: the interpreter lock released for a stretch of work that touches no Python
// object, taken back at the end of the scope.
//
// At interpreter exit a thread that asks for the interpreter lock is ended by the interpreter
// from inside that request, by unwinding its stack; unwinding through the end of this scope
// aborts the whole process (a daemon thread still inside a search when the program ends). So the
// module stops threads from asking: an exit handler, run before the interpreter shuts down, sets
// a flag and lets every thread already asking through; from then on a thread coming back parks
// instead, holding nothing of ours, and ends with the process.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

namespace vesk::py {

class InterpreterUnlock {
 public:
  InterpreterUnlock() : state_(PyEval_SaveThread()) {}
  ~InterpreterUnlock();
  InterpreterUnlock(const InterpreterUnlock&) = delete;
  InterpreterUnlock& operator=(const InterpreterUnlock&) = delete;

 private:
  PyThreadState* state_;
};

// Registers the exit handler described above (once, at module initialisation).
void park_returning_threads_at_exit();

}  // namespace vesk::py
