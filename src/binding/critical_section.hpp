// The guard under which an object's fields are read as one state.
#pragma once

#include "binding/exit_parking.hpp"

namespace vorelkan::py {

// Holds an object's per-object lock for the guard's lifetime, so that its
// fields (an array's shape, strides, dtype and base) are read as one state.
// With the interpreter lock that state cannot change under us and the guard
// does nothing; a free-threaded interpreter has no such lock, and there other
// threads may run Python code at the same time.
#if defined(Py_GIL_DISABLED)
class CriticalSection {
 public:
  // Waiting for another thread's section detaches this thread, which may be
  // ended on its way back.
  explicit CriticalSection(PyObject* object) { call(PyCriticalSection_Begin, &section_, object); }
  ~CriticalSection() { PyCriticalSection_End(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
  PyCriticalSection section_;
};
#else
class CriticalSection {
 public:
  explicit CriticalSection(PyObject*) noexcept {}
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
};
#endif

}  // namespace vorelkan::py
