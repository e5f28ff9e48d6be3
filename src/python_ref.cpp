/*
 * Carries errors between Python's per-thread error indicator and C++ exceptions, and turns Python
 * objects into text for messages. Throwing functions set the indicator before ErrorAlreadySet
 * leaves them, while take_error empties it into owned references that describe can render. The
 * text helpers return false with the indicator cleared, so callers substitute a placeholder and
 * carry on.
 */
#include "python_ref.hpp"

#include <cstdio>

#include "failure.hpp"

namespace vorelkan::py {

void throw_pending() {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw ErrorAlreadySet{};
}

namespace {

// The UTF-8 text of a str (new reference, possibly null); false, with the
// error cleared, when there is none.
bool utf8_of(Ref text, std::string& out) {
  const char* utf8 = nullptr;
  Py_ssize_t size = 0;
  // The type check matters because __qualname__ is an ordinary attribute lookup and may yield a
  // non-str. Encoding can fail too, for example on a lone surrogate.
  if (text && PyUnicode_Check(text.get())) utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  // The UTF-8 bytes belong to the str object, so they are copied before text drops its reference.
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool str_of(PyObject* object, std::string& out) {
  return utf8_of(Ref::steal(PyObject_Str(object)), out);
}

bool qualname_of(PyObject* type, std::string& out) {
  return utf8_of(Ref::steal(PyObject_GetAttrString(type, "__qualname__")), out);
}

TakenError take_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  // A fetched value may still be a bare message rather than an exception instance. Normalizing
  // makes it an instance but does not attach the traceback, hence the separate step below.
  PyErr_NormalizeException(&type, &value, &traceback);
  TakenError error{Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
  if (error.value && error.traceback) PyException_SetTraceback(error.value.get(), error.traceback.get());

  PyObject* failure_type = nullptr;
  try {
    failure_type = internal_failure_type();
  } catch (const ErrorAlreadySet&) {
    // Without the class nothing can be resumed; keep the original error.
    PyErr_Clear();
  }
  if (failure_type != nullptr && error.is(failure_type)) {
    // Python code called from here raised our own failure: report its trace
    // and fail afresh with the same message, so the caller sees one failure.
    std::string message;
    if (!error.value || !str_of(error.value.get(), message)) message = "<unprintable InternalFailure>";
    std::fprintf(stderr, "vorelkan: resuming an internal failure raised during a Python call\n");
    std::fprintf(stderr, "vorelkan: Python stack trace of that failure:\n");
    // Flushed so that these lines precede the trace, which Python writes through its own
    // sys.stderr.
    std::fflush(stderr);
    error.restore();
    // Printing also clears the indicator, so the new failure starts with no error pending.
    PyErr_PrintEx(0);
    VORELKAN_FAIL(message);
  }
  return error;
}

std::string describe(TakenError& error) {
  std::string name;
  if (!error.type || !qualname_of(error.type.get(), name)) name = "<unknown error>";
  std::string message;
  // A ValueError carrying "bad shape" gives "ValueError: bad shape"; with an empty message it
  // gives just "ValueError".
  if (error.value && str_of(error.value.get(), message) && !message.empty()) {
    return name + ": " + message;
  }
  return name;
}

// Consumes the pending error. If that error is an internal failure, take_error raises it afresh
// and no text is returned.
std::string describe_pending() {
  TakenError error = take_error();
  return describe(error);
}

std::string cast_failure_message(PyObject* object, PyObject* target_type) {
  std::string target;
  // The type's own qualname would read "NoneType".
  if (target_type == reinterpret_cast<PyObject*>(Py_TYPE(Py_None))) {
    target = "None";
  } else if (!qualname_of(target_type, target)) {
    target = "<failed to extract type name>";
  }
  if (object == Py_None) return "'None' is not an instance of '" + target + "'";
  std::string source;
  if (!qualname_of(reinterpret_cast<PyObject*>(Py_TYPE(object)), source)) {
    source = "<failed to extract type name>";
  }
  return "'" + source + "' object is not an instance of '" + target + "'";
}

void throw_cast_failure(PyObject* object, PyObject* target_type) {
  const std::string message = cast_failure_message(object, target_type);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw ErrorAlreadySet{};
}

void once_slot_reentered() {
  VORELKAN_FAIL("a process-wide object was requested again while this thread was making it");
}

}  // namespace vorelkan::py
