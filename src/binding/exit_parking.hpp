// Calls into the interpreter that leave the process standing when the
// interpreter ends the calling thread.  While the interpreter is being
// finalised, a thread other than the main one that wants the interpreter
// lock back (Python code it runs lets the lock go now and then, and so does
// waiting for it) is ended by the interpreter with pthread_exit.  On glibc
// that unwinds the thread's stack.  The unwinding must not reach this
// module's frames: their unwind tables are read by the copy of the unwinder
// linked into the module, which the unwinder driving a thread's exit does not
// initialise (the process aborts); a frame that may not throw ends the
// process too; and our destructors would touch Python objects without the
// lock while the main thread tears them down.
//
// So every interpreter call that can run Python code goes through call():
// anything that may allocate an object (a collection runs finalisers), drop
// a reference (a __del__), set an error, look up an attribute, convert, wait
// for the lock or, on a free-threaded interpreter, for an object's lock.
// call() makes the call with a cleanup handler registered in its own frame.
// glibc's unwinder asks its stop function about each frame before that
// frame's own unwind tables, and the stop function runs the handlers that
// lie in frames being left: the handler parks the thread for good before the
// unwinding reaches any frame of ours, as if it waited for the lock for
// ever, and the process exits around it.  Nothing of ours lies between the
// handler's frame and the interpreter's, so this holds wherever in the
// module the call is made.  tests/test_parked_calls.py keeps direct calls
// out of the binding, apart from the few that can run no Python code.
//
// From CPython 3.14 on, the interpreter parks such threads itself instead of
// ending them.  Once 3.14 is the oldest supported version, this file can
// go, with call() becoming the plain call at each place.
#pragma once

#include <type_traits>

#include "binding/python.hpp"

namespace vorelkan::py {

// Runs body(context) with the parking handler registered.  `body` must have
// nothing to unwind (no destructors), as it lies between the handler and
// the interpreter.  Elsewhere than on glibc, pthread_exit does not unwind
// C++ frames and this is a plain call.
void run_parked_on_exit(void (*body)(void*), void* context);

namespace detail {
template <typename Body>
void run_body(void* body) {
  (*static_cast<Body*>(body))();
}
}  // namespace detail

// Runs `body()` parked; the body is a lambda that captures by reference and
// makes its calls with nothing to destroy afterwards.
template <typename Body>
void parked_on_exit(Body& body) {
  static_assert(std::is_trivially_destructible_v<Body>, "a parked body has nothing to unwind");
  run_parked_on_exit(&detail::run_body<Body>, &body);
}

// function(arguments...), parked: the one way this module calls into the
// interpreter, NumPy or another module's registry.
template <typename Function, typename... Arguments>
auto call(Function function, Arguments... arguments) {
  static_assert(std::is_pointer_v<Function> && std::is_function_v<std::remove_pointer_t<Function>>,
                "call() takes the function itself");
  static_assert((std::is_trivially_destructible_v<Arguments> && ...),
                "arguments are passed as plain values, with nothing to unwind");
  using Result = decltype(function(arguments...));
  if constexpr (std::is_void_v<Result>) {
    auto body = [&] { function(arguments...); };
    parked_on_exit(body);
  } else {
    Result result{};
    auto body = [&] { result = function(arguments...); };
    parked_on_exit(body);
    return result;
  }
}

// Drops a reference (null is allowed); the object's finaliser may run.
void drop_last(PyObject* object);
inline void decref(PyObject* object) {
  if (object == nullptr) return;
#if !defined(Py_GIL_DISABLED)
  // With the interpreter lock held nobody else drops references meanwhile,
  // so a reference that is not the last one frees nothing and runs no code.
  if (Py_REFCNT(object) > 1) {
    Py_DECREF(object);
    return;
  }
#endif
  drop_last(object);
}

}  // namespace vorelkan::py
