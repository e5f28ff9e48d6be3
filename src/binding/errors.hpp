// How errors cross between the interpreter and this module's C++: a Python
// error taken out of the interpreter (and resumed when it is our own
// InternalFailure), the cast-failure texts, the InternalFailure class, and
// the single boundary at which every entry point turns C++ failures into
// Python errors.
#pragma once

#include <new>
#include <string>

#include "binding/error_helpers.hpp"
#include "core/failure.hpp"

namespace vorelkan::py {

// A pending error taken out of the interpreter.  Every error taken is first
// compared with InternalFailure: one raised by Python code called from here
// (an __index__, say) is resumed as a fresh internal failure instead.
struct TakenError {
  Ref type, value, traceback;
  void restore() noexcept {
    call(PyErr_Restore, type.release(), value.release(), traceback.release());
  }
  bool is(PyObject* exception_type) const noexcept {
    return PyErr_GivenExceptionMatches(type.get(), exception_type) != 0;
  }
};
TakenError take_error();

// "TypeName: message" for an error, as it follows ": " in failure texts.
std::string describe(TakenError& error);
// Takes the pending error and describes it.
std::string describe_pending();

// The cast-failure text for `object` failing a test against `target_type`.
std::string cast_failure_message(PyObject* object, PyObject* target_type);

// The class vorelkan_runtime.InternalFailure, made on first need.
PyObject* internal_failure_type();

// Sets the class, if it has been made, on this interpreter's
// vorelkan_runtime module, for an interpreter that imports the module after
// another interpreter of the process made the class.
void publish_internal_failure_here();

// Raises TypeError with the cast-failure text and unwinds.
[[noreturn]] void throw_cast_failure(PyObject* object, PyObject* target_type);

// Raises the failure's message as InternalFailure (or leaves the error
// that making the class raised).
void raise_internal_failure(const std::string& message);

// Every way out of an entry point passes here: a Python error already set
// stays; our failures become InternalFailure, exhaustion MemoryError.
template <typename Result, typename Body>
Result at_boundary(Result failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const ErrorAlreadySet&) {
    ensure_error_set();
  } catch (const Failure& failure) {
    raise_internal_failure(failure.message());
  } catch (const std::bad_alloc&) {
    call(PyErr_NoMemory);
  } catch (const std::exception& error) {
    raise_internal_failure(error.what());
  } catch (...) {
    raise_internal_failure("an unknown C++ exception reached the module boundary");
  }
  return failed;
}

}  // namespace vorelkan::py
