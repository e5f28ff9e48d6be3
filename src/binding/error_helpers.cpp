#include "binding/error_helpers.hpp"

namespace vorelkan::py {

void ensure_error_set() {
  // The interpreter's own text for this case, and part of the module's
  // interface: callers match on it.
  if (PyErr_Occurred() == nullptr) {
    call(PyErr_SetString, PyExc_SystemError, "attempted to fetch exception but none was set");
  }
}

void throw_pending() {
  ensure_error_set();
  throw ErrorAlreadySet{};
}

namespace {

// The UTF-8 text of a str (new reference, possibly null); false, with the
// error cleared, when there is none.
bool utf8_of(Ref text, std::string& out) {
  const char* utf8 = nullptr;
  Py_ssize_t size = 0;
  if (text && PyUnicode_Check(text.get())) utf8 = call(PyUnicode_AsUTF8AndSize, text.get(), &size);
  if (utf8 == nullptr) {
    call(PyErr_Clear);
    return false;
  }
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool str_of(PyObject* object, std::string& out) {
  return utf8_of(Ref::steal(call(PyObject_Str, object)), out);
}

bool qualname_of(PyObject* type, std::string& out) {
  return utf8_of(Ref::steal(call(PyObject_GetAttrString, type, "__qualname__")), out);
}

}  // namespace vorelkan::py
