// Helpers for the interpreter's pending error: the exception that unwinds
// while one is set, result checks, and the texts of objects that error
// messages quote.
#pragma once

#include <string>

#include "binding/owning_ref.hpp"

namespace vorelkan::py {

// Thrown to unwind to the entry point while the interpreter's error
// indicator holds the error the caller is to see.
struct ErrorAlreadySet {};

// For an interpreter call that reported failure: a SystemError when the
// callee set no error.
void ensure_error_set();

// The same, then unwinds.
[[noreturn]] void throw_pending();

// Result check for calls returning a new reference.
inline Ref checked(PyObject* result) {
  if (result == nullptr) throw_pending();
  return Ref::steal(result);
}

// str() of an object as UTF-8; false (with the error cleared) on failure.
bool str_of(PyObject* object, std::string& out);

// __qualname__ of a type; false (with the error cleared) when it is not a str.
bool qualname_of(PyObject* type, std::string& out);

}  // namespace vorelkan::py
